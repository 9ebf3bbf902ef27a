// The records both programs read, as byte images: the 733-byte user record of
// ALLUSERS.DAT and CAPTURED.DAT, the 1141-byte settings record of
// KEMBRILO.DEF, their fields' texts, and the reader of a file of user records.
#pragma once

#include "pc.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// === Little-endian fields of the byte-image records ===
// Every member of the records below is a byte or an array of bytes, so the
// records have alignment 1, no padding and the same layout on every host.
struct le16 {
    uint8_t lo, hi;
    constexpr uint16_t get() const { return static_cast<uint16_t>(lo | hi << 8); }
    constexpr void set(uint16_t v) {
        lo = static_cast<uint8_t>(v & 0xFF);
        hi = static_cast<uint8_t>(v >> 8);
    }
};

struct le32 {
    uint8_t b[4];
    constexpr int32_t get() const {
        return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                    static_cast<uint32_t>(b[2]) << 16 |
                                    static_cast<uint32_t>(b[3]) << 24);
    }
    constexpr void set(int32_t v) {
        const auto u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<uint8_t>(u >> (8 * i));
    }
};

// A length-prefixed text field of N bytes: a length byte, then up to N - 1
// characters.
template <std::size_t N> struct PStr {
    uint8_t len;
    uint8_t text[N - 1];
};

// The value of a text field, taken by its length byte; a length beyond the
// field's capacity counts as the capacity. Never reads outside the field and
// never writes into it.
template <std::size_t N> constexpr std::string_view field_text(const PStr<N>& f) {
    const std::size_t n = f.len < N - 1 ? f.len : N - 1;
    return std::string_view(reinterpret_cast<const char*>(f.text), n);
}

// The text of a NUL-terminated string slot; a slot whose NUL is missing
// (a damaged file) ends at the slot's last byte.
template <std::size_t N> constexpr std::string_view slot_text(const char (&slot)[N]) {
    std::size_t n = 0;
    while (n < N && slot[n] != '\0')
        ++n;
    return std::string_view(slot, n);
}

// === Scans of record bytes ===
// A bit for each of the N (8 or 16) bytes at p that is c, the first byte's
// lowest: one compare of them all where the processor has one.
template <std::size_t N> uint32_t bytes_equal(const uint8_t* p, uint8_t c) {
    static_assert(N == 8 || N == 16);
#if defined(__SSE2__)
    const __m128i bytes = N == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                                  : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const auto bits = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(c)))));
    return N == 16 ? bits : bits & 0xFFu;
#else
    uint32_t bits = 0;
    for (std::size_t i = 0; i < N; ++i)
        bits |= static_cast<uint32_t>(p[i] == c) << i;
    return bits;
#endif
}

// How many of the first `length` (at most C) bytes of `text` come before a
// NUL. Reads the C bytes at text, in two overlapping pieces whatever the
// length, so that no branch depends on the text.
template <std::size_t C> std::size_t nul_cut(const uint8_t* text, std::size_t length) {
    static_assert(C >= 8 && C <= 32);
    constexpr std::size_t kPiece = C <= 16 ? 8 : 16;
    // A bit per NUL and one at the length: the lowest is where the text ends.
    const uint64_t stops = uint64_t{1} << length | bytes_equal<kPiece>(text, 0) |
                           uint64_t{bytes_equal<kPiece>(text + C - kPiece, 0)} << (C - kPiece);
    return static_cast<std::size_t>(std::countr_zero(stops));
}

// A text field's value as the listing shows it: taken by its length byte,
// and ending at a NUL byte inside it, as a terminated copy would.
template <std::size_t N> constexpr std::string_view shown_text(const PStr<N>& f) {
    const std::string_view text = field_text(f);
    if constexpr (N - 1 < 8) {
        return text.substr(0, text.find('\0'));
    } else {
        if (std::is_constant_evaluated()) return text.substr(0, text.find('\0'));
        return text.substr(0, nul_cut<N - 1>(f.text, text.size()));
    }
}

