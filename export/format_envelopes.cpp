// Envelopes: one record a page in landscape, the return address in the top
// left corner and the addressee block where postal services read it.
#include "document.h"
#include "pdf_layout.h"
#include "sheets.h"

namespace {

// The return address is set this much smaller than the addressee block.
constexpr double kReturnSizeDrop = 2.0;

class EnvelopeDocument : public DocumentFormat {
  public:
    EnvelopeDocument(const DocumentOptions& options, DocumentWrite write)
        : options_(options), envelope_(*FindEnvelope(options.pages.envelope)),
          pdf_(envelope_.Points(envelope_.width), envelope_.Points(envelope_.height),
               options.pages.font, "Envelopes " + std::string(envelope_.description),
               std::move(write)) {
        const double margin = envelope_.Points(envelope_.margin);
        const double left = envelope_.Points(envelope_.address_left);
        const double top = envelope_.Points(envelope_.address_top);
        addressee_box_ = {left, top, envelope_.Points(envelope_.width) - left - margin,
                          envelope_.Points(envelope_.height) - top - margin};
        return_block_.box = {margin, margin, left - 2 * margin, top - 2 * margin};
        return_block_.font_size = envelope_.font_size - kReturnSizeDrop;
        // The five lines as the settings hold them, without the empty ones
        // after the last that is not.
        std::size_t lines = 0;
        for (std::size_t i = 0; i < options.return_address.size(); ++i)
            if (!options.return_address[i].empty()) lines = i + 1;
        for (std::size_t i = 0; i < lines; ++i)
            return_block_.lines.push_back({PageText(options.return_address[i]), 0});
        if (!options.pages.return_address) return_block_.lines.clear();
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
        PdfPage page;
        if (!return_block_.lines.empty()) page.blocks.push_back(return_block_);
        PdfBlock addressee;
        addressee.box = addressee_box_;
        addressee.font_size = envelope_.font_size;
        AddresseePdfLines(u, addressee.lines);
        page.blocks.push_back(std::move(addressee));
        if (!pdf_.AddPage(std::move(page))) {
            error = "the PDF could not be written";
            return kStatusWrite;
        }
        return kStatusOk;
    }

    int End(std::string& error) override {
        if (!pdf_.Finish()) {
            error = "the PDF could not be written";
            return kStatusWrite;
        }
        return kStatusOk;
    }

  private:
    const DocumentOptions& options_;
    const EnvelopeSize& envelope_;
    PdfDocument pdf_;
    PdfRect addressee_box_{};
    PdfBlock return_block_;
};

} // namespace

std::unique_ptr<DocumentFormat> MakeEnvelopeDocument(const DocumentOptions& options,
                                                     DocumentWrite write) {
    if (FindEnvelope(options.pages.envelope) == nullptr) return nullptr;
    return std::make_unique<EnvelopeDocument>(options, std::move(write));
}
