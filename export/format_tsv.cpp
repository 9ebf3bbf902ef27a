// Tab-separated values: a header row of the field names, then one row per
// record, each ended by LF.
#include "format.h"
#include "text.h"

namespace {

using namespace export_text;

constexpr SpecialBytes kTsvSpecial("\t\r\n", false);

// A tab, CR or LF would end the value or the row: each becomes a space.
void PutTsvValue(char*& p, std::string_view v, const ExportLayout& layout) {
    const ExportEncoding encoding = layout.encoding;
    if (layout.safe_cells && LooksLikeFormula(v)) *p++ = '\'';
    if (!NeedsCare(v, kTsvSpecial, encoding)) return PutText(p, v);
    for (const char ch : v) {
        const bool separator = ch == '\t' || ch == '\r' || ch == '\n';
        PutChar(p, separator ? ' ' : static_cast<unsigned char>(ch), encoding);
    }
}

class TsvWriter final : public FormatWriter {
  public:
    explicit TsvWriter(const ExportLayout& layout) : layout_(layout) {}
    void Begin(std::string& out) override { AppendHeaderRow(out, layout_.fields, '\t', "\n"); }

    char* Record(char* p, const TUserRec& u) override {
        char scratch[kScratchSize];
        bool first = true;
        for (const int index : layout_.fields) {
            if (!first) *p++ = '\t';
            first = false;
            PutTsvValue(p, FieldValue(u, index, scratch), layout_);
        }
        PutText(p, "\n");
        return p;
    }

  private:
    const ExportLayout& layout_;
};

} // namespace

std::unique_ptr<FormatWriter> MakeTsvWriter(const ExportLayout& layout) {
    return std::make_unique<TsvWriter>(layout);
}