// === The settings record, 1141 bytes ===
struct DEFS {
    char WildcatMainDirectory[64];
    char AllusersDatPath[64];
    char DisqualifyName[10][25];
    le16 ZIPFlag; // signed: 0 disabled, 1 include only, 2 exclude only
    char ZIPInclude[4][55];
    char ZIPExclude[4][55];
    le16 PrintFlags[30];
    le16 PrintFunctions[16];
    char PrintFileName[13];
    le16 PrinterAddress;
    uint8_t ReservedBlock[54];
    char ReturnAddress[5][32];
};
static_assert(sizeof(DEFS) == 1141 && alignof(DEFS) == 1);
static_assert(std::is_trivially_copyable_v<DEFS>);
static_assert(offsetof(DEFS, AllusersDatPath) == 64);
static_assert(offsetof(DEFS, DisqualifyName) == 128);
static_assert(offsetof(DEFS, ZIPFlag) == 378);
static_assert(offsetof(DEFS, ZIPInclude) == 380);
static_assert(offsetof(DEFS, ZIPExclude) == 600);
static_assert(offsetof(DEFS, PrintFlags) == 820);
static_assert(offsetof(DEFS, PrintFunctions) == 880);
static_assert(offsetof(DEFS, PrintFileName) == 912);
static_assert(offsetof(DEFS, PrinterAddress) == 925);
static_assert(offsetof(DEFS, ReservedBlock) == 927);
static_assert(offsetof(DEFS, ReturnAddress) == 981);

inline constexpr uint16_t kFlagYes = 'Y';
inline constexpr uint16_t kFlagNo = 'N';

// PrintFunctions indices.
inline constexpr int kFnFieldNames = 0;
inline constexpr int kFnFileOnly = 1;
inline constexpr int kFnFileAndPrinter = 2;
inline constexpr int kFnEnvelopes = 3;
inline constexpr int kFnIncompleteEnvelopes = 4;
inline constexpr int kFnEditReturnAddress = 5;

// === The Wildcat user record, 733 bytes ===
struct TDateTime {
    le16 D;
    le32 T;
};
static_assert(sizeof(TDateTime) == 6);

struct TUserRec {
    le32 Status;
    PStr<26> UserName;
    PStr<31> From;
    PStr<15> Password;
    le32 UserID;
    PStr<16> PhoneNumber;
    PStr<16> DataNumber;
    PStr<16> FaxNumber;
    PStr<16> ComputerType;
    PStr<11> SecLevel;
    PStr<11> Secondary[5];
    PStr<31> Company;
    PStr<31> Address1;
    PStr<31> Address2;
    PStr<31> City;
    PStr<16> State;
    PStr<11> Zip;
    PStr<26> Country;
    PStr<11> Title;
    PStr<26> Alias;
    PStr<9> NovellName;
    PStr<9> Language;
    PStr<31> Comment[5];
    uint8_t Sex;
    uint8_t Editor;
    uint8_t MorePrompt;
    uint8_t Xpert;
    uint8_t TranserMethod;
    uint8_t ScreenDisplay;
    uint8_t FileDisplay;
    uint8_t MsgDisplay;
    uint8_t LinesPerPage;
    TDateTime LastCall;
    TDateTime LastNewFiles;
    le16 ExpireDate;
    le16 MemoDate;
    le16 UserSince;
    le16 BirthDate;
    le16 ActiveConf;
    le16 MsgsWritten;
    le16 Uploads;
    le16 Downloads;
    le16 TimesOn;
    le16 TimeLeft;
    le32 UFlags;
    le32 DailyDL;
    le32 DailyDK;
    le32 TotalUK;
    le32 TotalDK;
    le32 MinutesLogged;
    le32 SubScriptionBalance;
    le32 NetMailBalance;
    uint8_t ReservedByte;
    uint8_t TCPacket;
    uint8_t TCPacker;
    le16 TCMaxPerConf;
    le16 TCMaxPerPacket;
    le16 TCMaxAttachSize;
    le32 UserConfData;
    uint8_t Reserved[50];
};
static_assert(sizeof(TUserRec) == 733 && alignof(TUserRec) == 1);
static_assert(std::is_trivially_copyable_v<TUserRec>);
static_assert(offsetof(TUserRec, UserName) == 4);
static_assert(offsetof(TUserRec, From) == 30);
static_assert(offsetof(TUserRec, Password) == 61);
static_assert(offsetof(TUserRec, UserID) == 76);
static_assert(offsetof(TUserRec, PhoneNumber) == 80);
static_assert(offsetof(TUserRec, DataNumber) == 96);
static_assert(offsetof(TUserRec, FaxNumber) == 112);
static_assert(offsetof(TUserRec, ComputerType) == 128);
static_assert(offsetof(TUserRec, SecLevel) == 144);
static_assert(offsetof(TUserRec, Secondary) == 155);
static_assert(offsetof(TUserRec, Company) == 210);
static_assert(offsetof(TUserRec, Address1) == 241);
static_assert(offsetof(TUserRec, Address2) == 272);
static_assert(offsetof(TUserRec, City) == 303);
static_assert(offsetof(TUserRec, State) == 334);
static_assert(offsetof(TUserRec, Zip) == 350);
static_assert(offsetof(TUserRec, Country) == 361);
static_assert(offsetof(TUserRec, Title) == 387);
static_assert(offsetof(TUserRec, Alias) == 398);
static_assert(offsetof(TUserRec, NovellName) == 424);
static_assert(offsetof(TUserRec, Language) == 433);
static_assert(offsetof(TUserRec, Comment) == 442);
static_assert(offsetof(TUserRec, Sex) == 597);
static_assert(offsetof(TUserRec, LastCall) == 606);
static_assert(offsetof(TUserRec, LastNewFiles) == 612);
static_assert(offsetof(TUserRec, ExpireDate) == 618);
static_assert(offsetof(TUserRec, TimeLeft) == 636);
static_assert(offsetof(TUserRec, UFlags) == 638);
static_assert(offsetof(TUserRec, NetMailBalance) == 666);
static_assert(offsetof(TUserRec, ReservedByte) == 670);
static_assert(offsetof(TUserRec, TCMaxPerConf) == 673);
static_assert(offsetof(TUserRec, TCMaxPerPacket) == 675);
static_assert(offsetof(TUserRec, TCMaxAttachSize) == 677);
static_assert(offsetof(TUserRec, UserConfData) == 679);
static_assert(offsetof(TUserRec, Reserved) == 683);

