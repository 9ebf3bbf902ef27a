// The form letter's template: paragraphs, kept line breaks, placeholders and
// literal braces, the faults named by line, and the long date by locale.
#include "harness.h"
#include "export.h"
#include "letter_template.h"

#include <cstdlib>
#include <optional>

namespace {

// One paragraph as a letter would show it, so that a test can compare a whole letter as one
// vector.
struct Expected {
    // For the first paragraph this counts the blank lines at the top of the template. Between
    // paragraphs the line break that ends the text is not counted: "A\n\n\n\nB" has four breaks
    // and gives B a 3.
    int blank_lines_before;
    std::string text;
};

// The paragraphs of `source` expanded for `u` with the date "DATE".
std::vector<Expected> Expand(std::string_view source, const TUserRec& u) {
    LetterTemplate letter;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function returns a vector. After a failed parse the loop still runs over whatever `letter`
    // holds.
    EXPECT_TRUE(ParseLetterTemplate(source, letter, error)) << error;
    std::vector<Expected> paragraphs;
    for (const LetterParagraph& p : letter.paragraphs) {
        std::string text;
        ExpandLetterParagraph(p, u, "DATE", text);
        paragraphs.push_back({p.blank_lines_before, text});
    }
    return paragraphs;
}

// Comparing two vectors of Expected needs this; it is found by argument-dependent lookup, so it
// has to stay in the namespace of Expected.
bool operator==(const Expected& a, const Expected& b) {
    return a.blank_lines_before == b.blank_lines_before && a.text == b.text;
}

// GoogleTest prints a mismatch through this operator; without it a failure would show only the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
    return out << "{" << e.blank_lines_before << ", \"" << e.text << "\"}";
}

} // namespace

TEST(LetterTemplate, ParagraphsLinesAndValues) {
    // The name has a comma and outer blanks, so {given} must take the part after the comma and
    // {family} the part before it, both trimmed. Byte 0x81 is ü in code page 437 and must come out
    // as UTF-8. In the brace case, "{{{zip}}}" reads as a literal brace, the placeholder, then a
    // literal brace: {62704}.
    TUserRec u = MakeUser(
        {"  SMITH, JOHN ", "", "", "12 M\x81HLE ST", "", "SPRINGFIELD", "IL", "62704", ""});
    SetText(u.SecLevel, "10");
    const struct {
        const char* name;
        std::string_view source;
        std::vector<Expected> paragraphs;
    } cases[] = {
        {"a blank line parts paragraphs, a single break stays",
         "Dear {given},\nsecond line\n\nNext one\n",
         {{0, "Dear JOHN,\nsecond line"}, {1, "Next one"}}},
        {"CR LF and CR end lines as LF does", "a\r\nb\r\n\r\nc\rd", {{0, "a\nb"}, {1, "c\nd"}}},
        {"blank lines before are counted, those at the end dropped, the mark skipped",
         "\xEF\xBB\xBF\n\nA\n\n\n\nB\n\n\n",
         {{2, "A"}, {3, "B"}}},
        {"a line of spaces and tabs is blank; lines lose trailing blanks, keep their indent",
         "A  \n  B\t\n \t \nC",
         {{0, "A\n  B"}, {1, "C"}}},
        {"doubled braces are literal",
         "{{zip}} and }} {{ {{{zip}}}",
         {{0, "{zip} and } { {62704}"}}},
        {"the name split, the date and fields, spaces trimmed, code page 437 decoded",
         "{given}|{family}|{date}|{name}|{address1}|{security_level}|{company}|",
         {{0, "JOHN|SMITH|DATE|SMITH, JOHN|12 M\u00FCHLE ST|10||"}}},
        {"no text, no paragraphs", "\n \n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Expand(c.source, u), c.paragraphs);
    }
}

// A value is text: what looks like a placeholder or markup in it stays.
TEST(LetterTemplate, ValuesAreNeverReadAsTemplate) {
    // The name has no comma, so its last word, "{zip}", becomes the family name. Were values
    // scanned again, the record's zip "1" would appear in the result.
    const TUserRec u = MakeUser({"<B>{ZIP}</B> {zip}", "", "", "1 A ST", "", "X", "IL", "1", ""});
    EXPECT_EQ(Expand("{name} {given} {family}", u),
              (std::vector<Expected>{{0, "<B>{ZIP}</B> {zip} <B>{ZIP}</B> {zip}"}}));
}

TEST(LetterTemplate, EveryFieldNameIsAPlaceholder) {
    TUserRec u = MakeUser({"ANN LEE", "ACME", "DR", "1 A ST", "", "X", "IL", "1", ""});
    SetText(u.Comment[0], "first");
    SetText(u.Comment[2], "third");
    // The expected value comes from the export code, which ties the placeholder names and their
    // values to those of the export for each printable field.
    for (int field = 0; field < print_field::kPrintableFields; ++field) {
        const std::string name(ExportFieldName(field));
        SCOPED_TRACE(name);
        std::string value;
        AppendExportValue(u, field, ExportEncoding::Utf8, value);
        // The square brackets keep the paragraph from being empty when the field is, and make
        // stray blanks at either end of the value visible.
        const std::vector<Expected> got = Expand("[{" + name + "}]", u);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, "[" + value + "]");
    }
}

