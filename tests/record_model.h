// The byte layouts of the two records as the file formats document them,
// written down here independently of the program's structs: the tests that
// check the program's files against a model of their own (the random tests,
// the fuzz targets, the end-to-end journey) read the records through these
// tables only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- KEMBRILO.DEF: the settings record ----
inline constexpr std::size_t kDefsBytes = 1141;
inline constexpr std::size_t kMainDirectory = 0;
inline constexpr std::size_t kAllusersDatPath = 64;
inline constexpr std::size_t kDirectorySlot = 64;
inline constexpr std::size_t kDisqualifyName = 128;
inline constexpr std::size_t kNameSlot = 25;
inline constexpr std::size_t kZipFlag = 378; // 16 bits: 0 disabled, 1 include, 2 exclude
inline constexpr std::size_t kZipInclude = 380;
inline constexpr std::size_t kZipExclude = 600;
inline constexpr std::size_t kZipLine = 55;
inline constexpr std::size_t kPrintFlags = 820;     // 30 words of 'Y' or 'N'
inline constexpr std::size_t kPrintFunctions = 880; // 16 words of 'Y' or 'N'
inline constexpr std::size_t kPrintFileName = 912;
inline constexpr std::size_t kPrinterAddressOffset = 925; // 16 bits, 1 to 3
inline constexpr std::size_t kReturnAddress = 981;
inline constexpr std::size_t kReturnLine = 32;
// PrintFunctions indices.
inline constexpr int kFieldNames = 0;
inline constexpr int kFileOnly = 1;
inline constexpr int kFileAndPrinter = 2;
inline constexpr int kEnvelopes = 3;
inline constexpr int kIncomplete = 4;

// The NUL-terminated string slots: where the first one starts, its size, and
// how many follow one after another.
struct SettingsSlot {
    std::size_t offset, size, count;
};
inline constexpr SettingsSlot kSettingsSlots[] = {
    {0, 64, 1},    // Wildcat's main directory
    {64, 64, 1},   // ALLUSERS.DAT directory
    {128, 25, 10}, // disqualify names
    {380, 55, 4},  // ZIP include lines
    {600, 55, 4},  // ZIP exclude lines
    {912, 13, 1},  // print file name
    {981, 32, 5},  // return address lines
};

// The record a settings file of any length loads as: its first 1141 bytes,
// zero-filled, the last byte of every string slot NUL.
inline std::vector<uint8_t> LoadedSettings(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> record(kDefsBytes, 0);
    for (std::size_t i = 0; i < file.size() && i < kDefsBytes; ++i)
        record[i] = file[i];
    for (const SettingsSlot& s : kSettingsSlots)
        for (std::size_t i = 0; i < s.count; ++i)
            record[s.offset + (i + 1) * s.size - 1] = 0;
    return record;
}

// ---- ALLUSERS.DAT and CAPTURED.DAT: the user record ----
inline constexpr std::size_t kUserBytes = 733;

// A text field: a length byte, then width - 1 bytes of text.
struct TextField {
    std::size_t offset;
    std::size_t width; // bytes, the length byte included
};
inline constexpr TextField kUserName{4, 26};
inline constexpr TextField kCompany{210, 31};
inline constexpr TextField kAddress1{241, 31};
inline constexpr TextField kAddress2{272, 31};
inline constexpr TextField kCity{303, 31};
inline constexpr TextField kState{334, 16};
inline constexpr TextField kZip{350, 11};
inline constexpr TextField kCountry{361, 26};
inline constexpr TextField kTitle{387, 11};

// Every text field of the record, the five Secondary and the five Comment
// entries one by one.
inline constexpr TextField kUserTextFields[] = {
    {4, 26},   {30, 31},  {61, 15},  {80, 16},  {96, 16},  {112, 16}, {128, 16}, {144, 11},
    {155, 11}, {166, 11}, {177, 11}, {188, 11}, {199, 11}, {210, 31}, {241, 31}, {272, 31},
    {303, 31}, {334, 16}, {350, 11}, {361, 26}, {387, 11}, {398, 26}, {424, 9},  {433, 9},
    {442, 31}, {473, 31}, {504, 31}, {535, 31}, {566, 31},
};

// The value of a text field: as many characters as its length byte says, at
// most the field's capacity.
inline std::string FieldText(std::string_view rec, TextField f) {
    const std::size_t len = static_cast<unsigned char>(rec[f.offset]);
    return std::string(rec.substr(f.offset + 1, len < f.width - 1 ? len : f.width - 1));
}
inline std::string FieldText(const uint8_t* rec, TextField f) {
    return FieldText(std::string_view(reinterpret_cast<const char*>(rec), kUserBytes), f);
}

// ---- CAPTURED.TXT ----
// The text with every line feed stored as CR LF, as the text file holds it
// (the printer gets the bare line feeds).
inline std::string CrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The fields a listing can print, in the order of the settings' PrintFlags,
// with the label each line starts with when field names are printed.
struct PrintField {
    const char* label;
    std::size_t offset;
    std::size_t width;  // 0: the signed 32-bit Status
    std::size_t copies; // entries of `width` bytes one after another
};
inline constexpr PrintField kPrintFields[20] = {
    {"       Company: ", 210, 31, 1}, {"         Title: ", 387, 11, 1},
    {"          Name: ", 4, 26, 1},   {"     Address 1: ", 241, 31, 1},
    {"     Address 2: ", 272, 31, 1}, {"          City: ", 303, 31, 1},
    {"         State: ", 334, 16, 1}, {"           Zip: ", 350, 11, 1},
    {"       Country: ", 361, 26, 1}, {"   Voice Phone: ", 80, 16, 1},
    {"    Data Phone: ", 96, 16, 1},  {"     Fax Phone: ", 112, 16, 1},
    {"         Alias: ", 398, 26, 1}, {"          From: ", 30, 31, 1},
    {"Security Level: ", 144, 11, 1}, {"        Status: ", 0, 0, 1},
    {"      Password: ", 61, 15, 1},  {" Computer Type: ", 128, 16, 1},
    {"     Secondary: ", 155, 11, 5}, {"       Comment: ", 442, 31, 5},
};
