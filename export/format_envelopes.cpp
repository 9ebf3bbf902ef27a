// Envelopes: one record a page in landscape, the return address in the top
// left corner and the addressee block where postal services read it.
#include "document.h"

#include "address_block.h"
#include "sheets.h"

namespace {

// The return address is set this much smaller than the addressee block.
constexpr double kReturnSizeDrop = 2.0;

// The constructor works out both boxes once, as they are the same on every page; Record then turns
// each record it takes into a page of its own. Record changes the writer, so records must come one
// by one.
class EnvelopeWriter : public PdfAddressWriter {
  public:
    explicit EnvelopeWriter(const ExportLayout& layout)
        : PdfAddressWriter(layout.pages), envelope_(*FindEnvelope(layout.pages.envelope)) {
        const double margin = envelope_.Points(envelope_.margin);
        const double left = envelope_.Points(envelope_.address_left);
        const double top = envelope_.Points(envelope_.address_top);
        // From the address corner to one margin short of the right and bottom edges: width 700,
        // left 300 and margin 20 give a box 380 wide.
        addressee_box_ = {left, top, envelope_.Points(envelope_.width) - left - margin,
                          envelope_.Points(envelope_.height) - top - margin};
        // Ends one margin short of the addressee box's left and top: with margin 20 and left 300
        // it is 260 wide and stops at 280.
        return_block_.box = {margin, margin, left - 2 * margin, top - 2 * margin};
        return_block_.font_size = envelope_.font_size - kReturnSizeDrop;
        // Without a return address the block keeps no lines, and Record leaves it off the page.
        if (pages_.return_address)
            for (std::string& line : ReturnAddressLines(layout))
                return_block_.lines.push_back({std::move(line)});
    }

    void Begin(std::string&) override {
        Open(envelope_.Points(envelope_.width), envelope_.Points(envelope_.height),
             "Envelopes " + std::string(envelope_.description));
    }

    char* Record(char* p, const TUserRec& u) override {
        // A record turned down here adds no page, and p comes back unmoved.
        if (!Takes(u)) return p;
        PdfPage page;
        // Copied, not moved: the next envelope needs the same block.
        if (!return_block_.lines.empty()) page.blocks.push_back(return_block_);
        page.blocks.push_back(
            AddresseePdfBlock(u, *pages_.home, addressee_box_, envelope_.font_size, false));
        AddPage(std::move(page));
        return bytes_.Drain(p);
    }

    bool End(std::string& out) override { return Close(out); }

    std::string_view Media() const override { return envelope_.media; }

  private:
    const EnvelopeSize& envelope_;
    PdfRect addressee_box_{};
    PdfBlock return_block_;
};

} // namespace

std::unique_ptr<FormatWriter> MakeEnvelopeWriter(const ExportLayout& layout) {
    return std::make_unique<EnvelopeWriter>(layout);
}
