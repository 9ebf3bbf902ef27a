// The search's filter: the disqualified names and the ZIP category, tested
// against one record.
#include "filter.h"

namespace {

constexpr uint16_t kZipInclude = 1;
constexpr uint16_t kZipExclude = 2;

// True when an entry occurs in the name, as find() would find it. The name is
// looked at once; only where an entry may start is an entry compared.
bool NameDisqualified(const SearchFilter& filter, std::string_view user_name) {
    if (filter.name_count == 0) return false;
    const auto* u = reinterpret_cast<const uint8_t*>(user_name.data());
    const std::size_t n = user_name.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (filter.name_single[u[i]]) return true;
        if (i + 1 == n || !filter.name_starts[u[i] << 8 | u[i + 1]]) continue;
        for (std::size_t k = 0; k < filter.name_count; ++k) {
            const std::string_view name = filter.names[k];
            if (name.size() >= 2 && name.size() <= n - i &&
                std::memcmp(name.data(), u + i, name.size()) == 0)
                return true;
        }
    }
    return false;
}

std::size_t ZipSlot(std::string_view piece) {
    uint32_t h = 2166136261u; // FNV-1a
    for (const char c : piece)
        h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h % SearchFilter::kZipSlots;
}

// Puts every piece of the joined ZIP lines, up to a ZIP's length, in the
// filter's hash table.
void IndexZipPieces(SearchFilter& filter) {
    filter.zip_pieces.fill({});
    const std::string_view text(filter.zip_check_str, filter.zip_check_size);
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (std::size_t n = 1; n <= SearchFilter::kLongestZip && at + n <= text.size(); ++n) {
            const std::string_view piece = text.substr(at, n);
            std::size_t slot = ZipSlot(piece);
            for (;; slot = (slot + 1) % SearchFilter::kZipSlots) {
                const SearchFilter::ZipPiece& p = filter.zip_pieces[slot];
                if (p.size == 0 || text.substr(p.at, p.size) == piece) break;
            }
            filter.zip_pieces[slot] = {static_cast<uint8_t>(at), static_cast<uint8_t>(n)};
        }
    }
}

// True when the ZIP occurs in the joined lines, as find() would find it.
bool ZipListed(const SearchFilter& filter, std::string_view zip) {
    const std::string_view text(filter.zip_check_str, filter.zip_check_size);
    if (zip.size() > SearchFilter::kLongestZip) return text.find(zip) != std::string_view::npos;
    if (zip.empty()) return true;
    for (std::size_t slot = ZipSlot(zip);; slot = (slot + 1) % SearchFilter::kZipSlots) {
        const SearchFilter::ZipPiece& p = filter.zip_pieces[slot];
        if (p.size == 0) return false;
        if (text.substr(p.at, p.size) == zip) return true;
    }
}

bool ZipDisqualified(const SearchFilter& filter, std::string_view zip) {
    switch (filter.zip_flag) {
    case kZipInclude: return zip.empty() || !ZipListed(filter, zip);
    case kZipExclude: return !zip.empty() && ZipListed(filter, zip);
    default: return false;
    }
}

} // namespace

void PrepareSearchFilter(const DEFS& d, SearchFilter& filter) {
    filter.name_count = 0;
    filter.name_single.reset();
    filter.name_starts.reset();
    for (const auto& entry : d.DisqualifyName) {
        const std::string_view name = slot_text(entry);
        if (name.empty()) continue;
        filter.names[filter.name_count++] = name;
        const auto first = static_cast<uint8_t>(name[0]);
        if (name.size() == 1)
            filter.name_single.set(first);
        else
            filter.name_starts.set(first << 8 | static_cast<uint8_t>(name[1]));
    }
    // The ZIP lines of the active category, each followed by one blank. The
    // lines cannot change during a run, so they are joined once.
    filter.zip_flag = d.ZIPFlag.get();
    filter.zip_check_size = 0;
    if (filter.zip_flag != kZipInclude && filter.zip_flag != kZipExclude) return;
    for (const auto& line : filter.zip_flag == kZipInclude ? d.ZIPInclude : d.ZIPExclude) {
        const std::string_view s = slot_text(line);
        std::memcpy(filter.zip_check_str + filter.zip_check_size, s.data(), s.size());
        filter.zip_check_size += s.size();
        filter.zip_check_str[filter.zip_check_size++] = ' ';
    }
    IndexZipPieces(filter);
}

bool RecordPasses(const SearchFilter& filter, const TUserRec& u) {
    return !NameDisqualified(filter, field_text(u.UserName)) &&
           !ZipDisqualified(filter, field_text(u.Zip));
}
