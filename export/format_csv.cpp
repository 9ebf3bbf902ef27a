// CSV (RFC 4180): a header row of the field names, then one row per record,
// each ended by CR LF.
#include "format.h"
#include "text.h"

namespace {

using namespace export_text;

constexpr SpecialBytes kCsvSpecial(",\"\r\n", false);
// What sends a value to PutCsvValue: more than it needs to treat apart.
constexpr PlainTest<',', '"'> kCsvPlain;
// A value that passes this but not kCsvPlain holds a comma and nothing else
// to treat apart: it is quoted and otherwise copied (an address "CITY, ST").
constexpr PlainTest<'"'> kCsvCommasOnly;

// Whether a field's text, cut at a NUL, holds a comma and nothing else to
// treat apart (its bytes failed kCsvPlain, maybe only for the NUL).
bool HoldsCommasOnly(std::string_view text, ExportEncoding encoding) {
    return kCsvCommasOnly.PlainField(text.data(), text.size(), encoding) &&
           !kCsvPlain.PlainField(text.data(), text.size(), encoding);
}

// RFC 4180: quoted when it holds a comma, a double quote, CR or LF; quotes
// doubled. The value must be readable as PlainTest reads it.
void PutCsvValue(char*& p, std::string_view v, const ExportLayout& layout) {
    const ExportEncoding encoding = layout.encoding;
    const bool mark = layout.safe_cells && LooksLikeFormula(v);
    if (!mark && kCsvCommasOnly.Plain(v, encoding)) {
        const bool quote = v.find(',') != std::string_view::npos;
        if (quote) *p++ = '"';
        p = CopyPieces(p, v);
        if (quote) *p++ = '"';
        return;
    }
    if (!mark && !NeedsCare(v, kCsvSpecial, encoding)) return PutText(p, v);
    bool quote = false;
    for (const char ch : v)
        quote = quote || (kCsvSpecial.is[static_cast<unsigned char>(ch)]);
    if (quote) *p++ = '"';
    if (mark) *p++ = '\'';
    for (const char ch : v) {
        if (ch == '"') *p++ = '"';
        PutChar(p, static_cast<unsigned char>(ch), encoding);
    }
    if (quote) *p++ = '"';
}

class CsvWriter final : public FormatWriter {
  public:
    explicit CsvWriter(const ExportLayout& layout)
        : layout_(layout), fields_(MakeLayoutFields(layout.fields)) {}
    void Begin(std::string& out) override { AppendHeaderRow(out, layout_.fields, ',', "\r\n"); }

    char* Record(char* p, const TUserRec& u) override {
        char scratch[kScratchSize];
        const ExportEncoding encoding = layout_.encoding;
        const bool safe_cells = layout_.safe_cells;
        for (const LayoutField& field : fields_) {
            const TestedValue v = TestedFieldValue(u, field, scratch, kCsvPlain, encoding);
            const bool mark = safe_cells && LooksLikeFormula(v.text);
            if (v.plain && !mark) {
                p = CopyPlain(p, v);
            } else if (v.in_record && !mark && HoldsCommasOnly(v.text, encoding)) {
                // Commas and nothing else to treat apart (an address "CITY,
                // ST"): quoted, and otherwise copied.
                *p++ = '"';
                p = CopyField(p, v.text.data(), v.text.size());
                *p++ = '"';
            } else {
                PutCsvValue(p, v.text, layout_);
            }
            *p++ = ',';
        }
        // The last field's comma is where the row ends.
        if (!fields_.empty()) --p;
        PutText(p, "\r\n");
        return p;
    }

  private:
    const ExportLayout& layout_;
    const std::vector<LayoutField> fields_;
};

} // namespace

std::unique_ptr<FormatWriter> MakeCsvWriter(const ExportLayout& layout) {
    return std::make_unique<CsvWriter>(layout);
}
