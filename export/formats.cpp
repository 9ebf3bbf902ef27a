// The table of the output formats.
#include "format.h"

#include <array>

namespace {

constexpr std::array<FormatEntry, 8> kFormats = {{
    {"csv", ExportFormat::Csv, MakeCsvWriter, true, true},
    {"tsv", ExportFormat::Tsv, MakeTsvWriter, true, true},
    {"vcard", ExportFormat::VCard, MakeVCardWriter},
    {"jsonl", ExportFormat::JsonLines, MakeJsonLinesWriter},
    {"xlsx", ExportFormat::Xlsx, MakeXlsxWriter},
    {"labels", ExportFormat::Labels, MakeLabelWriter},
    {"envelopes", ExportFormat::Envelopes, MakeEnvelopeWriter},
    {"letters", ExportFormat::Letters, MakeLetterWriter},
}};

} // namespace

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
