// vCard 4.0 (RFC 6350): one card per record, FN and N from the name, one ADR
// of the selected address fields, lines folded at 75 octets.
#include "format.h"
#include "text.h"

#include <algorithm>
#include <array>

namespace {

using namespace export_text;

// What sends a value to the escaping loop: more than it needs to treat apart
// (the semicolon also where it is no separator).
constexpr PlainTest<'\\', ',', ';'> kVCardPlain;

// The octets of a content line before it is folded.
constexpr std::size_t kLineOctets = 75;

// One content line, written straight into the output: the property, the
// values, then the line folded where it is longer than 75 octets. The output
// pointer is a local of each call, kept in a register while the bytes go
// out, and handed back at the end.
class VCardLine {
  public:
    explicit VCardLine(ExportEncoding encoding) : encoding_(encoding) {}

    char* Start(char* p, std::string_view property) {
        start_ = p;
        p = CopyText(p, property);
        *p++ = ':';
        return p;
    }
    static char* Raw(char* p, std::string_view text) { return CopyText(p, text); }
    // A value escaped as RFC 6350 wants it: backslash, comma and newline
    // always, the semicolon in the fields of a compound value (N, ADR, ORG).
    // A CR LF pair, a CR or an LF is one newline; other control characters
    // and DEL, which the format does not allow, become spaces.
    char* Value(char* p, std::string_view v, bool compound) const {
        if (kVCardPlain.Plain(v, encoding_)) return CopyPieces(p, v);
        return Escaped(p, v, compound);
    }
    // A value TestedFieldValue took with kVCardPlain.
    char* Value(char* p, const TestedValue& v, bool compound) const {
        return v.plain ? CopyPlain(p, v) : Escaped(p, v.text, compound);
    }
    // Ends the line: folded at 75 octets (a CR LF and a space start each
    // continuation, whose space counts), never inside a UTF-8 sequence.
    char* End(char* p) const {
        const std::size_t size = static_cast<std::size_t>(p - start_);
        if (size > kLineOctets) p = Fold(start_, size);
        std::memcpy(p, "\r\n", 2);
        return p + 2;
    }

  private:
    static char* CopyText(char* p, std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        return p + text.size();
    }
    // Out of line, so that the common path around it stays small.
    [[gnu::noinline]] char* Escaped(char* p, std::string_view v, bool compound) const {
        for (std::size_t i = 0; i < v.size(); ++i) {
            const auto c = static_cast<unsigned char>(v[i]);
            if (c == '\\' || c == ',' || (c == ';' && compound)) {
                *p++ = '\\';
                *p++ = static_cast<char>(c);
            } else if (c == '\r' || c == '\n') {
                if (c == '\r' && i + 1 < v.size() && v[i + 1] == '\n') ++i;
                PutText(p, "\\n");
            } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
                *p++ = ' ';
            } else {
                PutChar(p, c, encoding_);
            }
        }
        return p;
    }
    // Folds the `size` octets at `line` in place; returns their new end. The
    // line is taken aside first, then copied back a run of octets at a time:
    // each run as long as the line allows, cut short so that it ends before
    // the first byte of a UTF-8 sequence.
    char* Fold(char* line, std::size_t size) const {
        char text[kMaxLine];
        std::memcpy(text, line, size);
        char* p = line;
        std::size_t at = 0;
        std::size_t room = kLineOctets;
        for (;;) {
            std::size_t cut = at + room;
            if (cut >= size) break;
            if (encoding_ == ExportEncoding::Utf8) {
                while ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                    --cut;
            }
            std::memcpy(p, text + at, cut - at);
            p += cut - at;
            std::memcpy(p, "\r\n ", 3);
            p += 3;
            at = cut;
            room = kLineOctets - 1; // the continuation's space
        }
        std::memcpy(p, text + at, size - at);
        return p + (size - at);
    }

    // More than the longest line: no line holds more than its property
    // and the record's bytes, each escaped in at most 3 octets.
    static constexpr std::size_t kMaxLine = 4096;
    static_assert(64 + 3 * sizeof(TUserRec) <= kMaxLine);
    ExportEncoding encoding_;
    char* start_ = nullptr;
};

bool IsAddressField(int index) {
    return index == kAddress1 || index == kAddress2 || index == kCity || index == kState ||
           index == kZip || index == kCountry;
}

