// The interface every output format implements, and the table of formats.
//
// To add a format: write export/format_NAME.cpp with a class derived from
// FormatWriter and a Make...Writer function for it; add its value to
// ExportFormat (export.h) and a row to kFormats (formats.cpp) with the name
// --format takes; list the file in CMakeLists.txt. A writer whose Record
// changes the writer itself (a workbook or a PDF being built) is marked
// records_in_order in its row: the run then hands it the records one by one,
// in output order, on one thread.
#pragma once

#include "export.h"
#include "text.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The room every record's text has: what a document's writer hands on in one
// Record call, and more than a vCard's lines besides its fields (BEGIN, FN,
// N, END).
inline constexpr std::size_t kRecordTextBase = 32 * 1024;
// More than one field can add to a record's text in any text format: its
// longest value, each byte at most 6 (a JSON escape), the vCard folds, the
// property or key name, quotes and separators, and the 15 bytes a piece-wise
// copy writes past its end.
inline constexpr std::size_t kFieldTextRoom = 8 * export_text::kScratchSize;

// The room one record's text needs with this many fields (a field may not be
// chosen twice, but the room does not count on it).
inline constexpr std::size_t RecordTextRoom(std::size_t fields) {
    return kRecordTextBase + fields * kFieldTextRoom;
}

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
    // Writes one record's text at p, which has room for
    // RecordTextRoom(fields of the layout) bytes; returns its end. A
    // document's writer gives there the bytes its library has made so far,
    // up to that room. Unless the run takes the records in order
    // (RecordsInOrder), called from several threads at once, so it must
    // change nothing of the writer.
    virtual char* Record(char* p, const TUserRec& u) = 0;
    // The text after the last record, appended to `out`; false (errno set)
    // when the document could not be made.
    virtual bool End(std::string& out) {
        (void)out;
        return true;
    }
    // Asked after the last record, before End: true when the writer makes a
    // document for paper and no record reached it. The run then makes no
    // document at all, so no blank sheet goes to a printer; the writer has
    // said on standard error what it left out.
    virtual bool Blank() { return false; }
    // True when End has more of the document to give: the run calls End
    // again, so that a large document is never held whole.
    virtual bool Unfinished() const { return false; }
    // After End failed: the writer's own fault, if that is why.
    virtual WriterFailure Failure() const { return {}; }
    // The paper a document of pages is made for, as CUPS and lp(1) name the
    // media ("Letter", "iso_dl_110x220mm"); empty for a text.
    virtual std::string_view Media() const { return {}; }
};

struct FormatEntry {
    std::string_view name; // as --format takes it
    ExportFormat format;
    std::unique_ptr<FormatWriter> (*make)(const ExportLayout& layout);
    bool carries_cp437 = false;    // --encoding cp437 allowed; otherwise UTF-8 only
    bool records_in_order = false; // Record builds a document of the writer's own
    // A document of bytes, not text (a workbook, a PDF): never written to a
    // terminal, and printed as a PDF.
    bool bytes = false;
};

// True when a run's records must reach the writer one by one, in output
// order, on one thread: the format builds a document, or --unique keeps the
// records it has seen.
inline bool RecordsInOrder(const FormatEntry& format, ExportUnique unique) {
    return format.records_in_order || unique != ExportUnique::None;
}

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
// Without layout.letter a letter has no text; without a paper of
// kLetterPapers in layout.pages.paper it is on the first of them.
std::unique_ptr<FormatWriter> MakeLetterWriter(const ExportLayout& layout);