// The record buffers data_chunk and output_chunk: records, and their bytes.
inline constexpr int kChunkRecords = 16;
inline constexpr unsigned kRecordChunkBytes = kChunkRecords * sizeof(TUserRec); // 11728

// === Status codes ===
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusNoMemory = 40;
inline constexpr int kStatusOpen = 50;
inline constexpr int kStatusRead = 60;
inline constexpr int kStatusWrite = 70;

// === Path buffers ===
inline constexpr std::size_t kPathSize = 128; // characters including the NUL

// === The program's files ===
// The board's user file, in the settings' directory (AllusersDatPath).
inline constexpr const char* kUserFileName = "ALLUSERS.DAT";
// In the home directory: the users the search kept, the listing the print
// run makes of them, and the settings.
inline constexpr const char* kCapturedFileName = "CAPTURED.DAT";
inline constexpr const char* kCapturedTextName = "CAPTURED.TXT";
inline constexpr const char* kSettingsFileName = "KEMBRILO.DEF";

// Sets dst to a followed by b. Returns false, leaving dst empty, when the
// result would not fit in kPathSize bytes.
bool BuildPath(char (&dst)[kPathSize], std::string_view a, std::string_view b);

// Opens ALLUSERS.DAT in the settings' directory for reading, deny none; `path`
// receives the name it tried. Returns the handle, or -1 with errno set.
int OpenUserFile(const DEFS& d, char (&path)[kPathSize]);

// Reads a file of user records block by block. Only whole records count: the
// piece of a record that a read delivered in part (the board appending a
// user meanwhile) is kept at the start of the buffer and completed by the
// next read, so the records stay aligned; a piece at the end is ignored.
struct UserRecordReader {
    int fd = -1;
    TUserRec* chunk = nullptr;         // room for `capacity` records
    unsigned capacity = kChunkRecords; // records
    unsigned block_bytes = 0;          // bytes the last call left in chunk
};
// Reads the next block. Returns the number of whole records at the start of
// chunk, 0 at the end of the file, -1 when a read fails (errno tells why).
int ReadUserRecords(UserRecordReader& reader);
// Reads up to `capacity` records into chunk, from record number `first` on,
// without moving the file position, so that several threads can read one
// file. Reads until the block is full or a read meets the end of the file.
// Returns the number of whole records read (fewer than capacity only at the
// end; a partial record there is ignored), -1 when a read fails.
int ReadUserRecordsAt(int fd, TUserRec* chunk, unsigned capacity, uint64_t first);

