// Print field selection, print options with the return-address editor, and
// the listing and envelope output.
#include "kembrilo.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

char TextOutputFile[kPathSize];
int PerformPrintFlag = 0;

namespace {

using namespace print_field;

constexpr const char* kCapturedDat = "CAPTURED.DAT";
constexpr const char* kCapturedTxt = "CAPTURED.TXT";
constexpr const char* kCapturedTemp = "CAPTURED.$$$";

constexpr int kReturnAddressLines = 5;
constexpr int kReturnAddressLength = 31; // characters of a line, without its NUL

// 1 while the printer is in use for this run; 0 once the user gave up on a
// printer that is not ready.
int retry_print_flag = 1;

bool IsYes(const le16& flag) {
    return flag.get() == kFlagYes;
}
bool IsNo(const le16& flag) {
    return flag.get() == kFlagNo;
}

// A line of a return address, at most 31 characters even when a damaged
// settings file left its NUL out.
std::string_view ReturnAddressText(const char (&line)[32]) {
    return slot_text(line).substr(0, kReturnAddressLength);
}

// --- the output ---------------------------------------------------------------

constexpr std::array<std::string_view, kPrintableFields> kFieldLabels = {
    "       Company: ", "         Title: ", "          Name: ", "     Address 1: ",
    "     Address 2: ", "          City: ", "         State: ", "           Zip: ",
    "       Country: ", "   Voice Phone: ", "    Data Phone: ", "     Fax Phone: ",
    "         Alias: ", "          From: ", "Security Level: ", "        Status: ",
    "      Password: ", " Computer Type: ", "     Secondary: ", "       Comment: ",
};

// A text field's value as the listing shows it.
template <std::size_t N> std::string_view Text(const PStr<N>& field) {
    return shown_text(field);
}

// The single-line fields by index; empty for the others.
constexpr std::string_view SingleField(const TUserRec& u, int index) {
    return PrintFieldText(u, index);
}

struct OutputOptions {
    bool labels;       // Print Field Names
    bool printer;      // not Print to File Only
    bool envelopes;    // Print Envelopes
    bool skip_partial; // envelopes without Include Incomplete Envelopes
};

// What every record of a run prints, worked out once from the settings: the
// envelope's return-address block, then one step per chosen field with the
// constant text before each of its lines (label and tabs), then the end.
struct OutputPlan {
    enum class Kind : uint8_t { Single, Envelope, CityLine, Status, Secondary, Comment };
    struct Step {
        Kind kind;
        int index;
        std::string prefix;
    };
    std::string head;
    std::vector<Step> steps;
    std::string_view tail;
    std::size_t bound = 0; // the most bytes one record's text can take
};

// No text field holds more than this many characters.
constexpr std::size_t kLongestValue = 30;
static_assert(sizeof(TUserRec::Company.text) <= kLongestValue &&
              sizeof(TUserRec::From.text) <= kLongestValue &&
              sizeof(TUserRec::Comment[0].text) <= kLongestValue);
// The most one step adds besides five times its prefix: five lines of a
// field (Comment: 5 x 31), or the city line (city, state, ZIP, country and
// their separators: 88 bytes), or the status (at most 11 digits and sign).
constexpr std::size_t kStepBound = 5 * (kLongestValue + 1);
static_assert(kStepBound >= 30 + 2 + 15 + 1 + 10 + 1 + 25 + 4);

OutputPlan MakePlan(const DEFS& d, const OutputOptions& opt) {
    OutputPlan plan;
    const std::string_view tabs = opt.envelopes ? "\t\t\t\t" : "";
    if (opt.envelopes) {
        for (const auto& line : d.ReturnAddress) {
            plan.head += ReturnAddressText(line);
            plan.head += '\n';
        }
        plan.head += "\n\n\n\n\n";
    }
    bool city_line = false;
    for (int index = 0; index < 30; ++index) {
        if (!IsYes(d.PrintFlags[index]) || index >= kPrintableFields) continue;
        const std::string_view label = opt.labels ? kFieldLabels[index] : "";
        OutputPlan::Step step{OutputPlan::Kind::Single, index, std::string(label) += tabs};
        switch (index) {
        case kCompany:
        case kTitle:
        case kAddress1:
        case kAddress2:
            if (opt.envelopes) step.kind = OutputPlan::Kind::Envelope;
            break;
        case kCity:
        case kState:
        case kZip:
        case kCountry:
            if (!opt.envelopes) break;
            if (city_line) continue; // one line holds all four
            city_line = true;
            step = {OutputPlan::Kind::CityLine, index, std::string(tabs)};
            break;
        case kStatus: step = {OutputPlan::Kind::Status, index, std::string(label) += ' '}; break;
        case kSecondary: step.kind = OutputPlan::Kind::Secondary; break;
        case kComment: step.kind = OutputPlan::Kind::Comment; break;
        default: break;
        }
        plan.bound += 5 * step.prefix.size() + kStepBound;
        plan.steps.push_back(std::move(step));
    }
    plan.tail = opt.envelopes ? "" : "\n\n";
    plan.bound += plan.head.size() + plan.tail.size();
    return plan;
}

char* Put(char* out, std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

char* PutLine(char* out, const std::string& prefix, std::string_view value) {
    out = Put(Put(out, prefix), value);
    *out++ = '\n';
    return out;
}

// Writes the whole text of one record at `out`, which has room for
// plan.bound bytes; returns its end.
char* RecordText(const TUserRec& u, const OutputPlan& plan, char* out) {
    out = Put(out, plan.head);
    for (const OutputPlan::Step& step : plan.steps) {
        switch (step.kind) {
        case OutputPlan::Kind::Single:
            out = PutLine(out, step.prefix, SingleField(u, step.index));
            break;
        case OutputPlan::Kind::Envelope: {
            const std::string_view value = SingleField(u, step.index);
            if (!value.empty()) out = PutLine(out, step.prefix, value);
            break;
        }
        case OutputPlan::Kind::CityLine: {
            const std::string_view city = Text(u.City);
            const std::string_view state = Text(u.State);
            const std::string_view zip = Text(u.Zip);
            out = Put(Put(out, step.prefix), city);
            if (!city.empty()) out = Put(out, ", ");
            out = Put(out, state);
            if (!state.empty()) *out++ = ' ';
            out = Put(out, zip);
            if (!zip.empty()) *out++ = ' ';
            out = Put(Put(out, Text(u.Country)), "\n\n\n\f");
            break;
        }
        case OutputPlan::Kind::Status:
            out = Put(out, step.prefix);
            out = std::to_chars(out, out + 16, u.Status.get()).ptr;
            *out++ = '\n';
            break;
        case OutputPlan::Kind::Secondary:
            for (const auto& entry : u.Secondary)
                out = PutLine(out, step.prefix, Text(entry));
            break;
        case OutputPlan::Kind::Comment:
            for (const auto& entry : u.Comment)
                out = PutLine(out, step.prefix, Text(entry));
            break;
        }
    }
    return Put(out, plan.tail);
}

// Sends the record's text to the printer, byte by byte, for as long as the
// user does not give up on a printer that is not ready.
void SendToPrinter(std::string_view text) {
    for (const char ch : text) {
        if (retry_print_flag == 0) return;
        const int byte = static_cast<unsigned char>(ch);
        while (Print(byte) > 0) {
            if (TryPrintAgain() == 0) {
                retry_print_flag = 0;
                break;
            }
        }
    }
}

void SetEnvelopeFieldSet(DEFS& d) {
    for (int i = 0; i < 30; ++i)
        d.PrintFlags[i].set(i <= kZip ? kFlagYes : kFlagNo);
}

// Brings the stored settings back after an envelope run, so that the run's
// envelope field set stays only where it was stored: a save of the print
// options with envelopes on stores it as the field selection (PrintOptions).
// Should the settings file be unreadable now, the field selection the run
// replaced is put back by hand.
void RestoreAfterEnvelopes(const std::array<le16, 30>& stored_flags) {
    if (LoadDefinitions() != kStatusOk) {
        for (int i = 0; i < 30; ++i)
            definitions->PrintFlags[i] = stored_flags[i];
    }
}

enum class RunResult { Done, NoCapture, DatUnopenable, TxtUnopenable, ReadFailed, WriteFailed };

RunResult RunOutput() {
    const OutputOptions opt = {
        IsYes(definitions->PrintFunctions[kFnFieldNames]),
        IsNo(definitions->PrintFunctions[kFnFileOnly]),
        IsYes(definitions->PrintFunctions[kFnEnvelopes]),
        IsYes(definitions->PrintFunctions[kFnEnvelopes]) &&
            IsNo(definitions->PrintFunctions[kFnIncompleteEnvelopes]),
    };
    retry_print_flag = 1;

    if (data_chunk == nullptr) return RunResult::ReadFailed;
    if (!BuildPath(OutputFile, HomeDirectory, kCapturedDat)) return RunResult::DatUnopenable;
    const int dat_fd = dos_sopen(OutputFile, kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
    if (dat_fd < 0) return errno == ENOENT ? RunResult::NoCapture : RunResult::DatUnopenable;

    // The new listing is written to a file of its own, created by this run
    // (a stale one, link or not, is removed first), and takes the place of
    // CAPTURED.TXT only once it is complete: a run that fails, on a full disk
    // for instance, leaves the previous listing as it was. CAPTURED.TXT
    // carries users' addresses and phone numbers: only its owner may read it.
    char temp_file[kPathSize];
    int print_fd = -1;
    if (BuildPath(TextOutputFile, HomeDirectory, kCapturedTxt) &&
        BuildPath(temp_file, HomeDirectory, kCapturedTemp) &&
        (dos_unlink(temp_file) == 0 || errno == ENOENT)) {
        print_fd =
            dos_sopen(temp_file, kAccText | kAccAppend | kAccCreate | kAccExclusive | kAccWriteOnly,
                      kShareDenyNone, kPermWrite | kPermPrivate);
    }
    if (print_fd < 0) {
        dos_close(dat_fd);
        return RunResult::TxtUnopenable;
    }

    // One print run: a printer served by a print queue gets it as one job.
    if (opt.printer) printer_run_begin(opt.envelopes ? "KEMBRILO envelopes" : "KEMBRILO listing");
    RunResult result = RunResult::Done;
    const OutputPlan plan = MakePlan(*definitions, opt);
    std::vector<char> text(plan.bound);
    for (;;) {
        const int bytes = dos_read(dat_fd, data_chunk, kChunkBytes);
        if (bytes < 0) {
            result = RunResult::ReadFailed;
            break;
        }
        if (bytes == 0) break;
        const int records = bytes / static_cast<int>(sizeof(TUserRec));
        bool failed = false;
        for (int rec_ctr = 0; rec_ctr < records && !failed; ++rec_ctr) {
            rec_to_check = data_chunk + rec_ctr;
            // An incomplete address gives no envelope when those are left out.
            if (opt.skip_partial && !AddressComplete(*rec_to_check)) continue;
            const auto size =
                static_cast<int>(RecordText(*rec_to_check, plan, text.data()) - text.data());
            if (opt.printer && retry_print_flag == 1)
                SendToPrinter({text.data(), static_cast<std::size_t>(size)});
            dos_lseek(print_fd, 0, kSeekEnd);
            const int written = dos_write(print_fd, text.data(), static_cast<unsigned>(size));
            if (written != size) failed = true;
        }
        if (failed) {
            result = RunResult::WriteFailed;
            break;
        }
    }
    if (opt.printer) printer_run_end();
    dos_close(dat_fd);
    // Renamed while still open, so that the file renamed is the one written;
    // the rename fails when the last bytes gathered for it cannot be stored.
    const bool renamed = result == RunResult::Done && dos_rename(temp_file, TextOutputFile) == 0;
    if (!renamed) result = result == RunResult::Done ? RunResult::WriteFailed : result;
    if (dos_close(print_fd) != 0 && result == RunResult::Done) result = RunResult::WriteFailed;
    if (!renamed) dos_unlink(temp_file);
    return result;
}

} // namespace

int PrintCapturedRecords() {
    const bool envelopes = IsYes(definitions->PrintFunctions[kFnEnvelopes]);
    std::array<le16, 30> stored_flags;
    for (int i = 0; i < 30; ++i)
        stored_flags[i] = definitions->PrintFlags[i];
    if (envelopes) SetEnvelopeFieldSet(*definitions);

    const RunResult result = RunOutput();

    if (envelopes) RestoreAfterEnvelopes(stored_flags);

    switch (result) {
    case RunResult::Done: return kStatusOk;
    case RunResult::NoCapture:
        ShowErrorLine("Nothing to print: there is no CAPTURED.DAT. Run Perform Search first.");
        return kStatusOpen;
    case RunResult::DatUnopenable:
        ShowErrorLine("ERROR:  Unable to open CAPTURED.DAT.  Nothing was printed.");
        return kStatusOpen;
    case RunResult::TxtUnopenable:
        ShowErrorLine("ERROR:  Unable to create CAPTURED.TXT.  Nothing was printed.");
        return kStatusOpen;
    case RunResult::ReadFailed:
        ShowErrorLine("ERROR:  Unable to read CAPTURED.DAT.  The listing was not written.");
        return kStatusRead;
    case RunResult::WriteFailed:
        ShowErrorLine("ERROR:  Unable to write CAPTURED.TXT.  The listing was not written.");
        return kStatusWrite;
    }
    return kStatusOk;
}

// --- print options and return-address editor ----------------------------------

namespace {

constexpr int kOptionRow = 15;
constexpr int kFlagCol = 7;
constexpr int kAddressRow = 16;
constexpr int kAddressCol = 40;
constexpr int kOptions = 6;

constexpr std::array<const char*, kOptions> kOptionLabels = {
    " Print Field Names   ", " Print to File Only  ",         " Print to File & Printer",
    " Print Envelopes  ",    " Include Incomplete Envelopes", " Edit Return Address ",
};

int FlagAttr(const le16& flag) {
    return IsYes(flag) ? attr_BKYL : attr_BKGY;
}

void DrawFlag(int row, int col, const le16& flag, int attr) {
    ScrPutc(static_cast<unsigned char>(row), static_cast<unsigned char>(col),
            static_cast<unsigned char>(flag.get() & 0xFF), attr);
}

void DrawReturnAddress(const DEFS& d, int attr) {
    for (int i = 0; i < kReturnAddressLines; ++i) {
        ScrPrintf(kAddressRow + i, kAddressCol, Repeat(' ', kReturnAddressLength).c_str(),
                  attr_BKLCY);
        ScrPrintf(kAddressRow + i, kAddressCol,
                  std::string(ReturnAddressText(d.ReturnAddress[i])).c_str(), attr);
    }
}

void DrawOptionsScreen() {
    for (int i = 0; i < kOptions; ++i) {
        DrawFlag(kOptionRow + i, kFlagCol, definitions->PrintFunctions[i], attr_BKYL);
        ScrPrintf(kOptionRow + i, kFlagCol + 1, kOptionLabels[i], attr_BLLCY);
    }
    ScrPrintf(15, 39, " Return Address for Envelopes ", attr_BLLCY);
    DrawReturnAddress(*definitions, FlagAttr(definitions->PrintFunctions[kFnEditReturnAddress]));

    ScrPrintf(24, 0, "  Tab", attr_WRD);
    ScrPrintf(24, 5, " Next Field   ", attr_WBK);
    ScrPrintf(24, 19, "Space Bar", attr_WRD);
    ScrPrintf(24, 28, " Toggle Y/N   ", attr_WBK);
    ScrPrintf(24, 42, "Enter", attr_WRD);
    ScrPrintf(24, 47, " Print   ", attr_WBK);
    ScrPrintf(24, 56, "AltS", attr_WRD);
    ScrPrintf(24, 60, " Save   ", attr_WBK);
    ScrPrintf(24, 68, "ESC", attr_WRD);
    ScrPrintf(24, 71, " Cancel ", attr_WBK);
}

void RedrawOptions(const DEFS& edited) {
    for (int i = 0; i < kOptions; ++i)
        DrawFlag(kOptionRow + i, kFlagCol, edited.PrintFunctions[i],
                 FlagAttr(edited.PrintFunctions[i]));
    DrawReturnAddress(edited, FlagAttr(edited.PrintFunctions[kFnEditReturnAddress]));
}

// Edits the five return-address lines until Esc or F10; the typed text stays
// in edited either way.
void EditReturnAddress(DEFS& edited) {
    ScrPrintf(24, 68, "F10", attr_WRDFL);
    ScrPrintf(24, 71, " Accept ", attr_WBK);
    for (int i = 0; i < kReturnAddressLines; ++i) {
        ScrPrintf(kAddressRow + i, kAddressCol, Repeat(' ', kReturnAddressLength).c_str(),
                  attr_BKYL);
        ScrPrintf(kAddressRow + i, kAddressCol,
                  std::string(ReturnAddressText(edited.ReturnAddress[i])).c_str(), attr_BKYL);
    }
    int line = 0;
    int subediting = 1;
    while (subediting == 1) {
        const int key = ScrGets(kAddressRow + line, kAddressCol, kReturnAddressLength, attr_BKYL,
                                edited.ReturnAddress[line]);
        switch (key) {
        case KB_ENTER:
        case KB_TAB:
        case KB_DOWN: line = (line + 1) % kReturnAddressLines; break;
        case KB_SHIFT_TAB:
        case KB_UP: line = (line + kReturnAddressLines - 1) % kReturnAddressLines; break;
        case KB_ESC:
        case KB_F10: subediting = 0; break;
        default: break; // the same line again
        }
    }
    ScrPrintf(24, 68, "ESC", attr_WRD);
    ScrPrintf(24, 71, " Cancel ", attr_WBK);
}

// Flips a 'Y'/'N' flag; any other value stays as it is. Returns true when the
// flag changed.
bool Toggle(le16& flag) {
    if (IsYes(flag)) {
        flag.set(kFlagNo);
        return true;
    }
    if (IsNo(flag)) {
        flag.set(kFlagYes);
        return true;
    }
    return false;
}

void SpaceOnOption(DEFS& edited, int function) {
    le16* f = edited.PrintFunctions;
    switch (function) {
    case kFnFieldNames:
        if (IsNo(f[kFnFieldNames])) {
            f[kFnEnvelopes].set(kFlagNo);
            f[kFnIncompleteEnvelopes].set(kFlagNo);
        }
        Toggle(f[kFnFieldNames]);
        return;
    case kFnFileOnly:
        if (IsYes(f[kFnFileOnly])) {
            f[kFnFileOnly].set(kFlagNo);
            f[kFnFileAndPrinter].set(kFlagYes);
        } else if (IsNo(f[kFnFileOnly])) {
            f[kFnFileOnly].set(kFlagYes);
            if (IsYes(f[kFnFileAndPrinter])) f[kFnFileAndPrinter].set(kFlagNo);
        }
        return;
    case kFnFileAndPrinter:
        if (IsYes(f[kFnFileAndPrinter])) {
            f[kFnFileAndPrinter].set(kFlagNo);
            f[kFnFileOnly].set(kFlagYes);
        } else if (IsNo(f[kFnFileAndPrinter])) {
            f[kFnFileAndPrinter].set(kFlagYes);
            f[kFnFileOnly].set(kFlagNo);
        }
        return;
    case kFnEnvelopes:
        if (IsYes(f[kFnEnvelopes])) {
            f[kFnEnvelopes].set(kFlagNo);
            f[kFnIncompleteEnvelopes].set(kFlagNo);
        } else if (IsNo(f[kFnEnvelopes])) {
            f[kFnEnvelopes].set(kFlagYes);
            f[kFnFieldNames].set(kFlagNo);
        }
        return;
    case kFnIncompleteEnvelopes:
        if (IsYes(f[kFnIncompleteEnvelopes]))
            f[kFnIncompleteEnvelopes].set(kFlagNo);
        else if (IsNo(f[kFnIncompleteEnvelopes]) && IsYes(f[kFnEnvelopes]))
            f[kFnIncompleteEnvelopes].set(kFlagYes);
        return;
    case kFnEditReturnAddress: {
        le16& flag = f[kFnEditReturnAddress];
        Toggle(flag);
        DrawFlag(kOptionRow + kFnEditReturnAddress, kFlagCol, flag, FlagAttr(flag));
        if (IsYes(flag)) EditReturnAddress(edited);
        flag.set(kFlagNo);
        DrawFlag(kOptionRow + kFnEditReturnAddress, kFlagCol, flag, attr_BKGY);
        return;
    }
    default: return;
    }
}

// The options stage: returns true when the output is to run.
bool PrintOptions() {
    DrawOptionsScreen();
    DEFS edited = *definitions;
    int editing = 1;
    int function = 0;
    PerformPrintFlag = 0;

    // Stores edited, with envelopes on the envelope field set as its field
    // selection; returns true when the print question has to follow.
    auto save = [&]() {
        if (IsYes(edited.PrintFunctions[kFnEnvelopes])) SetEnvelopeFieldSet(edited);
        SaveDefinitions(EditorKind::Copy, &edited);
        CursOff();
        if (PerformPrintFlag == 1) return true;
        editing = 0;
        return false;
    };
    auto ask_to_print = [&]() {
        const int answer = AskToPrint();
        CursOff();
        if (answer == 1)
            editing = 0;
        else
            ReplaceAskBox();
    };

    while (editing == 1) {
        RedrawOptions(edited);
        CursPos(static_cast<unsigned char>(kOptionRow + function), kFlagCol);
        switch (bios_read_key()) {
        case KB_TAB:
        case KB_DOWN: function = (function + 1) % kOptions; break;
        case KB_SHIFT_TAB:
        case KB_UP: function = (function + kOptions - 1) % kOptions; break;
        case KB_SPACE: SpaceOnOption(edited, function); break;
        case KB_ALT_S:
            if (save()) ask_to_print();
            break;
        case KB_ESC:
            if (AskToSave(&edited) != 1) {
                CursOff();
                return false;
            }
            if (save()) ask_to_print();
            break;
        case KB_ENTER:
            if (AskToSave(&edited) == 1) {
                PerformPrintFlag = 1;
                if (save()) ask_to_print();
            } else {
                edited = *definitions;
                RedrawOptions(edited);
                ask_to_print();
            }
            break;
        default: break;
        }
    }
    CursOff();
    return true;
}

} // namespace

int PrintResults() {
    if (PrintOptions()) PrintCapturedRecords();
    return 0;
}

// --- print field selection -----------------------------------------------------

namespace {

constexpr int kGridRow = 13;
constexpr int kFieldsPerColumn = 10;
constexpr int kSelectableFields = 20;

constexpr std::array<const char*, kSelectableFields> kGridLabels = {
    " Company             ", " Title               ", " Name                ",
    " Address 1           ", " Address 2           ", " City                ",
    " State               ", " ZIP                 ", " Country             ",
    " Voice Phone         ", " Data Phone          ", " FAX Phone           ",
    " Alias               ", " From                ", " Security Level      ",
    " Status              ", " Password            ", " Computer Type       ",
    " Secondaries         ", " Comments            ",
};
constexpr const char* kFutureLabel = " Future Field        ";

int GridRow(int field) {
    return kGridRow + field % kFieldsPerColumn;
}
int GridCol(int field) {
    return field < kFieldsPerColumn ? 7 : 29;
}

void DrawFieldSelectScreen() {
    ScrPrintf(10, 0, FrameRow(kBoxTopLeft, kBoxHorizontal, kBoxTopRight).c_str(), attr_BLW);
    ScrPrintf(11, 0, (std::string(1, kBoxVertical) + " ").c_str(), attr_BLW);
    ScrPrintf(11, 2, "                       Select which Field(s) to Print                       ",
              attr_BLW);
    ScrPrintf(11, 78, (" " + std::string(1, kBoxVertical)).c_str(), attr_BLW);
    for (int i = 0; i < kFieldsPerColumn; ++i) {
        const int row = kGridRow + i;
        ScrPrintf(row, 0, (kBoxVertical + Repeat(' ', 6)).c_str(), attr_BLW);
        ScrPrintf(row, 7, " ", attr_BKYL);
        ScrPrintf(row, 8, kGridLabels[i], attr_BLLCY);
        ScrPrintf(row, 29, " ", attr_BKYL);
        ScrPrintf(row, 30, kGridLabels[i + kFieldsPerColumn], attr_BLLCY);
        ScrPrintf(row, 51, " ", attr_BKYL);
        ScrPrintf(row, 52, kFutureLabel, attr_BLLBK);
        ScrPrintf(row, 73, (Repeat(' ', 6) + kBoxVertical).c_str(), attr_BLW);
    }
    ScrPrintf(23, 0, FrameRow(kBoxBottomLeft, kBoxHorizontal, kBoxBottomRight).c_str(), attr_BLW);

    ScrPrintf(24, 0, "      AltS", attr_WRD);
    ScrPrintf(24, 10, " Save     ", attr_WBK);
    ScrPrintf(24, 20, "TAB", attr_WRD);
    ScrPrintf(24, 23, " Next Field     ", attr_WBK);
    ScrPrintf(24, 39, "SPACE BAR", attr_WRD);
    ScrPrintf(24, 48, " Toggle Y/N     ", attr_WBK);
    ScrPrintf(24, 64, "ESC", attr_WRD);
    ScrPrintf(24, 67, " Cancel      ", attr_WBK);
}

void DrawFieldFlag(const DEFS& d, int field) {
    DrawFlag(GridRow(field), GridCol(field), d.PrintFlags[field], FlagAttr(d.PrintFlags[field]));
}

} // namespace

int PrintFieldSelect() {
    DrawFieldSelectScreen();
    DEFS edited = *definitions;
    for (int field = 0; field < kSelectableFields; ++field)
        DrawFieldFlag(edited, field);

    int editing = 1;
    int field = 0;
    auto save = [&]() {
        SaveDefinitions(EditorKind::Copy, &edited);
        editing = 0;
        CursOff();
    };
    while (editing == 1) {
        CursPos(static_cast<unsigned char>(GridRow(field)),
                static_cast<unsigned char>(GridCol(field)));
        switch (bios_read_key()) {
        case KB_SPACE:
            if (Toggle(edited.PrintFlags[field])) DrawFieldFlag(edited, field);
            break;
        case KB_TAB: field = (field + 1) % kSelectableFields; break;
        case KB_SHIFT_TAB: field = (field + kSelectableFields - 1) % kSelectableFields; break;
        case KB_DOWN:
            if (field != kFieldsPerColumn - 1 && field != kSelectableFields - 1) ++field;
            break;
        case KB_UP:
            if (field != 0 && field != kFieldsPerColumn) --field;
            break;
        case KB_RIGHT:
            if (field < kFieldsPerColumn) field += kFieldsPerColumn;
            break;
        case KB_LEFT:
            if (field >= kFieldsPerColumn) field -= kFieldsPerColumn;
            break;
        case KB_ALT_S: save(); break;
        case KB_ENTER:
        case KB_ESC:
            if (AskToSave(&edited) == 1) {
                save();
            } else {
                editing = 0;
                CursOff();
            }
            break;
        default: break;
        }
    }
    return 0;
}
