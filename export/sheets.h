// The label sheets and envelopes the PDF formats print on, with their
// published geometry, in the unit each is sold in. Everything else works in
// PostScript points (1/72 inch) from the page's top left corner.
#pragma once

#include "pc.h"

#include <array>
#include <string_view>

enum class PaperUnit { Inch, Millimetre };

inline constexpr double kPointsPerInch = 72.0;

constexpr double ToPoints(double value, PaperUnit unit) {
    return unit == PaperUnit::Inch ? value * kPointsPerInch : value * kPointsPerInch / 25.4;
}

// A sheet of equal labels in a grid, filled row by row. The margins are from
// the page's edges to the first label; the pitch is the distance from one
// label's edge to the next one's.
struct LabelSheet {
    std::string_view name;
    std::string_view paper; // "Letter" or "A4", as CUPS and lp(1) name the media
    PaperUnit unit;
    double page_width, page_height;
    int columns, rows;
    double label_width, label_height;
    double top_margin, left_margin;
    double column_pitch, row_pitch;
    double font_size; // points: the address block's size before it has to shrink

    constexpr int Labels() const { return columns * rows; }
    constexpr double Points(double value) const { return ToPoints(value, unit); }
};

inline constexpr std::array<LabelSheet, 6> kLabelSheets = {{
    // name    paper     unit              page          grid    label          top     left pitch
    // size
    {"5160", "Letter", PaperUnit::Inch, 8.5, 11, 3, 10, 2.625, 1, 0.5, 0.1875, 2.75, 1, 10},
    {"5161", "Letter", PaperUnit::Inch, 8.5, 11, 2, 10, 4, 1, 0.5, 0.15625, 4.1875, 1, 10},
    {"5162", "Letter", PaperUnit::Inch, 8.5, 11, 2, 7, 4, 4.0 / 3, 5.0 / 6, 0.15625, 4.1875,
     4.0 / 3, 11},
    {"5163", "Letter", PaperUnit::Inch, 8.5, 11, 2, 5, 4, 2, 0.5, 0.15625, 4.1875, 2, 12},
    {"L7160", "A4", PaperUnit::Millimetre, 210, 297, 3, 7, 63.5, 38.1, 15.15, 7.25, 66.0, 38.1, 10},
    {"L7163", "A4", PaperUnit::Millimetre, 210, 297, 2, 7, 99.1, 38.1, 15.15, 4.65, 101.6, 38.1,
     11},
}};

// Every label lies on its page.
constexpr bool SheetFits(const LabelSheet& s) {
    const double right = s.left_margin + (s.columns - 1) * s.column_pitch + s.label_width;
    const double bottom = s.top_margin + (s.rows - 1) * s.row_pitch + s.label_height;
    return s.column_pitch >= s.label_width && s.row_pitch >= s.label_height &&
           right <= s.page_width + 1e-9 && bottom <= s.page_height + 1e-9;
}
static_assert([] {
    for (const LabelSheet& s : kLabelSheets)
        if (!SheetFits(s)) return false;
    return true;
}());

constexpr const LabelSheet* FindLabelSheet(std::string_view name) {
    for (const LabelSheet& s : kLabelSheets)
        if (s.name == name) return &s;
    return nullptr;
}

// An envelope, printed in landscape: the width is its long side. The
// addressee block starts where postal services read it; the return address
// stands in the top left corner, `margin` from the edges.
struct EnvelopeSize {
    std::string_view name;
    std::string_view description;
    std::string_view media; // what CUPS and lp(1) call it
    PaperUnit unit;
    double width, height;
    double address_left, address_top;
    double margin;
    double font_size; // points

    constexpr double Points(double value) const { return ToPoints(value, unit); }
};

inline constexpr std::array<EnvelopeSize, 4> kEnvelopes = {{
    {"10", "US No. 10", kMediaEnvelope10, PaperUnit::Inch, 9.5, 4.125, 4, 2, 0.375, 12},
    {"DL", "ISO DL", "iso_dl_110x220mm", PaperUnit::Millimetre, 220, 110, 95, 50, 10, 11},
    {"C5", "ISO C5", "iso_c5_162x229mm", PaperUnit::Millimetre, 229, 162, 100, 75, 12, 12},
    {"C6", "ISO C6", "iso_c6_114x162mm", PaperUnit::Millimetre, 162, 114, 70, 55, 10, 11},
}};

constexpr const EnvelopeSize* FindEnvelope(std::string_view name) {
    for (const EnvelopeSize& e : kEnvelopes)
        if (e.name == name) return &e;
    return nullptr;
}

// A rectangle of a page in its paper's unit, from the top left corner.
struct PaperRect {
    double left, top, width, height;
};

