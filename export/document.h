// The formats that write one whole document from the records (a workbook, a
// PDF of labels or of envelopes), behind one small interface: begun once,
// handed each record to write in the run's order, ended once.
#pragma once

#include "export.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Where a document's bytes go, in order; false when they could not be
// written (errno tells why).
using DocumentWrite = std::function<bool(std::string_view bytes)>;

struct DocumentOptions {
    ExportLayout layout;    // the workbook's fields
    std::string sheet_name; // the workbook's sheet
    ExportPageOptions pages;
    std::array<std::string, 5> return_address; // code page 437, as the settings hold it
};

// Each call returns 0, or the status of the failure (40 memory, 70 write)
// with `error` holding the reason.
class DocumentFormat {
  public:
    virtual ~DocumentFormat() = default;
    virtual int Begin(std::string& error) = 0;
    virtual int Record(const TUserRec& u, std::string& error) = 0;
    virtual int End(std::string& error) = 0;
    // Records the format itself left out (incomplete addresses).
    long left_out = 0;
};

std::unique_ptr<DocumentFormat> MakeXlsxDocument(const DocumentOptions& options,
                                                 DocumentWrite write);
std::unique_ptr<DocumentFormat> MakeLabelDocument(const DocumentOptions& options,
                                                  DocumentWrite write);
std::unique_ptr<DocumentFormat> MakeEnvelopeDocument(const DocumentOptions& options,
                                                     DocumentWrite write);

// A record's text in UTF-8 from code page 437, as the PDFs print it: every
// byte through the code-page table, so control bytes show as their PC glyphs.
std::string PageText(std::string_view cp437);
