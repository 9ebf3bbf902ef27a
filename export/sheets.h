// The label sheets and envelopes the PDF formats print on, with their
// published geometry, in the unit each is sold in. Everything else works in
// PostScript points (1/72 inch) from the page's top left corner.
#pragma once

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
    {"10", "US No. 10", "na_number-10_4.125x9.5in", PaperUnit::Inch, 9.5, 4.125, 4, 2, 0.375, 12},
    {"DL", "ISO DL", "iso_dl_110x220mm", PaperUnit::Millimetre, 220, 110, 95, 50, 10, 11},
    {"C5", "ISO C5", "iso_c5_162x229mm", PaperUnit::Millimetre, 229, 162, 100, 75, 12, 12},
    {"C6", "ISO C6", "iso_c6_114x162mm", PaperUnit::Millimetre, 162, 114, 70, 55, 10, 11},
}};

constexpr const EnvelopeSize* FindEnvelope(std::string_view name) {
    for (const EnvelopeSize& e : kEnvelopes)
        if (e.name == name) return &e;
    return nullptr;
}