// The printable fields by their index in PrintFlags, in the listing's order.
namespace print_field {
enum FieldIndex {
    kCompany = 0,
    kTitle,
    kName,
    kAddress1,
    kAddress2,
    kCity,
    kState,
    kZip,
    kCountry,
    kVoicePhone,
    kDataPhone,
    kFaxPhone,
    kAlias,
    kFrom,
    kSecLevel,
    kStatus,
    kPassword,
    kComputerType,
    kSecondary,
    kComment,
    kPrintableFields
};
} // namespace print_field

// Calls fn with the single-line field of index `index` (a PStr) and returns
// what it returns; an empty view for Status, Secondary and Comment, which
// print in their own ways.
template <typename Fn>
constexpr std::string_view with_print_field(const TUserRec& u, int index, Fn fn) {
    using namespace print_field;
    switch (index) {
    case kCompany: return fn(u.Company);
    case kTitle: return fn(u.Title);
    case kName: return fn(u.UserName);
    case kAddress1: return fn(u.Address1);
    case kAddress2: return fn(u.Address2);
    case kCity: return fn(u.City);
    case kState: return fn(u.State);
    case kZip: return fn(u.Zip);
    case kCountry: return fn(u.Country);
    case kVoicePhone: return fn(u.PhoneNumber);
    case kDataPhone: return fn(u.DataNumber);
    case kFaxPhone: return fn(u.FaxNumber);
    case kAlias: return fn(u.Alias);
    case kFrom: return fn(u.From);
    case kSecLevel: return fn(u.SecLevel);
    case kPassword: return fn(u.Password);
    case kComputerType: return fn(u.ComputerType);
    default: return {};
    }
}

// The bytes of a single-line field by its index, taken by its length byte
// alone (NUL bytes included); empty for Status, Secondary and Comment. The
// view lies inside the record.
constexpr std::string_view PrintFieldBytes(const TUserRec& u, int index) {
    return with_print_field(u, index, [](const auto& f) { return field_text(f); });
}

// The text of a single-line field by its index as the listing shows it: its
// bytes up to a NUL among them, as a terminated copy would end.
constexpr std::string_view PrintFieldText(const TUserRec& u, int index) {
    return with_print_field(u, index, [](const auto& f) { return shown_text(f); });
}

// True when an envelope can carry the user's address: name, first address
// line, city, state and ZIP all present.
constexpr bool AddressComplete(const TUserRec& u) {
    return !shown_text(u.UserName).empty() && !shown_text(u.Address1).empty() &&
           !shown_text(u.City).empty() && !shown_text(u.State).empty() &&
           !shown_text(u.Zip).empty();
}

// The addressee block of an envelope, as the output stage prints it and the
// exporter's labels and envelopes set it: the Company and Title lines when not
// empty, the Name line always, the Address 1 and Address 2 lines when not
// empty, then the combined city line (City, ", ", State, " ", Zip, " ",
// Country, each separator only after a field that is not empty). Each line
// with the field it comes from; the city line with kCity.
struct AddresseeLine {
    int field;
    std::string_view text;
};
inline constexpr std::size_t kCityLineSize = 30 + 2 + 15 + 1 + 10 + 1 + 25;
static_assert(kCityLineSize >= sizeof(TUserRec::City.text) + 2 + sizeof(TUserRec::State.text) + 1 +
                                   sizeof(TUserRec::Zip.text) + 1 + sizeof(TUserRec::Country.text));
// A line's text may be read in whole runs of this many bytes from its
// start, at least one, up to its length rounded up to a run: the record
// holds a run after the first character of each field of the block, and
// city_line has room for one after its text.
inline constexpr std::size_t kAddresseeRun = 32;
static_assert(kAddresseeRun >= sizeof(TUserRec::Company.text) &&
              offsetof(TUserRec, Title) + 1 + kAddresseeRun <= sizeof(TUserRec) &&
              offsetof(TUserRec, Country) + 1 + kAddresseeRun <= sizeof(TUserRec));
struct AddresseeBlock {
    std::array<AddresseeLine, 6> lines; // the first `count` set
    int count = 0;
    char city_line[kCityLineSize + kAddresseeRun]; // the text of the last line
};
// Fills `block` with the record's addressee lines; they point into the record
// and into block.city_line.
void MakeAddresseeBlock(const TUserRec& u, AddresseeBlock& block);
