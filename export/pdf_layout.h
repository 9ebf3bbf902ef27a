// Pages of text blocks set with Pango and drawn on cairo's PDF surface. Each
// block has a box: a line too wide for it is set smaller, down to
// kSmallestSize (the size the post's machines read); a line still too wide
// loses its optional head (a title before a name), then its cuttable part is
// shortened with an ellipsis; a line with nothing it may lose wraps instead.
// A block with more lines than the box holds leaves out its droppable lines
// (the highest drop rank first), is then set smaller as a whole and its lines
// closer together. Pages are laid out on the other cores while the calling
// thread draws the finished ones in order, so only a few pages wait at any
// time; what grows with the document is what cairo keeps of each page drawn
// until the document ends, under 200 bytes a page (about 7 MB more for
// 40,000 envelopes).
#pragma once

#include "document.h"
#include "postal.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr double kSmallestSize = 8.0; // points

struct PdfRect {
    double x, y, width, height; // points, from the page's top left corner
};

struct PdfLine {
    std::string text;  // UTF-8
    int drop_rank = 0; // 0: always kept
    // The bytes at the start of the text the line leaves out before its
    // cuttable part is shortened (a title and its space before a name).
    std::size_t optional_head = 0;
    // The bytes [cut_begin, cut_end) that may be shortened with an ellipsis
    // when the line does not fit at the smallest size: the city of a
    // locality line, a whole street line. Empty: never shortened (a
    // postcode, a country line): the line wraps instead.
    std::size_t cut_begin = 0, cut_end = std::string::npos;
};

// A line nothing may be cut from.
inline PdfLine WholeLine(std::string text) {
    return {std::move(text), 0, 0, 0, 0};
}

struct PdfBlock {
    PdfRect box{};
    double font_size = 10; // points
    bool centred = false;  // in the middle of the box's height, else at its top
    std::vector<PdfLine> lines;
};

// A short line stroked across the page at height y, from x0 to x1: a fold
// or punch mark.
struct PdfMark {
    double x0, x1, y;
};

struct PdfParagraph {
    std::string text;        // UTF-8; a '\n' is a line break kept
    double space_before = 0; // in lines of the text, dropped at the top of a page
    bool repeats = false;    // the same text on many pages: laid out once and kept
};

// Text that runs on over as many pages as it needs, each paragraph wrapped
// to the width of the text's area and left-aligned. A paragraph that has to
// break leaves at least two of its lines on either page where it has them.
// The pages after the first carry their number, centred in `number`.
struct PdfFlow {
    std::vector<PdfParagraph> paragraphs;
    PdfRect first{}; // the text's area on the first page
    PdfRect later{}; // and on the pages after it
    PdfRect number{};
    double font_size = 11; // points
};

// What one AddPage call puts on paper: the blocks and marks on one page,
// then the flow's text, from that page on over more when it is long.
struct PdfPage {
    std::vector<PdfBlock> blocks;
    std::vector<PdfMark> marks; // on the first page
    PdfFlow flow;
};

class PdfDocument {
  public:
    PdfDocument(double width, double height, std::string font, std::string title,
                DocumentWrite write);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    // Starts the document; false when cairo cannot.
    bool Open();
    // Queues a page. False once the document could not be written.
    bool AddPage(PdfPage&& page);
    // Writes the rest and ends the document; false when that failed (errno
    // tells why when a write failed).
    bool Finish();
    // Why the document could not be made, when Open, AddPage or Finish
    // failed for a reason other than a write.
    WriterFailure Failure() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The settings' return address in UTF-8: its five lines as the settings hold
// them, without the empty ones after the last that is not.
std::vector<std::string> ReturnAddressLines(const ExportLayout& layout);

// The line on standard error for the records a label or envelope run left out.
void ReportLeftOut(long left_out);

// What the label and envelope writers share: one PDF document of pages of
// one size, records without a complete address left out (and counted) unless
// asked for, the document's bytes handed on as cairo makes them.
class PdfAddressWriter : public FormatWriter {
  public:
    explicit PdfAddressWriter(const ExportPageOptions& pages) : pages_(pages) {}

    bool Blank() override;
    WriterFailure Failure() const override {
        return pdf_ != nullptr ? pdf_->Failure() : WriterFailure{};
    }

  protected:
    // Starts the document (Begin).
    void Open(double width, double height, std::string title) {
        pdf_ = std::make_unique<PdfDocument>(width, height, pages_.font, std::move(title),
                                             bytes_.Writer());
        good_ = pdf_->Open();
    }
    // Whether record u goes on a page; counts the ones left out.
    bool Takes(const TUserRec& u) {
        if (!good_) return false;
        if (pages_.include_incomplete || PostalAddressComplete(u, *pages_.home)) {
            ++taken_;
            return true;
        }
        ++left_out_;
        return false;
    }
    void AddPage(PdfPage&& page) { good_ = pdf_->AddPage(std::move(page)); }
    // Ends the document into `out` (End).
    bool Close(std::string& out);

    const ExportPageOptions pages_;
    DocumentBytes bytes_;
    bool good_ = false;

  private:
    std::unique_ptr<PdfDocument> pdf_;
    long taken_ = 0;
    long left_out_ = 0;
};
