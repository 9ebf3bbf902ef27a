// Address labels: one record a label, the sheet filled row by row from the
// chosen position of its first page on, a page for every sheet.
#include "document.h"

#include <cerrno>
#include "pdf_layout.h"
#include "sheets.h"

namespace {

// The label's edge that stays free: printers do not print to a label's border,
// and a label cut a little off its place still shows every line.
constexpr double kSidePadding = 0.1 * kPointsPerInch;
constexpr double kTopPadding = 0.06 * kPointsPerInch;

class LabelWriter : public FormatWriter {
  public:
    explicit LabelWriter(const ExportLayout& layout)
        : pages_(layout.pages), sheet_(*FindLabelSheet(layout.pages.sheet)),
          position_(layout.pages.start - 1) {}

    void Begin(std::string& out) override {
        (void)out;
        pdf_ = std::make_unique<PdfDocument>(
            sheet_.Points(sheet_.page_width), sheet_.Points(sheet_.page_height), pages_.font,
            "Address labels " + std::string(sheet_.name), bytes_.Writer());
        good_ = pdf_->Open();
    }

    char* Record(char* p, const TUserRec& u) override {
        if (!good_) return p;
        if (!pages_.include_incomplete && !AddressComplete(u)) {
            ++left_out_;
            return p;
        }
        const int column = position_ % sheet_.columns;
        const int row = position_ / sheet_.columns;
        PdfBlock block;
        block.box = {sheet_.Points(sheet_.left_margin + column * sheet_.column_pitch) +
                         kSidePadding,
                     sheet_.Points(sheet_.top_margin + row * sheet_.row_pitch) + kTopPadding,
                     sheet_.Points(sheet_.label_width) - 2 * kSidePadding,
                     sheet_.Points(sheet_.label_height) - 2 * kTopPadding};
        block.font_size = sheet_.font_size;
        block.centred = true;
        AddresseePdfLines(u, block.lines);
        page_.blocks.push_back(std::move(block));
        if (++position_ == sheet_.Labels()) NextPage();
        return bytes_.Drain(p);
    }

    bool End(std::string& out) override {
        if (good_ && !page_.blocks.empty()) NextPage();
        good_ = good_ && pdf_->Finish();
        bytes_.DrainAll(out);
        ReportLeftOut(left_out_);
        if (!good_ && errno == 0) errno = ENOMEM;
        return good_;
    }

    bool WholeDocument() const override { return true; }

  private:
    void NextPage() {
        position_ = 0;
        good_ = pdf_->AddPage(std::move(page_));
        page_ = PdfPage{};
    }

    const ExportPageOptions pages_;
    const LabelSheet& sheet_;
    DocumentBytes bytes_;
    std::unique_ptr<PdfDocument> pdf_;
    bool good_ = false;
    PdfPage page_;
    int position_;
    long left_out_ = 0;
};

} // namespace

std::unique_ptr<FormatWriter> MakeLabelWriter(const ExportLayout& layout) {
    return std::make_unique<LabelWriter>(layout);
}
