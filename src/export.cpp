// The export of user records for today's tools. Records come through the
// program's own reader and, with --search, its own filter; code page 437
// becomes UTF-8 through the display's code-page table. The output is built in
// a large buffer and handed to the tool output service in big pieces, so that
// the run streams: memory stays the same whatever the size of the file, except
// that a sorted run holds one small key per record.
#include "export.h"
#include "document.h"
#include "unique.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using namespace print_field;

constexpr std::array<std::string_view, kPrintableFields> kFieldNames = {
    "company",    "title",    "name",          "address1",  "address2",
    "city",       "state",    "zip",           "country",   "phone",
    "data_phone", "fax",      "alias",         "from",      "security_level",
    "status",     "password", "computer_type", "secondary", "comments",
};

constexpr const char* kCapturedFileName = "CAPTURED.DAT";

// Records per read: large reads keep the system calls few.
constexpr unsigned kReadRecords = 256;
// Formatting threads at most: beyond this many the writer is the limit.
constexpr unsigned kMaxFormatters = 12;
// The output is handed on whenever this much has gathered.
constexpr std::size_t kOutputFlush = 1 << 20;
// More than the longest text one record can give in any format: 20 fields of
// at most 158 characters, each character at most 6 bytes (a JSON escape),
// the vCard folds and the property names.
constexpr std::size_t kMaxRecordText = 32 * 1024;

// --- characters ----------------------------------------------------------------

struct Utf8Char {
    uint8_t size;
    char bytes[3];
};

// Bytes below 0x80 are ASCII and stay themselves, control bytes included;
// 0x80 to 0xFF are the characters of code page 437 (all in the BMP).
std::array<Utf8Char, 256> BuildUtf8Table() {
    std::array<Utf8Char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const char32_t u =
            c < 0x80 ? static_cast<char32_t>(c) : Cp437ToUnicode(static_cast<uint8_t>(c));
        Utf8Char& e = t[c];
        if (u < 0x80) {
            e = {1, {static_cast<char>(u), 0, 0}};
        } else if (u < 0x800) {
            e = {2, {static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F)), 0}};
        } else {
            e = {3,
                 {static_cast<char>(0xE0 | (u >> 12)), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                  static_cast<char>(0x80 | (u & 0x3F))}};
        }
    }
    return t;
}
const std::array<Utf8Char, 256> kUtf8 = BuildUtf8Table();

// Writes one byte of a value in the output's encoding.
inline void PutChar(char*& p, unsigned char c, ExportEncoding encoding) {
    if (c < 0x80 || encoding == ExportEncoding::Cp437) {
        *p++ = static_cast<char>(c);
        return;
    }
    const Utf8Char& e = kUtf8[c];
    std::memcpy(p, e.bytes, 3);
    p += e.size;
}

// The bytes each format has to treat apart; a value without any of them (most
// values) is copied as it is. Bytes from 0x80 on count when they are decoded.
struct SpecialBytes {
    std::array<bool, 256> is{};
    constexpr SpecialBytes(std::string_view chars, bool controls) {
        for (const char c : chars)
            is[static_cast<unsigned char>(c)] = true;
        for (int c = 0; controls && c < 0x20; ++c)
            is[c] = true;
    }
};
constexpr SpecialBytes kCsvSpecial(",\"\r\n", false);
constexpr SpecialBytes kTsvSpecial("\t\r\n", false);
constexpr SpecialBytes kJsonSpecial("\"\\", true);

// Eight bytes at a time, whether every byte of a value of eight bytes or more
// is plain text that no format treats apart: from space to '~', but not ','
// '"' or '\\'. The last word ends with the value and may overlap the one
// before it.
inline bool AllPlain(std::string_view v) {
    constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const auto odd = [&](const char* at) {
        uint64_t x;
        std::memcpy(&x, at, 8);
        return (x & kHighs) | ((x - kOnes * 0x20) & ~x & kHighs) | has_zero(x ^ (kOnes * 0x7F)) |
               has_zero(x ^ (kOnes * ',')) | has_zero(x ^ (kOnes * '"')) |
               has_zero(x ^ (kOnes * '\\'));
    };
    uint64_t found = odd(v.data() + v.size() - 8);
    for (std::size_t at = 0; at + 8 < v.size(); at += 8)
        found |= odd(v.data() + at);
    return found == 0;
}

