// Shared by every module of the full-screen program: its globals and the
// functions each module offers the others. The record types, the reader, the
// filter and the settings file are the common module's, shared with the
// exporter (the key codes are the PC's, in pc.h).
#pragma once

#include "filter.h"
#include "pc.h"
#include "records.h"
#include "settings.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

// The key codes (KB_ESC, ...) are the PC's: see pc.h.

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
// The file a fatal step (the search, creating the settings) failed at, for
// the report on standard error; empty when it failed at none.
extern char failed_file[kPathSize];

// The program's main: start-up, the menu loop and the exits. The home
// directory is the directory part of argv[0] (a path that ends in a separator
// names a directory itself). Returns the exit code (0, 10 on a display
// smaller than 80 x 25, or the status of a fatal failure).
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
// Writes a new KEMBRILO.DEF with the default settings and makes them the
// live record (also when the file cannot be created). Returns 0, 40 without
// memory, 70 when the record could not be written whole.
int CreateDefaultDefsFile();
// The error line the menu shows once when the settings could not be read.
inline constexpr const char* kSettingsUnreadLine =
    "ERROR:  Unable to read KEMBRILO.DEF.  The default settings are in use.";
// A settings file that is there but could not be read at the last load (not
// one that is missing) leaves the program on the defaults, and one that is
// not one whole record on a record it filled in part, without the sysop's
// knowing: the line the menu shows once about it; empty when neither.
std::string SettingsWarningLine();
// The report on standard error at the end: the file and the reason; nothing
// when the settings were read whole.
void ReportUnreadSettings();
// Saves the settings a screen ends with. `copy` is the editor's copy: the
// opening values of an in-place editor, the edited record of a copy editor.
// A save that fails (the file cannot be opened or written) is shown on row
// 24 and rolled back: the live record changes only with a written file.
void SaveDefinitions(EditorKind kind, const DEFS* copy);
// The cancel path of a settings screen (Esc): asks whether to save when
// something changed; saves on yes, otherwise leaves the live record holding
// the opening values. `copy` as for SaveDefinitions.
void CancelDefinitions(EditorKind kind, const DEFS* copy);
// The loop of a settings screen that edits the live record in place: keeps
// the opening values, then calls `edit` for the next ending key and `move`
// with it until Alt-S saves or Esc cancels (SaveDefinitions and
// CancelDefinitions with the opening values), and hides the cursor.
void EditSettingsInPlace(const std::function<int()>& edit, const std::function<void(int)>& move);
// Sets the prn_ ports from the live record's printer choice.
void ApplyPrinterAddress();
// The configuration screen: the two Wildcat directories and the printer
// port, edited in a copy. Returns 0.
int ConfigureSystem();

// ==== SEARCH: the user record and the search ====
extern TUserRec* rec_to_check;       // the record being compared, in data_chunk
extern TUserRec* rec_to_place;       // where the next survivor goes, in output_chunk
extern char CapturedPath[kPathSize]; // CAPTURED.DAT's path
// Filters ALLUSERS.DAT by the disqualified names and the ZIP category into a
// new CAPTURED.DAT, counting on screen, then waits for a key. Needs
// data_chunk and output_chunk. Returns 0, or the status of the failure
// (40, 50, 60, 70) with errno set.
int PerformSearch();
// After a search that could not open ALLUSERS.DAT: one line on standard error
// with the path as the settings give it and the host path it reached.
void ReportUnopenedUserFile();

// ==== ZIPCODE: the ZIP editor ====
// Edits the ZIP category and its lists in the live record until Alt-S (save)
// or Esc (cancel). Returns 0.
int ZipCodeQualify();

// ==== PRINT: field selection, print options, output ====
// The screens are print_screens.cpp; the output stage is print_output.cpp,
// with the text of a record in print_text.cpp.
extern char TextOutputFile[kPathSize]; // CAPTURED.TXT's path
// Whether a settings flag holds 'Y', or 'N'; a damaged flag is neither.
inline bool IsYes(const le16& flag) {
    return flag.get() == kFlagYes;
}
inline bool IsNo(const le16& flag) {
    return flag.get() == kFlagNo;
}
inline constexpr int kReturnAddressLines = 5;
inline constexpr int kReturnAddressLength = 31; // characters of a line, without its NUL
// A line of a return address, at most 31 characters even when a damaged
// settings file left its NUL out.
inline std::string_view ReturnAddressText(const char (&line)[32]) {
    return slot_text(line).substr(0, kReturnAddressLength);
}
// Selects the envelope's fields in `d`: Company to ZIP, and no other.
void SetEnvelopeFieldSet(DEFS& d);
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
// The output stage reads and formats the records this many at a time.
inline constexpr unsigned kPrintBlockRecords = 256;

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