// The property of each field that has a single one; empty for the name (FN
// and N), the address fields (one ADR) and the comments (NOTE).
std::string_view VCardProperty(int index) {
    switch (index) {
    case kCompany: return "ORG";
    case kTitle: return "TITLE";
    case kVoicePhone: return "TEL;VALUE=text;TYPE=voice";
    case kDataPhone: return "TEL;VALUE=text;TYPE=x-data";
    case kFaxPhone: return "TEL;VALUE=text;TYPE=fax";
    case kAlias: return "NICKNAME";
    case kFrom: return "X-BBS-FROM";
    case kSecLevel: return "X-BBS-SECURITY-LEVEL";
    case kStatus: return "X-BBS-STATUS";
    case kPassword: return "X-BBS-PASSWORD";
    case kComputerType: return "X-BBS-COMPUTER-TYPE";
    case kSecondary: return "X-BBS-SECONDARY";
    case kComment: return "NOTE";
    default: return {};
    }
}

// The address fields in the order of ADR's parts after the two it leaves
// empty: the street (two fields, joined by a comma), city, region, code and
// country.
constexpr std::array<int, 6> kAddressFields = {kAddress1, kAddress2, kCity, kState, kZip, kCountry};
constexpr std::size_t kAddressParts = kAddressFields.size();
// Each address field of the layout; index -1 for one not selected.
using AddressLayout = std::array<LayoutField, kAddressParts>;

AddressLayout MakeAddressLayout(const std::vector<int>& fields) {
    AddressLayout address;
    for (std::size_t i = 0; i < kAddressParts; ++i) {
        const bool chosen =
            std::find(fields.begin(), fields.end(), kAddressFields[i]) != fields.end();
        address[i] = MakeLayoutField(kAddressFields[i]);
        if (!chosen) address[i].index = -1;
    }
    return address;
}

char* PutVCard(char* p, const ExportLayout& layout, const std::vector<LayoutField>& fields,
               const AddressLayout& address, const TUserRec& u) {
    VCardLine line(layout.encoding);
    PutText(p, "BEGIN:VCARD\r\nVERSION:4.0\r\n");
    // FN is the one property every card must have: always the name.
    const std::string_view name = TrimSpaces(shown_text(u.UserName));
    p = line.Start(p, "FN");
    p = line.Value(p, name, false);
    p = line.End(p);
    if (!name.empty()) {
        // family;given;additional;prefixes;suffixes
        const NameParts parts = SplitName(name);
        p = line.Start(p, "N");
        p = line.Value(p, parts.family, true);
        p = line.Raw(p, ";");
        p = line.Value(p, parts.given, true);
        p = line.Raw(p, ";;;");
        p = line.Value(p, parts.suffix, true);
        p = line.End(p);
    }
    char scratch[kScratchSize];
    bool address_done = false;
    for (const LayoutField& field : fields) {
        const int index = field.index;
        if (IsAddressField(index)) {
            if (address_done) continue;
            address_done = true;
            // The selected address fields, each in its part of ADR.
            std::array<TestedValue, kAddressParts> parts;
            bool any = false;
            for (std::size_t i = 0; i < kAddressParts; ++i) {
                parts[i] = address[i].index < 0 ? TestedValue{{}, true, false}
                                                : TestedFieldValue(u, address[i], scratch,
                                                                   kVCardPlain, layout.encoding);
                any = any || !parts[i].text.empty();
            }
            if (!any) continue;
            p = line.Start(p, "ADR;TYPE=work");
            p = line.Raw(p, ";;");
            p = line.Value(p, parts[0], true);
            if (!parts[0].text.empty() && !parts[1].text.empty()) p = line.Raw(p, ",");
            p = line.Value(p, parts[1], true);
            for (std::size_t i = 2; i < kAddressParts; ++i) {
                p = line.Raw(p, ";");
                p = line.Value(p, parts[i], true);
            }
            p = line.End(p);
            continue;
        }
        const std::string_view property = VCardProperty(index);
        if (property.empty()) continue; // the name: FN and N above
        const TestedValue value = TestedFieldValue(u, field, scratch, kVCardPlain, layout.encoding);
        if (value.text.empty()) continue;
        p = line.Start(p, property);
        p = line.Value(p, value, index == kCompany);
        p = line.End(p);
    }
    PutText(p, "END:VCARD\r\n");
    return p;
}

class VCardWriter final : public FormatWriter {
  public:
    explicit VCardWriter(const ExportLayout& layout)
        : layout_(layout), fields_(MakeLayoutFields(layout.fields)),
          address_(MakeAddressLayout(layout.fields)) {}
    char* Record(char* p, const TUserRec& u) override {
        return PutVCard(p, layout_, fields_, address_, u);
    }

  private:
    const ExportLayout& layout_;
    const std::vector<LayoutField> fields_;
    const AddressLayout address_;
};

} // namespace

std::unique_ptr<FormatWriter> MakeVCardWriter(const ExportLayout& layout) {
    return std::make_unique<VCardWriter>(layout);
}
