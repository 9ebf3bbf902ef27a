// The form letter a sysop writes: UTF-8 text whose paragraphs are separated
// by blank lines, whose single line breaks stay, and whose placeholders
// ({name}, {zip}, {given}, {date}, ...) take each record's values. {{ and }}
// are literal braces.
#pragma once

#include "records.h"

#include <string>
#include <string_view>
#include <vector>

// What a piece of a paragraph stands for.
enum class LetterValue {
    Text,   // the template's own text
    Field,  // a field by its --fields name
    Given,  // the given names of the user's name
    Family, // the family name
    Date,   // today, as the reader's locale writes a long date
};

struct LetterPiece {
    LetterValue value = LetterValue::Text;
    std::string text; // Text: UTF-8, '\n' where a line break is kept
    int field = -1;   // Field: its PrintFlags index
};

struct LetterParagraph {
    // The blank lines written before it, which the letter keeps as space
    // (room for a signature, say); the first blank line is the paragraph's
    // separation.
    int blank_lines_before = 0;
    std::vector<LetterPiece> pieces;
};

struct LetterTemplate {
    std::vector<LetterParagraph> paragraphs;
};

// Parses a template. Lines end with LF, CR LF or CR; a line of nothing but
// spaces and tabs is blank; a UTF-8 byte order mark at the start is skipped;
// blank lines at the end are dropped. False, with `error` naming the line and
// what is wrong, for text that is not UTF-8, a control character other than
// a tab, an unknown placeholder, a '{' without its '}' on the same line, or a
// lone '}'.
bool ParseLetterTemplate(std::string_view text, LetterTemplate& letter, std::string& error);

// Whether the paragraph reads a record's values: one without them (the date
// is the run's) is the same in every letter.
bool TakesValues(const LetterParagraph& paragraph);

// The paragraph's text for record u, in UTF-8: each value as plain text, as
// the PDFs print a record's bytes (PageText), its spaces at either end taken
// off; `date` is what {date} stands for.
void ExpandLetterParagraph(const LetterParagraph& paragraph, const TUserRec& u,
                           std::string_view date, std::string& out);

// The day of `seconds` (since the epoch) as a long date in the language of
// the locale the environment names for dates (LC_ALL, LC_TIME, then LANG;
// American English when none is set): "January 3, 2027", "3. Januar 2027".
std::string LongDate(long seconds);
