// Pages of text blocks set with Pango and drawn on cairo's PDF surface. Each
// block has a box it never leaves: a line too long for it is set smaller, down
// to kSmallestSize, and then cut with an ellipsis; a block with more lines than
// the box holds leaves out its droppable lines first (the highest drop rank
// first), then is set smaller as a whole. Pages are laid out on the other cores
// while the calling thread draws the finished ones in order, so a document's
// memory stays that of a few pages whatever its length.
#pragma once

#include "document.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr double kSmallestSize = 6.0; // points

struct PdfRect {
    double x, y, width, height; // points, from the page's top left corner
};

struct PdfLine {
    std::string text;  // UTF-8
    int drop_rank = 0; // 0: always kept
    // The bytes at the end of the text that a cut keeps: a line too long even
    // at the smallest size loses characters before them, not at its end.
    std::size_t keep_tail = 0;
};

struct PdfBlock {
    PdfRect box{};
    double font_size = 10; // points
    bool centred = false;  // in the middle of the box's height, else at its top
    std::vector<PdfLine> lines;
};

struct PdfPage {
    std::vector<PdfBlock> blocks;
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

// The addressee block of a record as lines of a PdfBlock: the envelope
// addressee lines of the print run, in UTF-8, Title the first to be left out
// when they do not all fit, Company the next; a city line that has to be cut
// loses letters of the city, not the state and the ZIP.
void AddresseePdfLines(const TUserRec& u, std::vector<PdfLine>& lines);

// The line on standard error for the records a label or envelope run left out.
void ReportLeftOut(long left_out);

// What the label and envelope writers share: one PDF document of pages of
// one size, records without a complete address left out (and counted) unless
// asked for, the document's bytes handed on as cairo makes them.
class PdfAddressWriter : public FormatWriter {
  public:
    explicit PdfAddressWriter(const ExportPageOptions& pages) : pages_(pages) {}

    bool WholeDocument() const override { return true; }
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
        if (pages_.include_incomplete || AddressComplete(u)) return true;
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
    long left_out_ = 0;
};
