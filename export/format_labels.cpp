// Address labels: one record a label, the sheet filled row by row from the
// chosen position of its first page on, a page for every sheet.
#include "document.h"
#include "pdf_layout.h"
#include "sheets.h"

namespace {

// The label's edge that stays free: printers do not print to a label's border,
// and a label cut a little off its place still shows every line.
constexpr double kSidePadding = 0.1 * kPointsPerInch;
constexpr double kTopPadding = 0.06 * kPointsPerInch;

class LabelDocument : public DocumentFormat {
  public:
    LabelDocument(const DocumentOptions& options, DocumentWrite write)
        : options_(options), sheet_(*FindLabelSheet(options.pages.sheet)),
          pdf_(sheet_.Points(sheet_.page_width), sheet_.Points(sheet_.page_height),
               options.pages.font, "Address labels " + std::string(sheet_.name), std::move(write)) {
        position_ = options.pages.start - 1;
    }

    int Begin(std::string& error) override {
        if (!pdf_.Open()) {
            error = "cannot start the PDF";
            return kStatusNoMemory;
        }
        return kStatusOk;
    }

    int Record(const TUserRec& u, std::string& error) override {
        if (!options_.pages.include_incomplete && !AddressComplete(u)) {
            ++left_out;
            return kStatusOk;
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
        if (++position_ == sheet_.Labels()) return NextPage(error);
        return kStatusOk;
    }

    int End(std::string& error) override {
        if (!page_.blocks.empty()) {
            if (const int status = NextPage(error); status != kStatusOk) return status;
        }
        if (!pdf_.Finish()) return WriteFailed(error);
        return kStatusOk;
    }

  private:
    int NextPage(std::string& error) {
        position_ = 0;
        if (!pdf_.AddPage(std::move(page_))) return WriteFailed(error);
        page_ = PdfPage{};
        return kStatusOk;
    }
    static int WriteFailed(std::string& error) {
        error = "the PDF could not be written";
        return kStatusWrite;
    }

    const DocumentOptions& options_;
    const LabelSheet& sheet_;
    PdfDocument pdf_;
    PdfPage page_;
    int position_ = 0;
};

} // namespace

std::unique_ptr<DocumentFormat> MakeLabelDocument(const DocumentOptions& options,
                                                  DocumentWrite write) {
    if (FindLabelSheet(options.pages.sheet) == nullptr) return nullptr;
    return std::make_unique<LabelDocument>(options, std::move(write));
}
