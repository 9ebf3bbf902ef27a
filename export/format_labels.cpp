// Address labels: one record a label, the sheet filled row by row from the
// chosen position of its first page on, a page for every sheet.
#include "document.h"

#include "address_block.h"
#include "sheets.h"

namespace {

// The label's edge that stays free: printers do not print to a label's border,
// and a label cut a little off its place still shows every line.
constexpr double kSidePadding = 0.1 * kPointsPerInch;
constexpr double kTopPadding = 0.06 * kPointsPerInch;

class LabelWriter : public PdfAddressWriter {
  public:
    explicit LabelWriter(const ExportLayout& layout)
        : PdfAddressWriter(layout.pages), sheet_(*FindLabelSheet(layout.pages.sheet)),
          position_(layout.pages.start - 1) {}

    void Begin(std::string&) override {
        Open(sheet_.Points(sheet_.page_width), sheet_.Points(sheet_.page_height),
             "Address labels " + std::string(sheet_.name));
    }

    char* Record(char* p, const TUserRec& u) override {
        if (!Takes(u)) return p;
        const int column = position_ % sheet_.columns;
        const int row = position_ / sheet_.columns;
        const PdfRect box = {
            sheet_.Points(sheet_.left_margin + column * sheet_.column_pitch) + kSidePadding,
            sheet_.Points(sheet_.top_margin + row * sheet_.row_pitch) + kTopPadding,
            sheet_.Points(sheet_.label_width) - 2 * kSidePadding,
            sheet_.Points(sheet_.label_height) - 2 * kTopPadding};
        page_.blocks.push_back(AddresseePdfBlock(u, *pages_.home, box, sheet_.font_size, true));
        if (++position_ == sheet_.Labels()) NextPage();
        return bytes_.Drain(p);
    }

    bool End(std::string& out) override {
        if (good_ && !page_.blocks.empty()) NextPage();
        return Close(out);
    }

    std::string_view Media() const override { return sheet_.paper; }

  private:
    void NextPage() {
        position_ = 0;
        AddPage(std::move(page_));
        page_ = PdfPage{};
    }

    const LabelSheet& sheet_;
    PdfPage page_;
    int position_;
};

} // namespace

std::unique_ptr<FormatWriter> MakeLabelWriter(const ExportLayout& layout) {
    return std::make_unique<LabelWriter>(layout);
}
