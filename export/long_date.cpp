// Today's date as the reader's language writes it in a letter, through ICU's
// date formats.
#include "letter_template.h"

#include <cstdlib>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

namespace {

// The locale the environment names for dates, as POSIX reads it.
std::string DateLocale() {
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return "C";
}

} // namespace

std::string LongDate(long seconds) {
    UErrorCode status = U_ZERO_ERROR;
    char locale[ULOC_FULLNAME_CAPACITY];
    // "de_DE.UTF-8" becomes de_DE; C and POSIX are American English.
    uloc_canonicalize(DateLocale().c_str(), locale, sizeof locale, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
        status = U_ZERO_ERROR;
        uloc_canonicalize("C", locale, sizeof locale, &status);
    }
    UDateFormat* format =
        udat_open(UDAT_NONE, UDAT_LONG, locale, nullptr, -1, nullptr, -1, &status);
    UChar text[128];
    const int32_t length = U_SUCCESS(status)
                               ? udat_format(format, static_cast<UDate>(seconds) * 1000.0, text,
                                             sizeof text / sizeof text[0], nullptr, &status)
                               : 0;
    if (format != nullptr) udat_close(format);
    char utf8[4 * sizeof text / sizeof text[0]];
    int32_t size = 0;
    if (U_SUCCESS(status)) u_strToUTF8(utf8, sizeof utf8, &size, text, length, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return {};
    return std::string(utf8, static_cast<std::size_t>(size));
}
