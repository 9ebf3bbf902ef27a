// Shared by every module of the program: the record types as byte images, the
// globals, the key codes and the functions each module offers the others.
#pragma once

#include "pc.h"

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

// === Key codes: scan code * 256 + character code ===
inline constexpr uint16_t KB_ESC = 0x011B;
inline constexpr uint16_t KB_ENTER = 0x1C0D;
inline constexpr uint16_t KB_SPACE = 0x3920;
inline constexpr uint16_t KB_BACKSPACE = 0x0E08;
inline constexpr uint16_t KB_TAB = 0x0F09;
inline constexpr uint16_t KB_SHIFT_TAB = 0x0F00;
inline constexpr uint16_t KB_CTRL_Y = 0x1519;
inline constexpr uint16_t KB_Y = 0x1559;
inline constexpr uint16_t KB_y = 0x1579;
inline constexpr uint16_t KB_N = 0x314E;
inline constexpr uint16_t KB_n = 0x316E;
inline constexpr uint16_t KB_ALT_S = 0x1F00;
inline constexpr uint16_t KB_ALT_D = 0x2000;
inline constexpr uint16_t KB_F10 = 0x4400;
inline constexpr uint16_t KB_HOME = 0x4700;
inline constexpr uint16_t KB_UP = 0x4800;
inline constexpr uint16_t KB_LEFT = 0x4B00;
inline constexpr uint16_t KB_RIGHT = 0x4D00;
inline constexpr uint16_t KB_END = 0x4F00;
inline constexpr uint16_t KB_DOWN = 0x5000;
inline constexpr uint16_t KB_INS = 0x5200;
inline constexpr uint16_t KB_DEL = 0x5300;
inline constexpr uint16_t KB_CTRL_LEFT = 0x7300;
inline constexpr uint16_t KB_CTRL_RIGHT = 0x7400;

// === Path buffers ===
inline constexpr std::size_t kPathSize = 128; // characters including the NUL

// Sets dst to a followed by b. Returns false, leaving dst empty, when the
// result would not fit in kPathSize bytes.
bool BuildPath(char (&dst)[kPathSize], std::string_view a, std::string_view b);

// ==== LOW: screen model, cursor, field editor ====
extern uint8_t* scr_address;
extern int origvmode;
extern int origvpage;
extern int insert;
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

void SetColourAttributes();
void ScrPrintf(int row, int col, const char* string, int attr);
void ScrPutc(unsigned char row, unsigned char col, unsigned char ch, int attr);
int GetScrChar(int row, int col);
int SaveStr(int row, int col, int length, char* str);
void _setcurs(int start, int stop);
unsigned int _getcurs();
int _graphic();
void CursLine();
void CursBlk();
void CursOn();
void CursOff();
void CursPos(unsigned char row, unsigned char col);
int ScrGets(int row, int col, int length, int attr, char* str);

// ==== KEMBRILO: start-up, menu loop, exits ====
extern char HomeDirectory[kPathSize];
extern int menu_choice;
extern TUserRec* data_chunk;
extern TUserRec* output_chunk;
extern DEFS* definitions;

// The program's main: returns the exit code.
int KembriloMain(int argc, char* argv[]);

// ==== DISPLAY: main menu screen, name editor, confirmation boxes ====
void WorkInputScreen();
int NameRemoval();
// The answer keys of every yes/no box: Enter, Y, y give 1; Esc, N, n give 0.
int AskYesNo();
int AskToSave(const DEFS* def_save);
int AskToPrint();
void ReplaceAskBox();

// ==== CONFIG: settings record and file, configuration screen ====
extern char DefFile[kPathSize];
extern uint16_t prn_outport, prn_status, prn_strobe;

enum class EditorKind { InPlace, Copy };

int LoadDefinitions();
int CreateDefaultDefsFile();
// In-place editors edit the live record and pass their opening copy; copy
// editors pass the edited copy. The live record ends as the save leaves it.
void SaveDefinitions(EditorKind kind, const DEFS* def_save);
// The cancel path of a settings screen (Esc): asks whether to save when
// something changed; saves on yes, otherwise leaves the live record holding
// the opening values.
void CancelDefinitions(EditorKind kind, const DEFS* def_save);
void ApplyPrinterAddress();
int ConfigureSystem();

// ==== SEARCH: the user record and the search ====
extern TUserRec* rec_to_check;
extern TUserRec* rec_to_place;
extern char OutputFile[kPathSize];
int PerformSearch();

// ==== ZIPCODE: the ZIP editor ====
int ZipCodeQualify();

// ==== PRINT: field selection, print options, output ====
extern char TextOutputFile[kPathSize];
extern int PerformPrintFlag;
int PrintFieldSelect();
int PrintResults();
// The output stage of PrintResults on its own: turns CAPTURED.DAT into
// CAPTURED.TXT (and the printer) by the live settings. Needs data_chunk.
// Returns 0, or the status of the failure that ended it early (after showing
// it on row 24).
int PrintCapturedRecords();

// ==== PRINTER: port driver and retry box ====
int Print(int c);
int TryPrintAgain();
void ReplaceAskToPrintBox();

// ==== MESSAGES: About box and exit banner ====
void About();
void CopyrightMsg();
