// JSON Lines: one object per record, the field names as keys, on a line of
// its own.
#include "format.h"
#include "text.h"

namespace {

using namespace export_text;

constexpr SpecialBytes kJsonSpecial("\"\\", true);

// A JSON string (RFC 8259): quote, backslash and the control characters
// escaped.
void PutJsonString(char*& p, std::string_view v, ExportEncoding encoding) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    // A value with nothing to escape or convert is copied in one piece; the loop below handles the
    // rest byte by byte.
    if (!NeedsCare(v, kJsonSpecial, encoding)) {
        PutText(p, v);
        *p++ = '"';
        return;
    }
    for (const char ch : v) {
        // Unsigned, since a byte from 0x80 up held in a signed char would be negative and pass the
        // test for control characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': PutText(p, "\\\""); break;
        case '\\': PutText(p, "\\\\"); break;
        case '\b': PutText(p, "\\b"); break;
        case '\f': PutText(p, "\\f"); break;
        // A raw line feed would split the record over two lines.
        case '\n': PutText(p, "\\n"); break;
        case '\r': PutText(p, "\\r"); break;
        case '\t': PutText(p, "\\t"); break;
        default:
            if (c < 0x20) {
                PutText(p, "\\u00");
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 0xF];
            } else {
                PutChar(p, c, encoding);
            }
        }
    }
    *p++ = '"';
}

class JsonLinesWriter final : public FormatWriter {
  public:
    explicit JsonLinesWriter(const ExportLayout& layout) : layout_(layout) {}
    char* Record(char* p, const TUserRec& u) override {
        // Local to the call, as several threads may be in Record at once.
        char scratch[kScratchSize];
        *p++ = '{';
        bool first = true;
        // An empty value still gets its key, so all objects have the same keys in layout order.
        for (const int index : layout_.fields) {
            if (!first) *p++ = ',';
            first = false;
            *p++ = '"';
            PutText(p, ExportFieldName(index));
            PutText(p, "\":");
            PutJsonString(p, FieldValue(u, index, scratch), layout_.encoding);
        }
        PutText(p, "}\n");
        return p;
    }

  private:
    // Held by reference: the layout must outlive the writer.
    const ExportLayout& layout_;
};

} // namespace

std::unique_ptr<FormatWriter> MakeJsonLinesWriter(const ExportLayout& layout) {
    return std::make_unique<JsonLinesWriter>(layout);
}
