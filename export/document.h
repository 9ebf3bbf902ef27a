// What the whole-document formats (a workbook, the PDFs) share: their
// libraries hand over the document's bytes as they make them; the writer
// passes them on in the room each Record call has, and the rest piece by
// piece from End, so that no document is held whole.
#pragma once

#include "format.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

// Where a document's bytes go, in order; false when they could not be taken
// (errno tells why).
using DocumentWrite = std::function<bool(std::string_view bytes)>;

class DocumentBytes {
  public:
    DocumentWrite Writer() {
        return [this](std::string_view bytes) {
            pending_.append(bytes);
            return true;
        };
    }
    // Moves what is pending, up to the room every record has, to p; returns
    // the end.
    char* Drain(char* p) {
        const std::size_t n = std::min(pending_.size() - at_, kRecordTextBase);
        std::memcpy(p, pending_.data() + at_, n);
        at_ += n;
        if (at_ == pending_.size()) {
            pending_.clear();
            at_ = 0;
        }
        return p + n;
    }
    // Appends what is pending to `out` and forgets it.
    void DrainAll(std::string& out) {
        out.append(pending_, at_);
        pending_.clear();
        at_ = 0;
    }

  private:
    std::string pending_;
    std::size_t at_ = 0;
};

// A record's text in UTF-8 from code page 437, as the PDFs print it: every
// byte through the code-page table, so control bytes show as their PC glyphs.
std::string PageText(std::string_view cp437);