// {date} counts as no record value, since the same date goes into every letter; doubled braces are
// plain text.
TEST(LetterTemplate, OnlyRecordValuesMakeAParagraphDifferPerLetter) {
    const struct {
        const char* source;
        bool takes_values;
    } cases[] = {{"plain {{text}}", false},
                 {"{date}", false},
                 {"to {zip}", true},
                 {"{given}", true},
                 {"{family}", true}};
    for (const auto& c : cases) {
        LetterTemplate letter;
        std::string error;
        ASSERT_TRUE(ParseLetterTemplate(c.source, letter, error)) << error;
        EXPECT_EQ(TakesValues(letter.paragraphs.at(0)), c.takes_values) << c.source;
    }
}

TEST(LetterTemplate, FaultsNameTheLine) {
    const struct {
        std::string_view source;
        const char* error;
    } cases[] = {
        {"Dear {nope},", "line 1: unknown placeholder {nope}"},
        {"a\n\n{Zip}", "line 3: unknown placeholder {Zip}"},
        {"{}", "line 1: unknown placeholder {}"},
        {"{name,zip}", "line 1: unknown placeholder {name,zip}"},
        {"{ zip }", "line 1: unknown placeholder { zip }"},
        {"a\r\nb {zip\nc}", "line 2: a '{' without its '}'"},
        {"a } b", "line 1: a '}' that closes no placeholder"},
        {"ok\n\xC3(", "line 2 is not UTF-8 text"},
        {"ok\nbell\x07", "line 2 holds a control character"},
        {std::string_view("nul\0", 4), "line 1 holds a control character"},
    };
    for (const auto& c : cases) {
        LetterTemplate letter;
        std::string error;
        EXPECT_FALSE(ParseLetterTemplate(c.source, letter, error)) << c.source;
        // With position 0, rfind can match only at the start, so this is a prefix test and a
        // message may go on after the expected text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.source << ": " << error;
    }
}

// The date in the language the environment names for dates: LC_ALL before
// LC_TIME before LANG, American English when none says.
TEST(LetterTemplate, LongDateByTheLocale) {
    constexpr long kLeapDayNoonUtc = 1709208000; // the same day from UTC-11 to UTC+11
    const char* variables[] = {"LC_ALL", "LC_TIME", "LANG"};
    // An optional keeps an unset variable apart from an empty one. The values are copied because
    // later setenv calls may invalidate the pointers from getenv.
    std::optional<std::string> saved[3];
    for (int i = 0; i < 3; ++i)
        if (const char* v = std::getenv(variables[i])) saved[i] = v;
    const struct {
        const char* lc_all;
        const char* lc_time;
        const char* lang;
        const char* date;
    } cases[] = {
        {nullptr, nullptr, nullptr, "February 29, 2024"},
        {"C", "de_DE.UTF-8", nullptr, "February 29, 2024"},
        {nullptr, "de_DE.UTF-8", "en_GB.UTF-8", "29. Februar 2024"},
        {nullptr, nullptr, "en_GB.UTF-8", "29 February 2024"},
        {"fr_FR.UTF-8@euro", nullptr, nullptr, "29 f\u00E9vrier 2024"},
    };
    for (const auto& c : cases) {
        // In the same order as `variables`, since one index serves both. A null unsets the
        // variable, so nothing from the previous case or the caller's environment decides the
        // result.
        const char* values[] = {c.lc_all, c.lc_time, c.lang};
        for (int i = 0; i < 3; ++i)
            values[i] != nullptr ? ::setenv(variables[i], values[i], 1) : ::unsetenv(variables[i]);
        EXPECT_EQ(LongDate(kLeapDayNoonUtc), c.date);
    }
    // The environment belongs to the whole process, so it is put back for later tests. The check
    // above is not fatal, so a wrong date still leads here.
    for (int i = 0; i < 3; ++i)
        saved[i] ? ::setenv(variables[i], saved[i]->c_str(), 1) : ::unsetenv(variables[i]);
}
