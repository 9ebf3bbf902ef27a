// The address check: what the post needs of an address, and the run that
// names the records without it.
#include "check.h"
#include "text.h"
#include "usps.h"

#include <cerrno>

namespace {

// A field's value without the spaces around it.
template <std::size_t N> std::string_view Trimmed(const PStr<N>& field) {
    std::string_view v = shown_text(field);
    while (!v.empty() && v.front() == ' ')
        v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ')
        v.remove_suffix(1);
    return v;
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
        if (any_) text_ += "; ";
        text_ += words;
        any_ = true;
        return *this;
    }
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
    bool any_ = false;
};

bool IsDigits(std::string_view v) {
    for (const char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

// 12345, or ZIP+4: 12345-6789 (a space for the hyphen is read as well).
bool IsZipForm(std::string_view zip) {
    if (zip.size() == 5) return IsDigits(zip);
    return zip.size() == 10 && IsDigits(zip.substr(0, 5)) && (zip[5] == '-' || zip[5] == ' ') &&
           IsDigits(zip.substr(6));
}

// The state line and the ZIP of mail the USPS delivers: `implied` is the
// code the Country names when it is a territory ("Puerto Rico").
void CheckUsLocality(const TUserRec& u, std::string_view implied, Reasons& reasons) {
    const std::string_view state = Trimmed(u.State), zip = Trimmed(u.Zip);
    std::string_view code = implied;
    if (!state.empty()) {
        code = UsStateCode(state);
        if (code.empty())
            reasons.Add("state ").Quoted(state).Then(" is no US state, territory or military code");
    } else if (implied.empty()) {
        reasons.Add("no state");
    }
    if (IsUsMilitaryCode(code) && !IsUsMilitaryCity(Trimmed(u.City)))
        reasons.Add("military mail to ").Then(code).Then(" needs APO, FPO or DPO as its city");

    if (zip.empty()) {
        reasons.Add("no ZIP code");
        return;
    }
    if (!IsZipForm(zip)) {
        reasons.Add("ZIP code ").Quoted(zip).Then(" is not of the form 12345 or 12345-6789");
        return;
    }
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

void AppendUndeliverableReasons(const TUserRec& u, std::string& text) {
    Reasons reasons(text);
    if (Trimmed(u.UserName).empty()) reasons.Add("no name");
    if (Trimmed(u.Address1).empty() && Trimmed(u.Address2).empty())
        reasons.Add("no street");
    if (Trimmed(u.City).empty()) reasons.Add("no city");
    CheckUsLocality(u, {}, reasons);
}

StreamResult CheckRecords(int fd, const SearchFilter* passes, ExportOutput& out,
                          CheckCount& count) {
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
            AppendUndeliverableReasons(u, reasons);
            if (reasons.empty()) continue;
            ++count.named;
            line = std::to_string(record_number) + '\t';
            AppendShown(line, shown_text(u.UserName));
            line += '\t' + reasons + '\n';
            if (!out.Append(line)) return StreamResult::WriteFailed;
        }
    }
}