// True when the value holds a byte of `special` (or, decoding, one from 0x80).
inline bool NeedsCare(std::string_view v, const SpecialBytes& special, ExportEncoding encoding) {
    if (v.size() >= 8 && AllPlain(v)) return false;
    const bool decode = encoding == ExportEncoding::Utf8;
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (special.is[c] || (decode && c >= 0x80)) return true;
    }
    return false;
}

inline void PutText(char*& p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
}

// --- field values --------------------------------------------------------------

// Room for the longest joined entries: five comments of 30 characters.
constexpr std::size_t kScratchSize = 5 * 30 + 4 * 2 + 16;

// The non-empty entries joined with "; ".
template <std::size_t N, std::size_t M>
std::string_view JoinEntries(const PStr<N> (&entries)[M], char* scratch) {
    char* p = scratch;
    for (const auto& entry : entries) {
        const std::string_view text = shown_text(entry);
        if (text.empty()) continue;
        if (p != scratch) PutText(p, "; ");
        PutText(p, text);
    }
    return std::string_view(scratch, static_cast<std::size_t>(p - scratch));
}
static_assert(5 * (sizeof(PStr<31>) - 1) + 4 * 2 <= kScratchSize);

// The value of a field in the record's own bytes (code page 437).
std::string_view FieldValue(const TUserRec& u, int index, char* scratch) {
    switch (index) {
    case kStatus: {
        const auto result = std::to_chars(scratch, scratch + kScratchSize, u.Status.get());
        return std::string_view(scratch, static_cast<std::size_t>(result.ptr - scratch));
    }
    case kSecondary: return JoinEntries(u.Secondary, scratch);
    case kComment: return JoinEntries(u.Comment, scratch);
    default: return PrintFieldText(u, index);
    }
}

// --- CSV, TSV, JSON Lines -------------------------------------------------------

// RFC 4180: quoted when it holds a comma, a double quote, CR or LF; quotes doubled.
void PutCsvValue(char*& p, std::string_view v, ExportEncoding encoding) {
    if (!NeedsCare(v, kCsvSpecial, encoding)) return PutText(p, v);
    bool quote = false;
    for (const char ch : v)
        quote = quote || (kCsvSpecial.is[static_cast<unsigned char>(ch)]);
    if (quote) *p++ = '"';
    for (const char ch : v) {
        if (ch == '"') *p++ = '"';
        PutChar(p, static_cast<unsigned char>(ch), encoding);
    }
    if (quote) *p++ = '"';
}

// A tab, CR or LF would end the value or the row: each becomes a space.
void PutTsvValue(char*& p, std::string_view v, ExportEncoding encoding) {
    if (!NeedsCare(v, kTsvSpecial, encoding)) return PutText(p, v);
    for (const char ch : v) {
        const bool separator = ch == '\t' || ch == '\r' || ch == '\n';
        PutChar(p, separator ? ' ' : static_cast<unsigned char>(ch), encoding);
    }
}

// A JSON string (RFC 8259): quote, backslash and the control characters
// escaped.
void PutJsonString(char*& p, std::string_view v, ExportEncoding encoding) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    if (!NeedsCare(v, kJsonSpecial, encoding)) {
        PutText(p, v);
        *p++ = '"';
        return;
    }
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': PutText(p, "\\\""); break;
        case '\\': PutText(p, "\\\\"); break;
        case '\b': PutText(p, "\\b"); break;
        case '\f': PutText(p, "\\f"); break;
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

