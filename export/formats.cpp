// The table of the output formats.
#include "format.h"

#include <array>

namespace {

// Ties an output format's name and its enum value to the function that makes its writer and to the
// flags set for it. Both lookups below scan these rows from the top and return the first match, so
// a name or enum value used twice would hide the later row. A new row needs the array's size
// raised with it.
constexpr std::array<FormatEntry, 8> kFormats = {{
    {.name = "csv", .format = ExportFormat::Csv, .make = MakeCsvWriter, .carries_cp437 = true},
    {.name = "tsv", .format = ExportFormat::Tsv, .make = MakeTsvWriter, .carries_cp437 = true},
    {.name = "vcard", .format = ExportFormat::VCard, .make = MakeVCardWriter},
    {.name = "jsonl", .format = ExportFormat::JsonLines, .make = MakeJsonLinesWriter},
    {.name = "xlsx",
     .format = ExportFormat::Xlsx,
     .make = MakeXlsxWriter,
     .records_in_order = true,
     .bytes = true},
    {.name = "labels",
     .format = ExportFormat::Labels,
     .make = MakeLabelWriter,
     .records_in_order = true,
     .bytes = true},
    {.name = "envelopes",
     .format = ExportFormat::Envelopes,
     .make = MakeEnvelopeWriter,
     .records_in_order = true,
     .bytes = true},
    {.name = "letters",
     .format = ExportFormat::Letters,
     .make = MakeLetterWriter,
     .records_in_order = true,
     .bytes = true},
}};

} // namespace

// The match is exact, case included: "csv" finds a row, "CSV" gives null. The pointer is into the
// static table, so the caller never frees it.
const FormatEntry* FindFormat(std::string_view name) {
    for (const FormatEntry& entry : kFormats)
        if (entry.name == name) return &entry;
    return nullptr;
}

const FormatEntry* FindFormat(ExportFormat format) {
    for (const FormatEntry& entry : kFormats)
        if (entry.format == format) return &entry;
    return nullptr;
}
