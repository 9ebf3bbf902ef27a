// kembrilo-export --check: the records whose address the post cannot deliver
// as it stands, each with the reasons.
#pragma once

#include "filter.h"
#include "output.h"
#include "pipeline.h"
#include "postal.h"

#include <string>

// The reasons the post cannot deliver to the record's address, "; " between
// them, appended to `reasons`: nothing when it can. Only what certainly
// stops a letter counts; a doubtful address is taken as deliverable. An
// empty Country is the `home` country.
void AppendUndeliverableReasons(const TUserRec& u, const Country& home, std::string& reasons);

struct CheckCount {
    long checked = 0; // the records looked at (those the filter keeps)
    long named = 0;   // of them, those the post cannot deliver
};

// Reads the user file at `fd` from its start, looks at each record `passes`
// keeps (every record when null) and writes a line for each one the post
// cannot deliver: its number in the file from 1, its name and the reasons,
// a tab between them. errno tells why a run failed.
StreamResult CheckRecords(int fd, const SearchFilter* passes, const Country& home,
                          ExportOutput& out, CheckCount& count);
