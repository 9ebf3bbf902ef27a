// The United States Postal Service's two-letter codes (the states, the
// District of Columbia, the territories, the freely associated states and the
// three military codes) and which of them each three-digit ZIP prefix serves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A set of the codes, one bit each.
using UsCodeSet = uint64_t;

// The code a State text names: the code, the name or a traditional
// abbreviation, in any case, with dots and spaces ignored ("MA", "ma",
// "Mass.", "Massachusetts", "N. Dak."). Empty for a text that names none.
std::string_view UsStateCode(std::string_view text);

// The codes a ZIP prefix (its first three digits as a number, 0 to 999)
// serves; an empty set for a prefix the post has not assigned.
UsCodeSet UsZipPrefixCodes(int prefix);

// Whether `code` (as UsStateCode gives it) is in the set.
bool UsCodeSetHas(UsCodeSet set, std::string_view code);

// The codes of the set for a reader: "MA", "CT or NY".
std::string UsCodeSetText(UsCodeSet set);

// AA, AE and AP: the armed forces' mail, whose city is APO, FPO or DPO.
bool IsUsMilitaryCode(std::string_view code);
// Whether a City text is APO, FPO or DPO (in any case, dots and spaces ignored).
bool IsUsMilitaryCity(std::string_view city);
