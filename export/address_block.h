// The addressee block of the label and envelope PDFs, and of any page that
// carries an address: the lines the destination's post reads, in its order.
#pragma once

#include "pdf_layout.h"
#include "postal.h"

#include <vector>

// The record's address as lines of a PdfBlock: the name, with the title
// before it when there is room; the company (the first line left out when
// the block is too tall); the street lines; the locality lines of the
// destination's format, in capitals; for mail abroad the country line, the
// country's English name in capitals alone (an unrecognised Country text as
// it stands, in capitals). `home` is the country whose mail (and that of
// the countries in its post's domestic system) needs no country line; an
// empty Country is the home country. The name, the company, the
// street lines and the city may be shortened; the postcode, the state and
// the country line never are.
void AddresseePdfLines(const TUserRec& u, const Country& home, std::vector<PdfLine>& lines);

// The record's addressee block laid into `box` from `font_size` down: a line
// too wide is set smaller, never below kSmallestSize, then shortened; a
// block too tall loses the company first. For any page writer: labels,
// envelopes, the window of a letter.
PdfBlock AddresseePdfBlock(const TUserRec& u, const Country& home, const PdfRect& box,
                           double font_size, bool centred);
