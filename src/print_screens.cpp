// The screens of the PRINT module: the print field selection, and the print
// options with the return-address editor.
#include "kembrilo.h"

#include <array>
#include <string>

int PerformPrintFlag = 0;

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

    auto ask_to_print = [&]() {
        const int answer = AskToPrint();
        CursOff();
        if (answer == 1)
            editing = 0;
        else
            ReplaceAskBox();
    };
    // Stores edited, with envelopes on the envelope field set as its field
    // selection. Then, with `ask` (every save once Enter has saved one), the
    // print question follows; without it the screen ends and the output runs.
    auto save = [&](bool ask) {
        if (IsYes(edited.PrintFunctions[kFnEnvelopes])) SetEnvelopeFieldSet(edited);
        SaveDefinitions(EditorKind::Copy, &edited);
        CursOff();
        if (ask)
            ask_to_print();
        else
            editing = 0;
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
        case KB_ALT_S: save(PerformPrintFlag == 1); break;
        case KB_ESC:
            if (AskToSave(&edited) != 1) {
                CursOff();
                return false;
            }
            save(PerformPrintFlag == 1);
            break;
        case KB_ENTER:
            if (AskToSave(&edited) == 1) {
                PerformPrintFlag = 1;
                save(true);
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
