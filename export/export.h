// The export of user records for today's tools: CSV, TSV, vCard and JSON
// Lines, in UTF-8 or code page 437, a workbook, or PDFs of address labels and
// envelopes, from CAPTURED.DAT or from ALLUSERS.DAT through the saved search.
#pragma once

#include "records.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct Country;

enum class ExportFormat { Csv, Tsv, VCard, JsonLines, Xlsx, Labels, Envelopes, Letters };
// Records left out as the same household or the same person again.
enum class ExportUnique { None, Address, Person };

// The PDFs, which print the address block whatever the fields.
constexpr bool IsPageFormat(ExportFormat f) {
    return f == ExportFormat::Labels || f == ExportFormat::Envelopes || f == ExportFormat::Letters;
}

enum class ExportSort { None, Zip, Name };
enum class ExportEncoding { Utf8, Cp437 };

struct LetterTemplate;

// The choices of the label, envelope and letter PDFs.
struct ExportPageOptions {
    std::string sheet = "5160";  // a name of the label sheet table
    int start = 1;               // the first label's position on the first sheet, from 1
    std::string envelope = "10"; // a name of the envelope table
    std::string font = "DejaVu Sans";
    bool include_incomplete = false; // records without a complete address too
    bool return_address = true;      // the settings' return address on envelopes and letters
    const Country* home = nullptr;   // mail there has no country line; set by the run
    std::string paper;               // the letters' paper by name; empty: by the home country
    std::string letter_file;         // the letters' template
};
// What one run writes: the fields (PrintFlags indices, in output order), the
// format and the encoding; for the whole documents also the page choices, the
// settings' return address (code page 437) and the input's name (a
// workbook's sheet is named after it).
struct ExportLayout {
    ExportFormat format = ExportFormat::Csv;
    ExportEncoding encoding = ExportEncoding::Utf8;
    std::vector<int> fields;
    ExportPageOptions pages;
    std::array<std::string, 5> return_address;
    std::string input_name;
    std::shared_ptr<const LetterTemplate> letter; // the letters' template, parsed
    bool safe_cells = false; // a value that a spreadsheet takes for a formula gets a '
};

struct ExportOptions {
    ExportLayout layout;
    bool fields_given = false; // layout.fields came from --fields
    ExportSort sort = ExportSort::None;
    bool search = false;     // ALLUSERS.DAT through the saved filter
    std::string input;       // a user file; empty: CAPTURED.DAT in the home
    std::string home;        // the settings' directory; empty: the current one
    std::string output;      // empty or "-": standard output
    std::string print_queue; // a print queue to send the document to, instead of the output
    ExportUnique unique = ExportUnique::None;
    const Country* home_country = nullptr; // --home-country; none: the settings' or the locale's
    bool check = false; // name the undeliverable records instead of writing a list
};

// The exit statuses of the command besides those of the program's files.
inline constexpr int kStatusUsage = 2;
inline constexpr int kStatusUndeliverable = 1; // --check named a record

// The name of each field, by PrintFlags index.
std::string_view ExportFieldName(int index);

// Parses a --fields list into field indices. Returns false, with the line
// that names the offending entry in `why`, for a name that is no field (or an
// empty entry) and for a field named again.
bool ParseExportFields(std::string_view list, std::vector<int>& fields, std::string& why);

// The fields selected in the settings, in index order; the password only when
// asked for by name, so never here.
std::vector<int> DefaultExportFields(const DEFS& d);

// Parsers of the option values; false for a value that is none of them.
bool ParseExportFormat(std::string_view text, ExportFormat& format);
bool ParseExportSort(std::string_view text, ExportSort& sort);
bool ParseExportEncoding(std::string_view text, ExportEncoding& encoding);
bool ParseExportUnique(std::string_view text, ExportUnique& unique);

// The text before the first record (the header row of CSV and TSV) and the
// text of one record, appended to `out`.
void AppendExportHeader(const ExportLayout& layout, std::string& out);
void AppendExportRecord(const ExportLayout& layout, const TUserRec& u, std::string& out);
// The value of one field as CSV and TSV hold it before quoting (the entries of
// Secondary and Comment joined with "; "), in the encoding, appended to `out`.
void AppendExportValue(const TUserRec& u, int index, ExportEncoding encoding, std::string& out);

// The home country a run with these options writes for, and where it comes
// from, as --help tells it: "GERMANY (the locale de_DE.UTF-8)". Reads the
// settings of the options' home directory.
std::string HomeCountryInForce(const ExportOptions& o);

// Runs one export, or with `check` the address check. Returns 0,
// kStatusUndeliverable when the check named a record, or the exit status of
// the failure (2 usage, 40 out of memory, 50 open, 60 read, 70 write) with
// `error` holding the line for standard error.
// The settings file is read, never created or changed.
int RunExport(ExportOptions options, std::string& error);
