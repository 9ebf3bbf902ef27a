// The form letter's template: parsed once before any record is read, then
// expanded for each record.
#include "letter_template.h"

#include "document.h"
#include "export.h"
#include "text.h"

#include <glib.h>

namespace {

// The line `number`'s pieces, appended to `pieces`; false with `error` set.
bool ParseLine(std::string_view line, int number, std::vector<LetterPiece>& pieces,
               std::string& error) {
    const std::string where = "line " + std::to_string(number);
    // Checked before any parsing, so that the single characters quoted in the messages below and
    // the text kept in pieces are known to be printable or a tab.
    for (const char c : line)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
            error = where + " holds a control character";
            return false;
        }
    if (!g_utf8_validate_len(line.data(), line.size(), nullptr)) {
        error = where + " is not UTF-8 text";
        return false;
    }
    // Joins text to a text piece already at the end, including the line break ParseLetterTemplate
    // puts there, so a run of plain characters stays one piece.
    const auto add_text = [&](std::string_view text) {
        if (pieces.empty() || pieces.back().value != LetterValue::Text) pieces.push_back({});
        pieces.back().text += text;
    };
    std::size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        // Braces pair from the left: "{{{zip}" is a literal brace and then the placeholder, and
        // "{zip}}}" is the placeholder and then a literal brace.
        const bool doubled = at + 1 < line.size() && line[at + 1] == c;
        if ((c == '{' || c == '}') && doubled) {
            add_text(std::string_view(&c, 1));
            at += 2;
        } else if (c == '}') {
            error = where + ": a '}' that closes no placeholder (write }} for a brace)";
            return false;
        } else if (c == '{') {
            const std::size_t close = line.find('}', at + 1);
            if (close == std::string_view::npos) {
                error = where + ": a '{' without its '}' (write {{ for a brace)";
                return false;
            }
            const std::string_view name = line.substr(at + 1, close - at - 1);
            LetterPiece piece;
            std::vector<int> field;
            std::string bad;
            if (name == "given") {
                piece.value = LetterValue::Given;
            } else if (name == "family") {
                piece.value = LetterValue::Family;
            } else if (name == "date") {
                // ParseExportFields reads a list, but a piece holds one field index, so a name
                // with a comma is refused before it gets there.
                piece.value = LetterValue::Date;
            } else if (name.find(',') == std::string_view::npos &&
                       ParseExportFields(name, field, bad)) {
                piece.value = LetterValue::Field;
                piece.field = field[0];
            } else {
                error = where + ": unknown placeholder {" + std::string(name) +
                        "} (a --fields name, given, family or date)";
                return false;
            }
            pieces.push_back(std::move(piece));
            at = close + 1;
        } else {
            add_text(std::string_view(&c, 1));
            ++at;
        }
    }
    return true;
}

bool IsBlank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

} // namespace

bool ParseLetterTemplate(std::string_view text, LetterTemplate& letter, std::string& error) {
    letter.paragraphs.clear();
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    int blank_lines = 0;
    bool in_paragraph = false;
    int number = 0;
    while (!text.empty()) {
        // With no line break left, find_first_of gives npos and min turns it into the rest of the
        // text, so a last line without an ending is still read.
        const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end);
        // CR LF goes as one ending. Taken as two, it would add a blank line after every line and
        // split each paragraph.
        if (text.substr(0, 2) == "\r\n")
            text.remove_prefix(2);
        else if (!text.empty())
            text.remove_prefix(1);
        ++number;
        if (IsBlank(line)) {
            ++blank_lines;
            in_paragraph = false;
            continue;
        }
        // The line is not blank here, so find_last_not_of finds a character.
        line = line.substr(0, line.find_last_not_of(" \t") + 1);
        if (in_paragraph) {
            std::vector<LetterPiece>& pieces = letter.paragraphs.back().pieces;
            // back() is valid: the paragraph's first line was not blank, and parsing it left at
            // least one piece.
            if (pieces.back().value != LetterValue::Text) pieces.push_back({});
            pieces.back().text += '\n';
        } else {
            // The paragraph takes the count of blank lines gathered since the last one: "a", two
            // blank lines, "b" gives b a count of 2.
            letter.paragraphs.push_back({blank_lines, {}});
            in_paragraph = true;
            blank_lines = 0;
        }
        // On failure the letter keeps the paragraphs and pieces parsed so far, so its contents are
        // of use only after a true result.
        if (!ParseLine(line, number, letter.paragraphs.back().pieces, error)) return false;
    }
    return true;
}

bool TakesValues(const LetterParagraph& paragraph) {
    for (const LetterPiece& piece : paragraph.pieces)
        if (piece.value != LetterValue::Text && piece.value != LetterValue::Date) return true;
    return false;
}

void ExpandLetterParagraph(const LetterParagraph& paragraph, const TUserRec& u,
                           std::string_view date, std::string& out) {
    using namespace export_text;
    // The text replaces whatever out held, so one string can serve for many paragraphs. Values are
    // appended without being parsed again: a record's "{zip}" prints as those characters.
    out.clear();
    const std::string_view name = TrimSpaces(shown_text(u.UserName));
    for (const LetterPiece& piece : paragraph.pieces) {
        switch (piece.value) {
        case LetterValue::Text: out += piece.text; break;
        case LetterValue::Date: out += date; break;
        case LetterValue::Given: out += PageText(SplitName(name).given); break;
        case LetterValue::Family: out += PageText(SplitName(name).family); break;
        case LetterValue::Field: {
            // FieldValue may build its text in this buffer, so the value is appended to out before
            // the buffer goes out of scope.
            char scratch[kScratchSize];
            out += PageText(TrimSpaces(FieldValue(u, piece.field, scratch)));
            break;
        }
        }
    }
}