// --- vCard ---------------------------------------------------------------------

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
    // A CR LF pair, a CR or an LF is one newline; other control characters,
    // which the format does not allow, become spaces.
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
            } else if (c < 0x20 && c != '\t') {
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

std::string_view TrimSpaces(std::string_view s) {
    const std::size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The last word of a name, and what stands before it.
void SplitName(std::string_view name, std::string_view& given, std::string_view& family) {
    name = TrimSpaces(name);
    const std::size_t cut = name.find_last_of(' ');
    if (cut == std::string_view::npos) {
        given = {};
        family = name;
    } else {
        given = TrimSpaces(name.substr(0, cut));
        family = name.substr(cut + 1);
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
        std::string_view given, family;
        SplitName(name, given, family);
        line.Start("N");
        line.Value(family, true);
        line.Raw(";");
        line.Value(given, true);
        line.Raw(";;;");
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

// Writes one record at p, which has room for kMaxRecordText bytes.
char* PutRecord(char* p, const ExportLayout& layout, const TUserRec& u) {
    char scratch[kScratchSize];
    const ExportEncoding enc = layout.encoding;
    switch (layout.format) {
    case ExportFormat::Csv:
    case ExportFormat::Tsv: {
        const bool csv = layout.format == ExportFormat::Csv;
        bool first = true;
        for (const int index : layout.fields) {
            if (!first) *p++ = csv ? ',' : '\t';
            first = false;
            const std::string_view v = FieldValue(u, index, scratch);
            if (csv)
                PutCsvValue(p, v, enc);
            else
                PutTsvValue(p, v, enc);
        }
        PutText(p, csv ? "\r\n" : "\n");
        break;
    }
    case ExportFormat::JsonLines: {
        *p++ = '{';
        bool first = true;
        for (const int index : layout.fields) {
            if (!first) *p++ = ',';
            first = false;
            *p++ = '"';
            PutText(p, kFieldNames[index]);
            PutText(p, "\":");
            PutJsonString(p, FieldValue(u, index, scratch), enc);
        }
        PutText(p, "}\n");
        break;
    }
    case ExportFormat::VCard: PutVCard(p, layout, u); break;
    default: break; // the whole documents are written by their own files
    }
    return p;
}

// --- sorting -------------------------------------------------------------------

// A key whose byte order is the wanted order, and the record it stands for.
struct SortKey {
    std::array<uint8_t, 52> bytes;
    uint32_t record;
};
static_assert(sizeof(SortKey) == 56);

uint8_t FoldCase(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// Copies text into key[at..at+size), case folded, padded with zero bytes so
// that a shorter text sorts before a longer one that starts with it.
void PutKeyText(SortKey& key, std::size_t at, std::size_t size, std::string_view text) {
    for (std::size_t i = 0; i < size; ++i)
        key.bytes[at + i] = i < text.size() ? FoldCase(static_cast<uint8_t>(text[i])) : 0;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Bulk-mail order: ZIPs that begin with five digits first, by those digits,
// then by the ZIP+4 digits (none before any), then by name; then the other
// ZIPs by their text; then the empty ones; the name last throughout.
SortKey ZipKey(const TUserRec& u, uint32_t record) {
    SortKey key{};
    key.record = record;
    const std::string_view zip = TrimSpaces(shown_text(u.Zip));
    const std::string_view name = TrimSpaces(shown_text(u.UserName));
    const bool five = zip.size() >= 5 && std::all_of(zip.begin(), zip.begin() + 5, IsDigit);
    if (five) {
        key.bytes[0] = 0;
        PutKeyText(key, 1, 5, zip.substr(0, 5));
        std::string_view rest = zip.substr(5);
        if (!rest.empty() && (rest[0] == '-' || rest[0] == ' ')) rest.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < rest.size() && digits < 4 && IsDigit(rest[digits]))
            ++digits;
        PutKeyText(key, 6, 4, rest.substr(0, digits));
    } else {
        key.bytes[0] = zip.empty() ? 2 : 1;
        PutKeyText(key, 1, 10, zip);
    }
    PutKeyText(key, 11, 25, name);
    return key;
}

// By the last word of the name, then the whole name, ignoring letter case.
SortKey NameKey(const TUserRec& u, uint32_t record) {
    SortKey key{};
    key.record = record;
    std::string_view given, family;
    const std::string_view name = TrimSpaces(shown_text(u.UserName));
    SplitName(name, given, family);
    PutKeyText(key, 0, 25, family);
    PutKeyText(key, 25, 25, name);
    return key;
}

// --- the run -------------------------------------------------------------------

std::string Reason(int error) {
    return std::strerror(error);
}

// The output of a run, gathered and handed on in large pieces.
class Output {
  public:
    Output() : buffer_(new char[kOutputFlush + kMaxRecordText]) {}
    ~Output() {
        if (handle_ >= 0) out_abandon(handle_);
    }
    bool Open(const std::string& path) {
        handle_ = out_open(path.empty() ? nullptr : path.c_str());
        return handle_ >= 0;
    }
    // Room for one record's text.
    char* Cursor() { return buffer_.get() + used_; }
    bool Advance(char* end) {
        used_ = static_cast<std::size_t>(end - buffer_.get());
        return used_ < kOutputFlush || Flush();
    }
    bool Append(std::string_view text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const std::size_t n = std::min(text.size() - done, kMaxRecordText);
            std::memcpy(Cursor(), text.data() + done, n);
            if (!Advance(Cursor() + n)) return false;
            done += n;
        }
        return true;
    }
    bool Commit() {
        if (!Flush()) return false;
        const int handle = handle_;
        handle_ = -1;
        return out_commit(handle) == 0;
    }

  private:
    bool Flush() {
        if (used_ > 0 && out_write(handle_, buffer_.get(), used_) != 0) return false;
        used_ = 0;
        return true;
    }
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    int handle_ = -1;
};

struct RecordBuffer {
    explicit RecordBuffer(unsigned records)
        : chunk(static_cast<TUserRec*>(mem_zalloc(records * sizeof(TUserRec)))) {}
    ~RecordBuffer() { mem_release(chunk); }
    TUserRec* chunk;
};

// The export on the machine's cores: each formatter takes the number of the
// next block of records, reads that block into a buffer of its own (with a
// positioned read, so that the formatters read side by side and the block is
// still in its cache when it formats it), then formats it; the calling thread
// gathers the finished texts in file order and writes them in large pieces.
// A block that comes back short met the end of the file and is the last, so
// the output is always whole records from the start of the file. The blocks'
// buffers are allocated once and go round, so memory stays the same for
// every size of file.
struct Block {
    Block() : records(kReadRecords) {}
    enum class State { Free, Taken, Ready };
    RecordBuffer records;
    int count = 0;
    std::vector<char> text;
    std::size_t used = 0;
    State state = State::Free;
    std::condition_variable turn; // a formatter waits for the buffer
};

void FormatBlock(Block& b, const ExportLayout& layout, const SearchFilter* filter) {
    b.used = 0;
    for (int i = 0; i < b.count; ++i) {
        const TUserRec& u = b.records.chunk[i];
        if (filter != nullptr && !RecordPasses(*filter, u)) continue;
        if (b.text.size() < b.used + kMaxRecordText)
            b.text.resize(std::max(2 * b.text.size(), b.used + kMaxRecordText));
        b.used =
            static_cast<std::size_t>(PutRecord(b.text.data() + b.used, layout, u) - b.text.data());
    }
}

enum class StreamResult { Done, NoMemory, ReadFailed, WriteFailed };

class Pipeline {
  public:
    Pipeline(int fd, const ExportLayout& layout, const SearchFilter* filter)
        : fd_(fd), layout_(layout), filter_(filter) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        formatters_ = std::min(cores > 1 ? cores - 1 : 1u, kMaxFormatters);
        ring_.resize(2 * formatters_ + 2);
        for (auto& b : ring_)
            b = std::make_unique<Block>();
    }

    // Reads, formats and writes the whole file; errno tells why it failed.
    StreamResult Run(Output& out) {
        for (const auto& b : ring_)
            if (b->records.chunk == nullptr) return StreamResult::NoMemory;
        std::vector<std::thread> threads;
        try {
            for (unsigned i = 0; i < formatters_; ++i)
                threads.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // No more threads to be had (a process limit): fewer do the work.
        }
        if (threads.empty()) return RunAlone(out);

        StreamResult result = StreamResult::Done;
        for (std::size_t next = 0;; ++next) {
            Block& b = *ring_[next % ring_.size()];
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&] { return b.state == Block::State::Ready || next == end_; });
            if (next == end_) break;
            lock.unlock();
            const bool written = out.Append(std::string_view(b.text.data(), b.used));
            const int why = errno;
            lock.lock();
            b.state = Block::State::Free;
            written_ = next + 1;
            b.turn.notify_one(); // the formatter of the block that takes this buffer next
            if (!written) {
                result = StreamResult::WriteFailed;
                write_errno_ = why;
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        for (const auto& block : ring_)
            block->turn.notify_all();
        for (std::thread& t : threads)
            t.join();
        if (result == StreamResult::WriteFailed) {
            errno = write_errno_;
        } else if (read_errno_ != 0 && failed_block_ == end_) {
            errno = read_errno_;
            result = StreamResult::ReadFailed;
        }
        return result;
    }

  private:
    // The same work in this thread alone, one block after the other.
    StreamResult RunAlone(Output& out) {
        Block& b = *ring_.front();
        for (uint32_t first = 0;; first += kReadRecords) {
            b.count = ReadUserRecordsAt(fd_, b.records.chunk, kReadRecords, first);
            if (b.count < 0) return StreamResult::ReadFailed;
            if (b.count == 0) return StreamResult::Done;
            FormatBlock(b, layout_, filter_);
            if (!out.Append(std::string_view(b.text.data(), b.used)))
                return StreamResult::WriteFailed;
            if (b.count < static_cast<int>(kReadRecords)) return StreamResult::Done;
        }
    }

    void Work() {
        for (;;) {
            std::size_t seq;
            Block* b = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (stop_ || end_ != SIZE_MAX) return;
                seq = next_read_++;
                b = ring_[seq % ring_.size()].get();
                // The buffer is this block's once the writer is done with the
                // block that had it before (several may be waiting for it).
                b->turn.wait(lock, [&] { return stop_ || seq < written_ + ring_.size(); });
                if (stop_) return;
                b->state = Block::State::Taken;
            }
            const int records = ReadUserRecordsAt(fd_, b->records.chunk, kReadRecords,
                                                  static_cast<uint32_t>(seq * kReadRecords));
            if (records > 0) {
                b->count = records;
                FormatBlock(*b, layout_, filter_);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (records < 0 && seq < end_) {
                read_errno_ = errno;
                failed_block_ = seq;
            }
            if (records <= 0) {
                b->state = Block::State::Free;
                end_ = std::min(end_, seq);
            } else {
                b->state = Block::State::Ready;
                if (records < static_cast<int>(kReadRecords)) end_ = std::min(end_, seq + 1);
            }
            ready_.notify_one(); // only the writer waits for a block to be ready or the end
        }
    }

    const int fd_;
    const ExportLayout& layout_;
    const SearchFilter* filter_;
    unsigned formatters_ = 1;
    std::vector<std::unique_ptr<Block>> ring_;
    std::size_t next_read_ = 0;     // the next block to be read
    std::size_t written_ = 0;       // the blocks written
    std::mutex mutex_;              // the blocks' states and what follows
    std::condition_variable ready_; // the writer waits
    std::size_t end_ = SIZE_MAX;    // the number of blocks, once the end was met
    bool stop_ = false;
    int read_errno_ = 0;
    std::size_t failed_block_ = SIZE_MAX; // the block whose read failed
    int write_errno_ = 0;
};

struct OpenFile {
    ~OpenFile() {
        if (fd >= 0) dos_close(fd);
    }
    int fd = -1;
};

struct LiveSettings {
    ~LiveSettings() {
        mem_release(definitions);
        definitions = nullptr;
    }
};

// The settings as the program would start with them, without creating or
// changing the file: the stored record, or the defaults when there is none
// or it cannot be read.
int LoadSettings(std::string& error) {
    if (LoadDefinitions() == kStatusOk) return kStatusOk;
    const int why = errno;
    definitions = static_cast<DEFS*>(mem_zalloc(sizeof(DEFS)));
    if (definitions == nullptr) {
        error = "out of memory";
        return kStatusNoMemory;
    }
    FillDefaultDefinitions(definitions);
    if (why != ENOENT)
        std::fprintf(stderr, "kembrilo-export: %s: %s; using the default settings\n", DefFile,
                     Reason(why).c_str());
    return kStatusOk;
}

} // namespace

std::string_view ExportFieldName(int index) {
    return kFieldNames[index];
}

bool ParseExportFields(std::string_view list, std::vector<int>& fields, std::string& bad) {
    fields.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string_view name = list.substr(start, end - start);
        const auto found = std::find(kFieldNames.begin(), kFieldNames.end(), name);
        if (found == kFieldNames.end()) {
            bad = name;
            return false;
        }
        fields.push_back(static_cast<int>(found - kFieldNames.begin()));
        if (end == list.size()) return true;
        start = end + 1;
    }
}

std::vector<int> DefaultExportFields(const DEFS& d) {
    std::vector<int> fields;
    for (int index = 0; index < kPrintableFields; ++index)
        if (index != kPassword && d.PrintFlags[index].get() == kFlagYes) fields.push_back(index);
    return fields;
}

namespace {

// Sets `value` to the choice named `text`; false when none is.
template <typename T, std::size_t N>
bool Choose(std::string_view text, const std::pair<std::string_view, T> (&choices)[N], T& value) {
    for (const auto& [name, choice] : choices)
        if (text == name) {
            value = choice;
            return true;
        }
    return false;
}

} // namespace

bool ParseExportFormat(std::string_view text, ExportFormat& format) {
    constexpr std::pair<std::string_view, ExportFormat> kFormats[] = {
        {"csv", ExportFormat::Csv},
        {"tsv", ExportFormat::Tsv},
        {"vcard", ExportFormat::VCard},
        {"jsonl", ExportFormat::JsonLines},
        {"xlsx", ExportFormat::Xlsx},
        {"labels", ExportFormat::Labels},
        {"envelopes", ExportFormat::Envelopes},
    };
    return Choose(text, kFormats, format);
}

bool ParseExportUnique(std::string_view text, ExportUnique& unique) {
    constexpr std::pair<std::string_view, ExportUnique> kUniques[] = {
        {"address", ExportUnique::Address}, {"person", ExportUnique::Person}};
    return Choose(text, kUniques, unique);
}

bool ParseExportSort(std::string_view text, ExportSort& sort) {
    constexpr std::pair<std::string_view, ExportSort> kSorts[] = {
        {"none", ExportSort::None}, {"zip", ExportSort::Zip}, {"name", ExportSort::Name}};
    return Choose(text, kSorts, sort);
}

bool ParseExportEncoding(std::string_view text, ExportEncoding& encoding) {
    constexpr std::pair<std::string_view, ExportEncoding> kEncodings[] = {
        {"utf-8", ExportEncoding::Utf8},  {"utf8", ExportEncoding::Utf8},
        {"UTF-8", ExportEncoding::Utf8},  {"cp437", ExportEncoding::Cp437},
        {"CP437", ExportEncoding::Cp437},
    };
    return Choose(text, kEncodings, encoding);
}

void AppendExportHeader(const ExportLayout& layout, std::string& out) {
    if (layout.format != ExportFormat::Csv && layout.format != ExportFormat::Tsv) return;
    const bool csv = layout.format == ExportFormat::Csv;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        if (i > 0) out += csv ? ',' : '\t';
        out += kFieldNames[layout.fields[i]];
    }
    out += csv ? "\r\n" : "\n";
}