// A letter's paper and where a window envelope shows what it carries, in the
// paper's unit. `field` is where the envelope's window lies over the folded
// letter, wherever the letter slides inside: the addressee block goes in
// `addressee`, within it, and the return address in `sender` (one line when
// `one_line_sender`, as it stands above the address in the field). The text
// runs from `text_top` on the first page and `later_top` on the next ones to
// `bottom` from the foot, where the page number stands; the fold marks and
// the punch mark (0: none) are at the left edge, from `mark_left` to
// `mark_right`.
struct LetterPaper {
    std::string_view name;  // as --paper takes it
    std::string_view media; // what CUPS and lp(1) call it
    std::string_view description;
    PaperUnit unit;
    double width, height;
    PaperRect field, addressee;
    bool addressee_centred; // in the middle of its height, else at its top
    PaperRect sender;
    bool one_line_sender;
    double sender_size; // points
    double text_left, text_right, text_top, later_top, bottom;
    std::array<double, 2> folds;
    double punch;
    double mark_left, mark_right;

    constexpr double Points(double value) const { return ToPoints(value, unit); }
};

inline constexpr std::array<LetterPaper, 2> kLetterPapers = {{
    // US Letter folded in three for a #10 window envelope (window 4.5 x
    // 1.125 in, 7/8 in from the left and 1/2 in from the bottom); the
    // letterhead above the window.
    {.name = "letter",
     .media = "Letter",
     .description = "US Letter, #10 window envelope",
     .unit = PaperUnit::Inch,
     .width = 8.5,
     .height = 11,
     .field = {0.875, 2.0, 4.5, 1.625},
     .addressee = {1.0, 2.0, 4.25, 1.625},
     .addressee_centred = true,
     .sender = {1.0, 0.5, 4.25, 1.25},
     .one_line_sender = false,
     .sender_size = 9,
     .text_left = 1.0,
     .text_right = 1.0,
     .text_top = 4.0,
     .later_top = 1.0,
     .bottom = 1.0,
     .folds = {3.667, 7.333},
     .punch = 0,
     .mark_left = 0.15,
     .mark_right = 0.45},
    // A4 with the DIN 5008 form B address field for DL and C5/6 window
    // envelopes: the return line in the lower part of the field's top
    // 17.7 mm, the address in the 27.3 mm below, 5 mm in from the field's
    // left edge.
    {.name = "a4",
     .media = "A4",
     .description = "A4, DIN 5008 form B",
     .unit = PaperUnit::Millimetre,
     .width = 210,
     .height = 297,
     .field = {20, 45, 85, 45},
     .addressee = {25, 62.7, 80, 27.3},
     .addressee_centred = false,
     .sender = {25, 51.7, 80, 11},
     .one_line_sender = true,
     .sender_size = 8,
     .text_left = 25,
     .text_right = 20,
     .text_top = 98.5,
     .later_top = 20,
     .bottom = 20,
     .folds = {105, 210},
     .punch = 148.5,
     .mark_left = 4,
     .mark_right = 10},
}};

constexpr bool Within(const PaperRect& inner, const PaperRect& outer) {
    constexpr double kSlack = 1e-9;
    return inner.left >= outer.left - kSlack && inner.top >= outer.top - kSlack &&
           inner.left + inner.width <= outer.left + outer.width + kSlack &&
           inner.top + inner.height <= outer.top + outer.height + kSlack;
}

// The addressee lies in the field, the text below it, all on the page.
constexpr bool LetterPaperFits(const LetterPaper& p) {
    const PaperRect page{0, 0, p.width, p.height};
    return Within(p.addressee, p.field) && Within(p.sender, page) && Within(p.field, page) &&
           p.text_top >= p.field.top + p.field.height && p.text_left + p.text_right < p.width &&
           p.later_top < p.height - p.bottom && p.text_top < p.height - p.bottom;
}
static_assert([] {
    for (const LetterPaper& p : kLetterPapers)
        if (!LetterPaperFits(p)) return false;
    return true;
}());

constexpr const LetterPaper* FindLetterPaper(std::string_view name) {
    for (const LetterPaper& p : kLetterPapers)
        if (p.name == name) return &p;
    return nullptr;
}

// The countries whose offices write on US Letter, by alpha-2 code: the
// United States and their territories, Canada, Mexico, the Philippines and
// the countries of the Americas that follow them. The rest of the world uses
// A4.
inline constexpr std::array<std::string_view, 17> kLetterCountries = {
    "US", "PR", "GU", "VI", "AS", "MP", "UM", "CA", "MX",
    "PH", "CL", "CO", "CR", "DO", "GT", "PA", "VE"};

// The --paper name of the letters a country writes by default.
constexpr std::string_view PaperOfCountry(std::string_view alpha2) {
    for (const std::string_view code : kLetterCountries)
        if (code == alpha2) return "letter";
    return "a4";
}
