// Shared by every module of the program: the record types as byte images, the
// globals and the functions each module offers the others (the key codes are
// the PC's, in pc.h).
#pragma once

#include "pc.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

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

// A text field's value as the listing shows it: taken by its length byte,
// and ending at a NUL byte inside it, as a terminated copy would.
template <std::size_t N> constexpr std::string_view shown_text(const PStr<N>& f) {
    const std::string_view text = field_text(f);
    return text.substr(0, text.find('\0'));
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

inline constexpr int kChunkRecords = 16;
inline constexpr unsigned kChunkBytes = kChunkRecords * sizeof(TUserRec); // 11728

// === Status codes ===
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusNoMemory = 40;
inline constexpr int kStatusOpen = 50;
inline constexpr int kStatusRead = 60;
inline constexpr int kStatusWrite = 70;

// The key codes (KB_ESC, ...) are the PC's: see pc.h.

// === Path buffers ===
inline constexpr std::size_t kPathSize = 128; // characters including the NUL

// Sets dst to a followed by b. Returns false, leaving dst empty, when the
// result would not fit in kPathSize bytes.
bool BuildPath(char (&dst)[kPathSize], std::string_view a, std::string_view b);

// ==== LOW: screen model, cursor, field editor ====
extern uint8_t* scr_address; // the video memory in use: colour, or monochrome
extern int origvmode;        // the video mode found at start-up
extern int origvpage;        // and its page
extern int insert;           // 1 while the field editor inserts, 0 while it overwrites
// The colour attributes, named background then foreground (FL: blinking),
// in the high byte of the value; set by SetColourAttributes.
extern int attr_WBK, attr_WLBK, attr_WRD, attr_WRDFL, attr_BLW, attr_BLBK, attr_BLLBK, attr_BLLCY,
    attr_BLLCYFL, attr_CYYL, attr_GRBK, attr_GRW, attr_BKGY, attr_BKYL, attr_BKLCY, attr_RDYL;

// Code page 437 characters of the frames and the cell shadows.
inline constexpr char kBoxTopLeft = '\xDA';
inline constexpr char kBoxHorizontal = '\xC4';
inline constexpr char kBoxTopRight = '\xBF';
inline constexpr char kBoxVertical = '\xB3';
inline constexpr char kBoxBottomLeft = '\xC0';
inline constexpr char kBoxBottomRight = '\xD9';
inline constexpr char kLowerHalfBlock = '\xDC';
inline constexpr char kUpperHalfBlock = '\xDF';

// n copies of c.
std::string Repeat(char c, int n);
// A full-width frame row: left, 78 times fill, right.
std::string FrameRow(char left, char fill, char right);
// Shows a message centred on row 24 in attr_RDYL for five seconds (the
// keyboard is not read), then blanks row 24 in attr_WBK.
void ShowErrorLine(std::string_view message);
// Turns a cell into a shadow cell: its character stays, in attr_BKGY.
void ShadowCell(int row, int col);
// Upper-cases the letters a to z of a slot's string, never past the slot.
template <std::size_t N> void UpperCaseSlot(char (&slot)[N]) {
    for (std::size_t i = 0; i < N && slot[i] != '\0'; ++i)
        if (slot[i] >= 'a' && slot[i] <= 'z') slot[i] = static_cast<char>(slot[i] - 'a' + 'A');
}

// Gives every attr_ global its value.
void SetColourAttributes();
// Writes `string` from (row, col) on in `attr`; past column 79 it goes on at
// the next row. Cells outside the screen are not written; on the monochrome
// display every cell gets the normal monochrome attribute.
void ScrPrintf(int row, int col, const char* string, int attr);
// Writes one cell, as ScrPrintf does.
void ScrPutc(unsigned char row, unsigned char col, unsigned char ch, int attr);
// The character of a cell; 0 outside the screen.
int GetScrChar(int row, int col);
// Copies `length` cells from (row, col) into str (length + 1 bytes) and cuts
// trailing blanks. Returns 0.
int SaveStr(int row, int col, int length, char* str);
// The BIOS cursor shape: set (start and stop scan lines; bit 5 of start
// hides it), and read back as start << 8 | stop.
void _setcurs(int start, int stop);
unsigned int _getcurs();
// 1 on a colour display, 0 on a monochrome one.
int _graphic();
// Underline and block cursor shapes, for the display in use.
void CursLine();
void CursBlk();
// Shows or hides the cursor, keeping its shape.
void CursOn();
void CursOff();
// Shows the cursor at (row, col), as a block while inserting, else a line.
void CursPos(unsigned char row, unsigned char col);
// Edits the field of `length` cells at (row, col) in `attr`, whose text
// stands on the screen, until an ending key (Esc, Enter, Tab, Shift-Tab, Up,
// Down, Alt-S, F10); stores the field's text into str (length + 1 bytes)
// and returns that key.
int ScrGets(int row, int col, int length, int attr, char* str);

// ==== KEMBRILO: start-up, menu loop, exits ====
extern char HomeDirectory[kPathSize]; // the program's directory, with its separator
extern int menu_choice;               // the highlighted menu cell, 1 to 9
extern TUserRec* data_chunk;          // kChunkRecords records read, while a run needs them
extern TUserRec* output_chunk;        // kChunkRecords records to write, during a search
extern DEFS* definitions;             // the live settings record

// The program's main: start-up, the menu loop and the exits. Returns the
// exit code (0, 10 on a display smaller than 80 x 25, or the status of a
// fatal failure).
int KembriloMain(int argc, char* argv[]);

// ==== DISPLAY: main menu screen, name editor, confirmation boxes ====
// Draws the whole main screen, the highlight on menu_choice.
void WorkInputScreen();
// The name editor: edits the ten disqualified names in the live record until
// Alt-S (save) or Esc (cancel). Returns 0.
int NameRemoval();
// The answer keys of every yes/no box: Enter, Y, y give 1; Esc, N, n give 0.
int AskYesNo();
// When the live record differs from `copy`, asks whether to save: 1 to save,
// 0 not; 0 without asking when nothing differs.
int AskToSave(const DEFS* copy);
// Asks whether to print: 1 yes, 0 no.
int AskToPrint();
// Paints the main screen back where a box stood.
void ReplaceAskBox();

// ==== CONFIG: settings record and file, configuration screen ====
extern char DefFile[kPathSize]; // the settings file's path
// The printer's data, status and control ports; all 0 without a valid choice.
extern uint16_t prn_outport, prn_status, prn_strobe;

// How a settings screen edits. An in-place editor edits the live record and
// keeps a copy of the opening values; a copy editor edits a copy and leaves
// the live record alone until a save.
enum class EditorKind { InPlace, Copy };

// Loads KEMBRILO.DEF from HomeDirectory into a new live record (a short file
// is zero-filled) and applies its printer choice. Returns 0, 40 without
// memory, 50 when the file cannot be opened, 60 when it cannot be read; the
// old record stays on failure.
int LoadDefinitions();
// Fills a record with the defaults of a new settings file.
void FillDefaultDefinitions(DEFS* d);
// Writes a new KEMBRILO.DEF with the default settings and makes them the
// live record (also when the file cannot be created). Returns 0, 40 without
// memory, 70 when the record could not be written whole.
int CreateDefaultDefsFile();
// Saves the settings a screen ends with. `copy` is the editor's copy: the
// opening values of an in-place editor, the edited record of a copy editor.
// A save that fails (the file cannot be opened or written) is shown on row
// 24 and rolled back: the live record changes only with a written file.
void SaveDefinitions(EditorKind kind, const DEFS* copy);
// The cancel path of a settings screen (Esc): asks whether to save when
// something changed; saves on yes, otherwise leaves the live record holding
// the opening values. `copy` as for SaveDefinitions.
void CancelDefinitions(EditorKind kind, const DEFS* copy);
// Sets the prn_ ports from the live record's printer choice.
void ApplyPrinterAddress();
// The configuration screen: the two Wildcat directories and the printer
// port, edited in a copy. Returns 0.
int ConfigureSystem();

// ==== SEARCH: the user record and the search ====
extern TUserRec* rec_to_check;     // the record being compared, in data_chunk
extern TUserRec* rec_to_place;     // where the next survivor goes, in output_chunk
extern char OutputFile[kPathSize]; // CAPTURED.DAT's path
// Filters ALLUSERS.DAT by the disqualified names and the ZIP category into a
// new CAPTURED.DAT, counting on screen, then waits for a key. Needs
// data_chunk and output_chunk. Returns 0, or the status of the failure
// (40, 50, 60, 70) with errno set.
int PerformSearch();
// After a search that could not open ALLUSERS.DAT: one line on standard error
// with the path as the settings give it and the host path it reached.
void ReportUnopenedUserFile();

// The search's tests of one record, prepared once from the settings. The
// names refer to the settings record, which must outlive the filter unchanged.
inline constexpr std::size_t kZipCheckSize = 256; // four 54-character lines and their blanks
struct SearchFilter {
    std::array<std::string_view, 10> names{}; // the non-empty disqualify entries
    std::size_t name_count = 0;
    uint16_t zip_flag = 0;
    char zip_check_str[kZipCheckSize]; // the active category's lines, each followed by a blank
    std::size_t zip_check_size = 0;

    // For the speed of the record test: the bytes that are one-character
    // entries, and the first two bytes of the longer ones; every piece of the
    // joined ZIP lines up to a ZIP's length, in a hash table of places in
    // zip_check_str (size 0: an empty slot).
    std::bitset<256> name_single;
    std::bitset<65536> name_starts;
    static constexpr std::size_t kLongestZip = sizeof(TUserRec::Zip.text);
    static constexpr std::size_t kZipSlots = 8192; // at least three times the pieces
    static_assert(3 * kZipCheckSize * kLongestZip <= kZipSlots && kZipCheckSize <= 256);
    struct ZipPiece {
        uint8_t at = 0;
        uint8_t size = 0;
    };
    std::array<ZipPiece, kZipSlots> zip_pieces{};
};
static_assert(4 * sizeof(DEFS::ZIPInclude[0]) <= kZipCheckSize);
void PrepareSearchFilter(const DEFS& d, SearchFilter& filter);
// True when the search keeps the user: no disqualify entry occurs in the name,
// and the ZIP passes the ZIP setting.
bool RecordPasses(const SearchFilter& filter, const TUserRec& u);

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
int ReadUserRecordsAt(int fd, TUserRec* chunk, unsigned capacity, uint32_t first);

// ==== ZIPCODE: the ZIP editor ====
// Edits the ZIP category and its lists in the live record until Alt-S (save)
// or Esc (cancel). Returns 0.
int ZipCodeQualify();

// ==== PRINT: field selection, print options, output ====
extern char TextOutputFile[kPathSize]; // CAPTURED.TXT's path
// 1 when Enter on the print options saved the changes: the print question
// follows the save.
extern int PerformPrintFlag;
// Selects the fields a listing prints, in a copy of the settings. Returns 0.
int PrintFieldSelect();
// The print options screen, then, when the user asks for it, the output.
// Needs data_chunk. Returns 0.
int PrintResults();
// The output stage of PrintResults on its own: turns CAPTURED.DAT into
// CAPTURED.TXT (and the printer) by the live settings. Needs data_chunk.
// Returns 0, or the status of the failure that ended it early (after showing
// it on row 24).
int PrintCapturedRecords();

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

// The text of a single-line field by its index as the listing shows it; empty
// for Status, Secondary and Comment, which print in their own ways.
std::string_view PrintFieldText(const TUserRec& u, int index);

// The addressee block of an envelope, as the output stage prints it: the
// Company and Title lines when not empty, the Name line always, the Address 1
// and Address 2 lines when not empty, then the combined city line (City, ", ",
// State, " ", Zip, " ", Country, each separator only after a field that is not
// empty). Each line with the field it comes from; the city line with kCity.
struct AddresseeLine {
    int field;
    std::string_view text;
};
inline constexpr std::size_t kCityLineSize = 30 + 2 + 15 + 1 + 10 + 1 + 25;
struct AddresseeBlock {
    std::array<AddresseeLine, 6> lines{};
    int count = 0;
    char city_line[kCityLineSize]; // the text of the last line
};
// Fills `block` with the record's addressee lines; they point into the record
// and into block.city_line.
void MakeAddresseeBlock(const TUserRec& u, AddresseeBlock& block);
// True when a record has what an envelope needs: Name, Address 1, City, State
// and Zip all filled. Envelopes leave the others out unless asked to include
// incomplete ones.
bool AddressComplete(const TUserRec& u);

// ==== PRINTER: port driver and retry box ====
// Sends one byte to the printer port: 0 when the printer took it, 1 when it
// did not become ready within about three seconds.
int Print(int c);
// Asks whether to try a printer that is not ready again: 1 yes, 0 give up.
int TryPrintAgain();
// Paints the print question's box back where the retry box stood.
void ReplaceAskToPrintBox();

// ==== MESSAGES: About box and exit banner ====
// Shows the About box and waits for a key.
void About();
// Writes the five-line exit banner to standard output.
void CopyrightMsg();