void AppendExportRecord(const ExportLayout& layout, const TUserRec& u, std::string& out) {
    char text[kMaxRecordText];
    const char* end = PutRecord(text, layout, u);
    out.append(text, static_cast<std::size_t>(end - text));
}

void AppendExportValue(const TUserRec& u, int index, ExportEncoding encoding, std::string& out) {
    char scratch[kScratchSize];
    const std::string_view v = FieldValue(u, index, scratch);
    char text[4 * kScratchSize];
    char* p = text;
    for (const char ch : v)
        PutChar(p, static_cast<unsigned char>(ch), encoding);
    out.append(text, static_cast<std::size_t>(p - text));
}

namespace {

std::unique_ptr<DocumentFormat> MakeDocument(const ExportOptions& o, const DocumentOptions& d,
                                             Output& out) {
    DocumentWrite write = [&out](std::string_view bytes) { return out.Append(bytes); };
    switch (o.layout.format) {
    case ExportFormat::Xlsx: return MakeXlsxDocument(d, std::move(write));
    case ExportFormat::Labels: return MakeLabelDocument(d, std::move(write));
    case ExportFormat::Envelopes: return MakeEnvelopeDocument(d, std::move(write));
    default: return nullptr;
    }
}

} // namespace

int RunExport(ExportOptions o, std::string& error) {
    // The home directory, with its separator, as the program keeps it.
    std::string home = o.home;
    if (!home.empty() && home.back() != '/' && home.back() != '\\') home += '/';
    if (home.size() + std::strlen("KEMBRILO.DEF") >= kPathSize ||
        !BuildPath(HomeDirectory, home, "")) {
        error = o.home + ": " + Reason(ENAMETOOLONG);
        return kStatusOpen;
    }
    LiveSettings settings_owner;
    if (const int status = LoadSettings(error); status != kStatusOk) return status;

    ExportLayout& layout = o.layout;
    const bool document = IsDocumentFormat(layout.format);
    const bool pages = document && layout.format != ExportFormat::Xlsx;
    if (!o.fields_given && !pages) {
        layout.fields = DefaultExportFields(*definitions);
        if (layout.fields.empty()) {
            error = "the settings select no fields; name them with --fields";
            return kStatusUsage;
        }
    }

    // The input: the user file through the saved filter, a named file, or the
    // captured records.
    char path[kPathSize];
    std::string input_name;
    OpenFile input;
    if (o.search) {
        input.fd = OpenUserFile(*definitions, path);
        input_name = path[0] != '\0' ? path : "ALLUSERS.DAT";
    } else if (!o.input.empty()) {
        input_name = o.input;
        input.fd = dos_sopen(o.input.c_str(), kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
    } else {
        BuildPath(path, HomeDirectory, kCapturedFileName);
        input_name = path;
        input.fd = dos_sopen(path, kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
    }
    if (input.fd < 0) {
        error = "cannot open " + input_name + ": " + Reason(errno);
        if (errno == ENOENT && o.search)
            error += " (the directory set on the Configuration screen)";
        if (errno == ENOENT && !o.search && o.input.empty())
            error += " (run a search first, or use --search)";
        return kStatusOpen;
    }
    SearchFilter filter;
    PrepareSearchFilter(*definitions, filter);

    RecordBuffer buffer(kReadRecords);
    if (buffer.chunk == nullptr) {
        error = "out of memory";
        return kStatusNoMemory;
    }
    Output out;
    const std::string output_name = o.output.empty() ? "standard output" : o.output;
    auto write_failed = [&]() {
        error = "cannot write " + output_name + ": " + Reason(errno);
        return kStatusWrite;
    };
    auto read_failed = [&]() {
        error = "cannot read " + input_name + ": " + Reason(errno);
        return kStatusRead;
    };
    // The output never takes the place of the records it is made from, nor of
    // the settings.
    if (!o.output.empty()) {
        OpenFile settings;
        settings.fd = dos_sopen(DefFile, kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
        const bool on_input = out_is_open_file(o.output.c_str(), input.fd);
        if (on_input || (settings.fd >= 0 && out_is_open_file(o.output.c_str(), settings.fd))) {
            error = "--output " + o.output + " would replace " +
                    (on_input ? input_name : std::string(DefFile));
            return kStatusUsage;
        }
    }
    if (!out.Open(o.output)) return write_failed();

    std::string header;
    AppendExportHeader(layout, header);
    if (!out.Append(header)) return write_failed();

    // A whole document, and the records left out as seen before, take the
    // records one after the other in the run's order.
    DocumentOptions document_options;
    std::unique_ptr<DocumentFormat> doc;
    if (document) {
        document_options.layout = layout;
        document_options.sheet_name = input_name;
        document_options.pages = o.pages;
        for (std::size_t i = 0; i < document_options.return_address.size(); ++i)
            document_options.return_address[i] =
                slot_text(definitions->ReturnAddress[i])
                    .substr(0, sizeof definitions->ReturnAddress[i] - 1);
        doc = MakeDocument(o, document_options, out);
        if (doc == nullptr) {
            error = "no such label sheet or envelope";
            return kStatusUsage;
        }
        if (const int status = doc->Begin(error); status != kStatusOk) return status;
    }
    UniqueFilter unique(o.unique);
    int doc_status = kStatusOk;
    // Writes one record; false when that failed.
    auto emit = [&](const TUserRec& u) {
        if (!unique.FirstSeen(u)) return true;
        if (doc != nullptr) {
            doc_status = doc->Record(u, error);
            return doc_status == kStatusOk;
        }
        return out.Advance(PutRecord(out.Cursor(), layout, u));
    };
    auto emit_failed = [&]() { return doc != nullptr ? doc_status : write_failed(); };

    if (o.sort == ExportSort::None && (document || o.unique != ExportUnique::None)) {
        UserRecordReader reader{input.fd, buffer.chunk, kReadRecords};
        for (;;) {
            const int records = ReadUserRecords(reader);
            if (records < 0) return read_failed();
            if (records == 0) break;
            for (int i = 0; i < records; ++i) {
                const TUserRec& u = buffer.chunk[i];
                if (o.search && !RecordPasses(filter, u)) continue;
                if (!emit(u)) return emit_failed();
            }
        }
    } else if (o.sort == ExportSort::None) {
        Pipeline pipeline(input.fd, layout, o.search ? &filter : nullptr);
        switch (pipeline.Run(out)) {
        case StreamResult::Done: break;
        case StreamResult::NoMemory: error = "out of memory"; return kStatusNoMemory;
        case StreamResult::ReadFailed: return read_failed();
        case StreamResult::WriteFailed: return write_failed();
        }
    }

    // A sorted run: a key per record first, then the records in key order.
    UserRecordReader reader{input.fd, buffer.chunk, kReadRecords};
    std::vector<SortKey> keys;
    if (o.sort != ExportSort::None) {
        // Room for every record the file holds now, so that the keys are not
        // copied while they grow.
        const long size = dos_lseek(input.fd, 0, kSeekEnd);
        if (size < 0 || dos_lseek(input.fd, 0, kSeekSet) != 0) return read_failed();
        keys.reserve(static_cast<std::size_t>(size) / sizeof(TUserRec));
    }
    uint32_t record_number = 0;
    for (; o.sort != ExportSort::None;) {
        const int records = ReadUserRecords(reader);
        if (records < 0) return read_failed();
        if (records == 0) break;
        for (int i = 0; i < records; ++i, ++record_number) {
            const TUserRec& u = buffer.chunk[i];
            if (o.search && !RecordPasses(filter, u)) continue;
            keys.push_back(o.sort == ExportSort::Zip ? ZipKey(u, record_number)
                                                     : NameKey(u, record_number));
        }
    }

    if (o.sort != ExportSort::None) {
        // Equal keys keep the file's order through the record number, so the
        // sort needs no buffer of its own.
        std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
            return a.bytes != b.bytes ? a.bytes < b.bytes : a.record < b.record;
        });
        // The records again, one by one in the sorted order.
        TUserRec u;
        for (const SortKey& key : keys) {
            const long offset = static_cast<long>(key.record) * static_cast<long>(sizeof(TUserRec));
            if (dos_lseek(input.fd, offset, kSeekSet) != offset) return read_failed();
            const int got = dos_read(input.fd, &u, sizeof u);
            if (got < 0) return read_failed();
            if (got != static_cast<int>(sizeof u)) {
                error = "cannot read " + input_name + ": the file became shorter while it was read";
                return kStatusRead;
            }
            if (!emit(u)) return emit_failed();
        }
    }
    if (doc != nullptr) {
        if (const int status = doc->End(error); status != kStatusOk) return status;
        if (doc->left_out > 0)
            std::fprintf(stderr,
                         "kembrilo-export: %ld records without a complete address left out "
                         "(--include-incomplete prints them)\n",
                         doc->left_out);
    }
    if (o.unique != ExportUnique::None)
        std::fprintf(stderr, "kembrilo-export: %ld records left out by --unique %s\n",
                     unique.left_out(), o.unique == ExportUnique::Address ? "address" : "person");
    if (!out.Commit()) return write_failed();
    return kStatusOk;
}
