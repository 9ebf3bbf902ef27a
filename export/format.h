// The interface every output format implements, and the table of formats.
//
// To add a format: write export/format_NAME.cpp with a class derived from
// FormatWriter and a Make...Writer function for it; add its value to
// ExportFormat (export.h) and a row to kFormats (formats.cpp) with the name
// --format takes; list the file in CMakeLists.txt. A format whose output is one
// document (a workbook, a PDF) keeps its records in Record and writes in End.
#pragma once

#include "export.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// More than the longest text one record can give in any text format: 20
// fields of at most 158 characters, each character at most 6 bytes (a JSON
// escape), the vCard folds and the property names.
inline constexpr std::size_t kMaxRecordText = 32 * 1024;

// The header row of a table of values: the names of the fields with
// `separator` between them, then `row_end`; appended to `out`.
inline void AppendHeaderRow(std::string& out, const std::vector<int>& fields, char separator,
                            std::string_view row_end) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += separator;
        out += ExportFieldName(fields[i]);
    }
    out += row_end;
}

// Why a document could not be made when the fault is the writer's own (its
// scratch file, its fonts, the memory its libraries need) rather than a write
// of the output.
struct WriterFailure {
    int status = 0;   // kStatusWrite or kStatusNoMemory; 0: no fault of its own
    std::string text; // the line for standard error
};

class FormatWriter {
  public:
    virtual ~FormatWriter() = default;
    // The text before the first record (a header row), appended to `out`.
    virtual void Begin(std::string& out) { (void)out; }
    // Writes one record's text at p, which has room for kMaxRecordText
    // bytes; returns its end. Unless WholeDocument(), called from several
    // threads at once, so it must change nothing of the writer.
    virtual char* Record(char* p, const TUserRec& u) = 0;
    // The text after the last record, appended to `out`; false (errno set)
    // when the document could not be made.
    virtual bool End(std::string& out) {
        (void)out;
        return true;
    }
    // True when Record gathers the records into a document of the writer's
    // own: the records then come one by one, in output order, in one thread.
    virtual bool WholeDocument() const { return false; }
    // True when End has more of the document to give: the run calls End
    // again, so that a large document is never held whole.
    virtual bool Unfinished() const { return false; }
    // After End failed: the writer's own fault, if that is why.
    virtual WriterFailure Failure() const { return {}; }
};

struct FormatEntry {
    std::string_view name; // as --format takes it
    ExportFormat format;
    std::unique_ptr<FormatWriter> (*make)(const ExportLayout& layout);
    bool carries_cp437 = false; // --encoding cp437 allowed; otherwise UTF-8 only
    bool text_cells = false;    // cells a spreadsheet reads as typed: --safe-cells
};

// Every format, by --format name; null for a format that is none of them.
const FormatEntry* FindFormat(std::string_view name);
const FormatEntry* FindFormat(ExportFormat format);

std::unique_ptr<FormatWriter> MakeCsvWriter(const ExportLayout& layout);
std::unique_ptr<FormatWriter> MakeTsvWriter(const ExportLayout& layout);
std::unique_ptr<FormatWriter> MakeVCardWriter(const ExportLayout& layout);
std::unique_ptr<FormatWriter> MakeJsonLinesWriter(const ExportLayout& layout);
std::unique_ptr<FormatWriter> MakeXlsxWriter(const ExportLayout& layout);
std::unique_ptr<FormatWriter> MakeLabelWriter(const ExportLayout& layout);
std::unique_ptr<FormatWriter> MakeEnvelopeWriter(const ExportLayout& layout);
