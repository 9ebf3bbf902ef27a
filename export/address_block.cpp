// The addressee block as the destination's post reads it.
#include "address_block.h"

#include <glib.h>

namespace {

// Company is the line a block too tall leaves out.
constexpr int kCompanyDropRank = 1;

// A field's text as the page shows it, blanks around it left out.
std::string FieldText(std::string_view cp437) {
    return PageText(Trimmed(cp437));
}

std::string Capitals(const std::string& utf8) {
    gchar* upper = g_utf8_strup(utf8.data(), static_cast<gssize>(utf8.size()));
    std::string out(upper);
    g_free(upper);
    return out;
}

// The locality lines of `format` for the city, the state and the postcode
// (in capitals, empty when not given or not used by the format): a line
// with the city may shorten it, the others are whole.
void AddLocalityLines(const PostalFormat& format, const std::string& city, const std::string& state,
                      const std::string& postcode, std::vector<PdfLine>& lines) {
    PdfLine line = WholeLine("");
    std::string separator;
    bool written = false, seen = false; // a field in the line: written, or met
    const auto end_line = [&] {
        if (!line.text.empty()) lines.push_back(std::move(line));
        line = WholeLine("");
        separator.clear();
        written = seen = false;
    };
    const std::string_view f = format.locality;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%' || i + 1 == f.size()) {
            separator += f[i];
            continue;
        }
        const char field = f[++i];
        if (field == 'n') {
            end_line();
            continue;
        }
        const std::string& value = field == 'C' ? city : field == 'S' ? state : postcode;
        if (!value.empty()) {
            // The text before the line's first field stands with it; the
            // text between two fields only when both are there.
            if (written || !seen) line.text += separator;
            if (field == 'C') line.cut_begin = line.text.size();
            line.text += value;
            if (field == 'C') line.cut_end = line.text.size();
            written = true;
        }
        seen = true;
        separator.clear();
    }
    end_line();
}

} // namespace

void AddresseePdfLines(const TUserRec& u, const Country& home, std::vector<PdfLine>& lines) {
    lines.clear();
    const std::string title = FieldText(shown_text(u.Title));
    const std::string name = FieldText(shown_text(u.UserName));
    if (!title.empty() || !name.empty()) {
        PdfLine line;
        line.text = title.empty() || name.empty() ? title + name : title + " " + name;
        line.optional_head = title.empty() || name.empty() ? 0 : title.size() + 1;
        line.cut_begin = line.optional_head;
        lines.push_back(std::move(line));
    }
    if (std::string company = FieldText(shown_text(u.Company)); !company.empty())
        lines.push_back({std::move(company), kCompanyDropRank});
    for (const std::string_view street : {shown_text(u.Address1), shown_text(u.Address2)})
        if (std::string text = FieldText(street); !text.empty()) lines.push_back({std::move(text)});

    const Country* country = RecordCountry(u, home);
    const PostalFormat& format = country != nullptr ? *country->format : DefaultPostalFormat();
    const std::string state =
        format.state == Need::kNone ? "" : Capitals(PageText(RecordState(u, home)));
    const std::string postcode =
        format.postcode == Need::kNone ? "" : Capitals(FieldText(shown_text(u.Zip)));
    AddLocalityLines(format, Capitals(FieldText(shown_text(u.City))), state, postcode, lines);

    if (country == nullptr)
        lines.push_back(WholeLine(Capitals(FieldText(shown_text(u.Country)))));
    else if (!IsDomestic(*country, home))
        lines.push_back(WholeLine(std::string(country->country_line)));
}

PdfBlock AddresseePdfBlock(const TUserRec& u, const Country& home, const PdfRect& box,
                           double font_size, bool centred) {
    PdfBlock block;
    block.box = box;
    block.font_size = font_size;
    block.centred = centred;
    AddresseePdfLines(u, home, block.lines);
    return block;
}
