// vCard 4.0 (RFC 6350): one card per record, FN and N from the name, one ADR
// of the selected address fields, lines folded at 75 octets.
#include "format.h"
#include "text.h"

#include <algorithm>

namespace {

using namespace export_text;

// One content line: gathered whole, then folded as it is written out.
class VCardLine {
  public:
    explicit VCardLine(ExportEncoding encoding) : encoding_(encoding) {}

    void Start(std::string_view property) {
        size_ = 0;
        Raw(property);
        Raw(":");
    }
    void Raw(std::string_view text) {
        std::memcpy(text_ + size_, text.data(), text.size());
        size_ += text.size();
    }
    // A value escaped as RFC 6350 wants it: backslash, comma and newline
    // always, the semicolon in the fields of a compound value (N, ADR, ORG).
    // A CR LF pair, a CR or an LF is one newline; other control characters
    // and DEL, which the format does not allow, become spaces.
    void Value(std::string_view v, bool compound) {
        char* p = text_ + size_;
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
        size_ = static_cast<std::size_t>(p - text_);
    }
    // Writes the line folded at 75 octets (a CR LF and a space start each
    // continuation, whose space counts), never inside a UTF-8 sequence.
    void Flush(char*& p) const {
        constexpr std::size_t kLineOctets = 75;
        std::size_t column = 0;
        std::size_t i = 0;
        while (i < size_) {
            std::size_t n = 1;
            if (encoding_ == ExportEncoding::Utf8) {
                while (i + n < size_ && (static_cast<unsigned char>(text_[i + n]) & 0xC0) == 0x80)
                    ++n;
            }
            if (column + n > kLineOctets) {
                PutText(p, "\r\n ");
                column = 1;
            }
            std::memcpy(p, text_ + i, n);
            p += n;
            column += n;
            i += n;
        }
        PutText(p, "\r\n");
    }

  private:
    ExportEncoding encoding_;
    char text_[4096];
    std::size_t size_ = 0;
};

bool IsAddressField(int index) {
    return index == kAddress1 || index == kAddress2 || index == kCity || index == kState ||
           index == kZip || index == kCountry;
}

// The property of each field that has a single one; null for the name (FN
// and N), the address fields (one ADR) and the comments (NOTE).
const char* VCardProperty(int index) {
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
    default: return nullptr;
    }
}

void PutVCard(char*& p, const ExportLayout& layout, const TUserRec& u) {
    VCardLine line(layout.encoding);
    PutText(p, "BEGIN:VCARD\r\nVERSION:4.0\r\n");
    // FN is the one property every card must have: always the name.
    const std::string_view name = TrimSpaces(shown_text(u.UserName));
    line.Start("FN");
    line.Value(name, false);
    line.Flush(p);
    if (!name.empty()) {
        // family;given;additional;prefixes;suffixes
        const NameParts parts = SplitName(name);
        line.Start("N");
        line.Value(parts.family, true);
        line.Raw(";");
        line.Value(parts.given, true);
        line.Raw(";;;");
        line.Value(parts.suffix, true);
        line.Flush(p);
    }
    char scratch[kScratchSize];
    bool address_done = false;
    for (const int index : layout.fields) {
        if (IsAddressField(index)) {
            if (address_done) continue;
            address_done = true;
            // The selected address fields, each in its part of ADR.
            auto part = [&](int field) {
                const auto chosen = std::find(layout.fields.begin(), layout.fields.end(), field);
                return chosen == layout.fields.end() ? std::string_view()
                                                     : PrintFieldText(u, field);
            };
            const std::string_view street1 = part(kAddress1), street2 = part(kAddress2);
            const std::string_view city = part(kCity), state = part(kState), zip = part(kZip),
                                   country = part(kCountry);
            if (street1.empty() && street2.empty() && city.empty() && state.empty() &&
                zip.empty() && country.empty())
                continue;
            line.Start("ADR;TYPE=work");
            line.Raw(";;");
            line.Value(street1, true);
            if (!street1.empty() && !street2.empty()) line.Raw(",");
            line.Value(street2, true);
            for (const std::string_view v : {city, state, zip, country}) {
                line.Raw(";");
                line.Value(v, true);
            }
            line.Flush(p);
            continue;
        }
        const char* property = VCardProperty(index);
        if (property == nullptr) continue; // the name: FN and N above
        const std::string_view value = FieldValue(u, index, scratch);
        if (value.empty()) continue;
        line.Start(property);
        line.Value(value, index == kCompany);
        line.Flush(p);
    }
    PutText(p, "END:VCARD\r\n");
}

class VCardWriter final : public FormatWriter {
  public:
    explicit VCardWriter(const ExportLayout& layout) : layout_(layout) {}
    char* Record(char* p, const TUserRec& u) override {
        PutVCard(p, layout_, u);
        return p;
    }

  private:
    const ExportLayout& layout_;
};

} // namespace

std::unique_ptr<FormatWriter> MakeVCardWriter(const ExportLayout& layout) {
    return std::make_unique<VCardWriter>(layout);
}
