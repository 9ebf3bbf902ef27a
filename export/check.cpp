// The address check: what the post needs of an address, and the run that
// names the records without it.
#include "check.h"
#include "postal.h"
#include "text.h"
#include "usps.h"

#include <cerrno>

namespace {

// A field's value without the spaces around it.
template <std::size_t N> std::string_view Trimmed(const PStr<N>& field) {
    return ::Trimmed(shown_text(field));
}

// A value as a line of the check shows it: in UTF-8, with the tabs and line
// breaks that would split the line as spaces.
void AppendShown(std::string& line, std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t' || c == '\r' || c == '\n') {
            line += ' ';
        } else {
            const export_text::Utf8Char& u = export_text::kUtf8[c];
            line.append(u.bytes, u.size);
        }
    }
}

class Reasons {
  public:
    explicit Reasons(std::string& text) : text_(text) {}
    Reasons& Add(std::string_view words) {
        if (count_ > 0) text_ += "; ";
        text_ += words;
        ++count_;
        return *this;
    }
    std::size_t count() const { return count_; }
    // A field's value, quoted, after what Add wrote.
    Reasons& Quoted(std::string_view value) {
        text_ += '\'';
        AppendShown(text_, value);
        text_ += '\'';
        return *this;
    }
    Reasons& Then(std::string_view words) {
        text_ += words;
        return *this;
    }

  private:
    std::string& text_;
    std::size_t count_ = 0;
};

// A format's postcode forms for a reader: "99999", "9999 AA or 9999AA";
// empty when there are too many to list.
std::string FormsText(std::string_view forms) {
    constexpr std::size_t kListed = 4;
    std::string text;
    std::size_t count = 0;
    for (std::size_t at = 0; at <= forms.size(); ++count) {
        const std::size_t end = std::min(forms.find('|', at), forms.size());
        const bool last = end == forms.size();
        if (count > 0) text += last ? " or " : ", ";
        text += forms.substr(at, end - at);
        at = end + 1;
    }
    return count <= kListed ? text : "";
}

// A postcode the format has no form for, or none where the country needs one.
void CheckPostcode(std::string_view postcode, const PostalFormat& format,
                   std::string_view country_line, std::string_view term, Reasons& reasons) {
    if (postcode.empty()) {
        if (format.postcode == Need::kRequired) reasons.Add("no ").Then(term);
        return;
    }
    if (PostcodeHasForm(format, postcode)) return;
    reasons.Add(term)
        .Then(" ")
        .Quoted(postcode)
        .Then(" is no ")
        .Then(country_line)
        .Then(" ")
        .Then(term);
    if (const std::string forms = FormsText(format.postcode_forms); !forms.empty())
        reasons.Then(" (").Then(forms).Then(")");
}

// The state and the ZIP of mail the USPS delivers; `state` is the record's
// (RecordState: "PR" for a Country "Puerto Rico" without one).
void CheckUsLocality(const TUserRec& u, std::string_view state, const Country& us,
                     Reasons& reasons) {
    const std::string_view zip = Trimmed(u.Zip);
    std::string_view code;
    if (state.empty()) {
        reasons.Add("no state");
    } else {
        code = UsStateCode(state);
        if (code.empty())
            reasons.Add("state ").Quoted(state).Then(" is no US state, territory or military code");
    }
    if (IsUsMilitaryCode(code) && !IsUsMilitaryCity(Trimmed(u.City)))
        reasons.Add("military mail to ").Then(code).Then(" needs APO, FPO or DPO as its city");

    const std::size_t before = reasons.count();
    CheckPostcode(zip, *us.format, us.country_line, "ZIP code", reasons);
    if (zip.empty() || reasons.count() > before) return;
    const UsCodeSet areas =
        UsZipPrefixCodes((zip[0] - '0') * 100 + (zip[1] - '0') * 10 + (zip[2] - '0'));
    // A prefix the post has not assigned may be a new one: not a reason.
    if (!code.empty() && areas != 0 && !UsCodeSetHas(areas, code))
        reasons.Add("ZIP code ")
            .Then(zip.substr(0, 5))
            .Then(" belongs to ")
            .Then(UsCodeSetText(areas))
            .Then(", not ")
            .Then(code);
}

} // namespace

void AppendUndeliverableReasons(const TUserRec& u, const Country& home, std::string& text) {
    Reasons reasons(text);
    if (Trimmed(u.UserName).empty()) reasons.Add("no name");
    if (Trimmed(u.Address1).empty() && Trimmed(u.Address2).empty()) reasons.Add("no street");
    if (Trimmed(u.City).empty()) reasons.Add("no city");

    const Country* country = RecordCountry(u, home);
    if (country == nullptr) {
        reasons.Add("unrecognised country ").Quoted(Trimmed(u.Country));
    } else if (country->post == "US") {
        CheckUsLocality(u, RecordState(u, home), *CountryByCode("US"), reasons);
    } else {
        const PostalFormat& format = *country->format;
        CheckPostcode(Trimmed(u.Zip), format, country->country_line, "postcode", reasons);
        if (format.state == Need::kRequired && Trimmed(u.State).empty()) reasons.Add("no state");
    }
}

StreamResult CheckRecords(int fd, const SearchFilter* passes, const Country& home,
                          ExportOutput& out, CheckCount& count) {
    RecordBuffer buffer(kReadRecords);
    if (buffer.chunk == nullptr) return StreamResult::NoMemory;
    UserRecordReader reader{fd, buffer.chunk, kReadRecords};
    long record_number = 0;
    std::string line, reasons;
    for (;;) {
        const int records = ReadUserRecords(reader);
        if (records < 0) return StreamResult::ReadFailed;
        if (records == 0) return StreamResult::Done;
        for (int i = 0; i < records; ++i) {
            ++record_number;
            const TUserRec& u = buffer.chunk[i];
            if (passes != nullptr && !RecordPasses(*passes, u)) continue;
            ++count.checked;
            reasons.clear();
            AppendUndeliverableReasons(u, home, reasons);
            if (reasons.empty()) continue;
            ++count.named;
            line = std::to_string(record_number) + '\t';
            AppendShown(line, shown_text(u.UserName));
            line += '\t' + reasons + '\n';
            if (!out.Append(line)) return StreamResult::WriteFailed;
        }
    }
}
