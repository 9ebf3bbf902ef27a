// Process entry of kembrilo-export: installs the real PC services, reads the
// command line and turns the run's status into the exit code.
#include "export.h"
#include "format.h"
#include "postal.h"
#include "sheets.h"
#include "visible.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <initializer_list>
#include <string>
#include <vector>

#ifndef KEMBRILO_VERSION
// Stands in when the build does not define KEMBRILO_VERSION. A build that does must give a quoted
// string, since --version prints the value through %s.
#define KEMBRILO_VERSION "unknown"
#endif

namespace {

// The option names, value lists and defaults here are written by hand. A change to kOptions, to
// the parsers or to the defaults in ExportOptions does not reach this text by itself.
constexpr const char* kUsage =
    "Usage: kembrilo-export [OPTIONS] [FILE]\n"
    "Writes the user records of FILE (default: CAPTURED.DAT in the home directory)\n"
    "as a mailing list for today's tools.\n"
    "\n"
    "  --home DIR          directory of KEMBRILO.DEF and CAPTURED.DAT (default:\n"
    "                      $KEMBRILO_HOME, else the current directory)\n"
    "  --search            read ALLUSERS.DAT from the settings' directory and keep\n"
    "                      the users the program's search keeps; no FILE then\n"
    "  --format FORMAT     csv (default), tsv, vcard, jsonl, xlsx (a workbook),\n"
    "                      labels, envelopes or letters (PDF, ready for lp)\n"
    "  --fields LIST       comma-separated fields, in this order; default: those\n"
    "                      selected on the Print Field Select screen, without\n"
    "                      password. Fields: company, title, name, address1,\n"
    "                      address2, city, state, zip, country, phone, data_phone,\n"
    "                      fax, alias, from, security_level, status, password,\n"
    "                      computer_type, secondary, comments\n"
    "  --sort ORDER        none (file order, default), zip or name\n"
    "  --encoding ENC      utf-8 (default) or cp437 (the bytes as stored; csv and\n"
    "                      tsv only)\n"
    "  --safe-cells        csv and tsv for a spreadsheet: a value that begins with\n"
    "                      = + - @, tab or CR gets a ' first, so it is no formula\n"
    "  --unique WHAT       address: one record per household (Address 1 and the\n"
    "                      5-digit ZIP); person: one per name at an address\n"
    "  --check             write no list: name each record whose address the post\n"
    "                      cannot deliver (number, name, reasons), a count on\n"
    "                      standard error; exit 1 when any is named\n"
    "  --sheet NAME        the label sheet (default 5160); 'list' shows them\n"
    "  --start N           the first label's position on the first sheet\n"
    "  --envelope SIZE     10 (default), DL, C5 or C6\n"
    "  --template FILE     the letters' text: UTF-8, a blank line between\n"
    "                      paragraphs, {name}, {zip}, ... for any --fields name,\n"
    "                      {given}, {family}, {date}; {{ and }} for braces\n"
    "  --paper PAPER       the letters' paper: letter (#10 window envelope) or a4\n"
    "                      (DIN 5008 form B, DL or C5/6 window); default: the\n"
    "                      home country's, Letter in the US, Canada, Mexico and\n"
    "                      the like, else A4\n"
    "  --no-return-address envelopes and letters without the settings' return\n"
    "                      address\n"
    "  --include-incomplete labels, envelopes and letters for incomplete\n"
    "                      addresses too\n"
    "  --font NAME         the font of labels, envelopes and letters (default\n"
    "                      DejaVu Sans)\n"
    "  --print QUEUE       send the labels, envelopes, letters or text to the CUPS\n"
    "                      queue QUEUE as one job, on the paper they are made for\n"
    "                      and at their own size, instead of standard output\n"
    "  --home-country CODE the country of a record without a Country, whose mail\n"
    "                      has no country line on labels, envelopes and letters\n"
    "                      and whose rules --check applies: an ISO 3166 code (DE,\n"
    "                      DEU) or a name;\n"
    "                      default: the country the last line of the return\n"
    "                      address names, else the locale's (LC_ALL, LC_ADDRESS,\n"
    "                      LANG), else the United States\n"
    "  -o, --output FILE   write FILE (mode 0600, replaced whole) instead of\n"
    "                      standard output; a device, FIFO or socket of yours or\n"
    "                      root's is written into as it is; - is standard output\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 --check named a record, 2 usage error, 40 out of\n"
    "memory, 50 an input file cannot be opened, 60 a read error, 70 a write error\n"
    "or a print queue that does not exist or refused the job.\n";

// The values start at 256, above any character code, so that none can equal what getopt_long
// returns for a short option ('o', 'h', 'V') or for an error (':' or '?'). kSheet, for example, is
// 263. They are used by name alone, so their order is free.
enum Option {
    kHome = 256,
    kSearch,
    kFormat,
    kFields,
    kSort,
    kEncoding,
    kUnique,
    kSheet,
    kStart,
    kEnvelope,
    kNoReturnAddress,
    kIncludeIncomplete,
    kFont,
    kSafeCells,
    kTemplate,
    kPaper,
    kCheck,
    kPrint,
    kHomeCountry
};

// Each row has a null flag pointer, which makes getopt_long return the row's last value. Rows that
// hold a letter share the switch case of the short option, so --output and -o run the same code.
// getopt_long finds the end of the table by the all-zero row, which must stay last. It also
// accepts an unambiguous beginning of a long name, so a new name can make a shorthand ambiguous
// that worked before; an exact name such as --home still wins over --home-country.
constexpr option kOptions[] = {
    {"home", required_argument, nullptr, kHome},
    {"search", no_argument, nullptr, kSearch},
    {"format", required_argument, nullptr, kFormat},
    {"fields", required_argument, nullptr, kFields},
    {"sort", required_argument, nullptr, kSort},
    {"encoding", required_argument, nullptr, kEncoding},
    {"unique", required_argument, nullptr, kUnique},
    {"sheet", required_argument, nullptr, kSheet},
    {"start", required_argument, nullptr, kStart},
    {"envelope", required_argument, nullptr, kEnvelope},
    {"no-return-address", no_argument, nullptr, kNoReturnAddress},
    {"include-incomplete", no_argument, nullptr, kIncludeIncomplete},
    {"font", required_argument, nullptr, kFont},
    {"output", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"safe-cells", no_argument, nullptr, kSafeCells},
    {"template", required_argument, nullptr, kTemplate},
    {"paper", required_argument, nullptr, kPaper},
    {"check", no_argument, nullptr, kCheck},
    {"print", required_argument, nullptr, kPrint},
    {"home-country", required_argument, nullptr, kHomeCountry},
    {nullptr, 0, nullptr, 0},
};

// One bit for each enumerator, by its position in ExportFormat: Csv is 0 and gives 1, Labels is 5
// and gives 32.
constexpr unsigned FormatBit(ExportFormat format) {
    return 1u << static_cast<unsigned>(format);
}
// Joins the bits into one set: labels, envelopes and letters give 32 + 64 + 128 = 224. It is
// constexpr so that the table below can be built at compile time.
constexpr unsigned Formats(std::initializer_list<ExportFormat> formats) {
    unsigned bits = 0;
    for (const ExportFormat f : formats)
        bits |= FormatBit(f);
    return bits;
}
// Has the bits of formats yet to be added set as well, so a row written as "every format but
// these" accepts a new format without a change.
constexpr unsigned kEveryFormat = ~0u;

// The options that shape one kind of output, and the formats each one
// shapes: with any other format it would be ignored, so it is refused.
struct FormatBoundOption {
    // The value getopt_long returns for the option, as kept in the list of given options.
    int option;
    // A set of FormatBit bits; a clear bit means the option is refused with that format.
    unsigned formats;
};
// An option without a row here, such as --sort or --unique, is not refused for its format by
// OptionNotFor. Keep one row for an option: OptionNotFor refuses as soon as one row lacks the
// format, so two rows would allow only the formats they have in common. A row also makes --check
// refuse the option, unless ShapesTheList exempts it.
constexpr FormatBoundOption kFormatBoundOptions[] = {
    {kSheet, Formats({ExportFormat::Labels})},
    {kStart, Formats({ExportFormat::Labels})},
    {kIncludeIncomplete,
     Formats({ExportFormat::Labels, ExportFormat::Envelopes, ExportFormat::Letters})},
    {kFont, Formats({ExportFormat::Labels, ExportFormat::Envelopes, ExportFormat::Letters})},
    {kHomeCountry, Formats({ExportFormat::Labels, ExportFormat::Envelopes, ExportFormat::Letters})},
    {kEnvelope, Formats({ExportFormat::Envelopes})},
    {kNoReturnAddress, Formats({ExportFormat::Envelopes, ExportFormat::Letters})},
    {kTemplate, Formats({ExportFormat::Letters})},
    {kPaper, Formats({ExportFormat::Letters})},
    {kSafeCells, Formats({ExportFormat::Csv, ExportFormat::Tsv})},
    // Labels, envelopes and letters print the address block, whatever the
    // fields; a letter's placeholders name any field.
    {kFields, kEveryFormat &
                  ~Formats({ExportFormat::Labels, ExportFormat::Envelopes, ExportFormat::Letters})},
    // A workbook is for a spreadsheet program, not for a printer.
    {kPrint, kEveryFormat & ~Formats({ExportFormat::Xlsx})},
};

// The long name of an option, as the user writes it.
std::string LongName(int option) {
    // Compares the returned value, not the spelling, so an option typed in a shortened form is
    // reported under its full name.
    for (const struct option& o : kOptions)
        if (o.val == option) return std::string("--") + o.name;
    return "?";
}

// The first option given that does not shape `format`; 0 for none.
int OptionNotFor(ExportFormat format, const std::vector<int>& given) {
    // The outer loop follows the command line, so the message names the first offender as typed.
    // With --sheet and no --format, the format is still Csv: bit 1 against the row's 32 gives 0,
    // and --sheet is refused.
    for (const int option : given)
        for (const FormatBoundOption& bound : kFormatBoundOptions)
            if (bound.option == option && (bound.formats & FormatBit(format)) == 0) return option;
    // No option has the value 0, since the enum starts at 256 and the short options are letters.
    return 0;
}

// The options of what a list holds, how it looks and where it goes, which
// --check, writing no list, does not take: those of every list, and those
// bound to formats but the home country, which the check reads too.
bool ShapesTheList(int option) {
    // These four have no row in the format table, so the loop below would not find them.
    if (option == kFormat || option == kSort || option == kEncoding || option == kUnique)
        return true;
    // Has to come before the loop, because the home country does have a row in the table and would
    // be found there.
    if (option == kHomeCountry) return false;
    for (const FormatBoundOption& bound : kFormatBoundOptions)
        if (bound.option == option) return true;
    // What is left goes with --check: --home, --search and --output, for example.
    return false;
}

// Returns the status so that a caller can report and leave in one statement. The text may quote
// the command line, so it passes through VisibleText: an ESC typed in a value appears as ^[, and a
// line break as ^J, which keeps the problem on one line.
int UsageError(const std::string& problem) {
    std::fprintf(stderr, "kembrilo-export: %s\nTry 'kembrilo-export --help' for more.\n",
                 VisibleText(problem).c_str());
    return kStatusUsage;
}

// The sheet table, for --sheet list.
int ListSheets() {
    std::printf("%-6s %-6s %-7s %-6s %s\n", "SHEET", "PAPER", "GRID", "LABELS", "LABEL SIZE");
    for (const LabelSheet& s : kLabelSheets) {
        const char* unit = s.unit == PaperUnit::Inch ? "in" : "mm";
        const std::string grid = std::to_string(s.columns) + " x " + std::to_string(s.rows);
        // The names are printed by pointer and length, so they need no NUL at their end; printf
        // takes such a length as an int, hence the casts. %.4g drops trailing zeros: 2.625 stays
        // 2.625 and 1.0 becomes 1.
        std::printf("%-6.*s %-6.*s %-7s %-6d %.4g x %.4g %s\n", static_cast<int>(s.name.size()),
                    s.name.data(), static_cast<int>(s.paper.size()), s.paper.data(), grid.c_str(),
                    s.Labels(), s.label_width, s.label_height, unit);
    }
    // Output to a file or pipe is buffered, so a full disk may show only when the buffer is
    // flushed. Without this check the command would report success for a lost table.
    return std::fflush(stdout) == 0 ? 0 : kStatusWrite;
}

// The names of a table's rows, comma-separated.
template <typename Table> std::string Names(const Table& table) {
    std::string names;
    for (const auto& row : table)
        names += (names.empty() ? "" : ", ") + std::string(row.name);
    return names;
}

// The unknown option getopt_long just met: a short one by its letter
// (optopt; inside "-ab" optind still names the whole argument, or the one
// before it), a long one as written.
std::string OptionName(char* argv[]) {
    if (optopt != 0) return std::string("-") + static_cast<char>(optopt);
    // getopt_long has already stepped past a long option it does not know, so the argument before
    // optind is the one to quote.
    return argv[optind - 1];
}

} // namespace

// The loop checks each value by itself; rules that join several options wait until it has ended,
// so the order on the command line does not matter to them. --version and --sheet list answer at
// once, and whatever follows them is not read.
int main(int argc, char* argv[]) {
    ExportOptions o;
    // Kept apart from o.home because --home with an empty value is still a choice: it means the
    // current directory and must keep KEMBRILO_HOME from being used.
    bool home_given = false;
    std::vector<int> given; // the options on the command line
    bool help = false;      // shown once every option is read: it tells the home country
    opterr = 0;             // the messages are ours
    for (;;) {
        // The leading ':' makes getopt_long return ':' for a missing value and '?' only for other
        // errors, which gives each its own message below.
        const int c = getopt_long(argc, argv, ":o:hV", kOptions, nullptr);
        if (c == -1) break;
        // optarg is null for an option that takes no value, and a std::string must not be built
        // from a null pointer.
        const std::string value = optarg != nullptr ? optarg : "";
        given.push_back(c);
        switch (c) {
        case kHome:
            o.home = value;
            home_given = true;
            break;
        case kSearch: o.search = true; break;
        case kSafeCells: o.layout.safe_cells = true; break;
        case kCheck: o.check = true; break;
        case kFormat:
            if (!ParseExportFormat(value, o.layout.format))
                return UsageError("unknown format '" + value +
                                  "' (csv, tsv, vcard, jsonl, xlsx, labels, envelopes or letters)");
            break;
        case kFields: {
            std::string why;
            if (!ParseExportFields(value, o.layout.fields, why)) return UsageError(why);
            o.fields_given = true;
            break;
        }
        case kSort:
            if (!ParseExportSort(value, o.sort))
                return UsageError("unknown sort order '" + value + "' (none, zip or name)");
            break;
        case kEncoding:
            if (!ParseExportEncoding(value, o.layout.encoding))
                return UsageError("unknown encoding '" + value + "' (utf-8 or cp437)");
            break;
        case kUnique:
            if (!ParseExportUnique(value, o.unique))
                return UsageError("unknown --unique '" + value + "' (address or person)");
            break;
        case kSheet:
            // Tested before the lookup, since "list" is a request and not the name of a sheet.
            if (value == "list") return ListSheets();
            // A name that gets past this test is in the table, which the check of --start after
            // the loop relies on when it uses the lookup's result directly.
            if (FindLabelSheet(value) == nullptr)
                return UsageError("unknown label sheet '" + value + "' (" + Names(kLabelSheets) +
                                  "; --sheet list shows them)");
            o.layout.pages.sheet = value;
            break;
        case kStart: {
            int start = 0;
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), start);
            // Three tests: ec catches an empty value, a word or a number too big for an int; the
            // end position catches text after the number, as in "3x"; the last catches 0 and
            // negatives. The upper limit has to wait, because --sheet may still follow.
            if (ec != std::errc() || end != value.data() + value.size() || start < 1)
                return UsageError("--start needs a label position from 1");
            o.layout.pages.start = start;
            break;
        }
        case kEnvelope:
            if (FindEnvelope(value) == nullptr)
                return UsageError("unknown envelope '" + value + "' (10, DL, C5 or C6)");
            o.layout.pages.envelope = value;
            break;
        case kTemplate:
            if (value.empty()) return UsageError("--template needs a file name");
            o.layout.pages.letter_file = value;
            break;
        case kPaper:
            if (FindLetterPaper(value) == nullptr)
                return UsageError("unknown paper '" + value + "' (" + Names(kLetterPapers) + ")");
            o.layout.pages.paper = value;
            break;
        case kNoReturnAddress: o.layout.pages.return_address = false; break;
        case kIncludeIncomplete: o.layout.pages.include_incomplete = true; break;
        case kFont:
            if (value.empty()) return UsageError("--font needs a font name");
            o.layout.pages.font = value;
            break;
        case kPrint:
            // An empty print_queue stands for no queue, so an empty value would send the document
            // to standard output without a word.
            if (value.empty()) return UsageError("--print needs a print queue's name");
            o.print_queue = value;
            break;
        case kHomeCountry:
            // A null home_country means that the option was not given and the settings or the
            // locale decide, so an unknown name has to stop here.
            o.home_country = FindCountry(value);
            if (o.home_country == nullptr)
                return UsageError("unknown country '" + value +
                                  "' in --home-country (an ISO 3166 code or a name)");
            break;
        case 'o':
            // An empty output means standard output, so an empty value is refused; "-" is the way
            // to ask for it.
            if (value.empty()) return UsageError("--output needs a file name");
            o.output = value;
            break;
        case 'h': help = true; break;
        case 'V':
            std::printf("kembrilo-export %s\n", KEMBRILO_VERSION);
            return std::fflush(stdout) == 0 ? 0 : kStatusWrite;
        case ':': return UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
        default: return UsageError("unknown option '" + OptionName(argv) + "'");
        }
    }
    if (!home_given) {
        const char* variable = std::getenv("KEMBRILO_HOME"); // the option wins
        if (variable != nullptr) o.home = variable;
    }
    if (help) {
        platform_use_host_command(); // the settings are read for the home country
        // fputs writes the text as it stands, so a percent sign in it would need no doubling.
        std::fputs(kUsage, stdout);
        std::printf("\nHome country now: %s\n", HomeCountryInForce(o).c_str());
        return std::fflush(stdout) == 0 ? 0 : kStatusWrite;
    }
    // One FILE at most: the first argument that is no option is taken, and a second one is an
    // error.
    if (optind < argc) o.input = argv[optind++];
    if (optind < argc) return UsageError(std::string("unexpected argument '") + argv[optind] + "'");
    if (o.search && !o.input.empty())
        return UsageError("--search reads ALLUSERS.DAT from the settings; give no FILE with it");
    // The check skips OptionNotFor. --format is refused here, so the format is still Csv, and
    // OptionNotFor would turn away --home-country, which the check accepts.
    if (o.check) {
        for (const int option : given)
            if (ShapesTheList(option))
                return UsageError("--check writes no list; " + LongName(option) +
                                  " does not go with it");
    } else if (const int option = OptionNotFor(o.layout.format, given); option != 0) {
        return UsageError(LongName(option) + " does not apply to --format " +
                          std::string(FindFormat(o.layout.format)->name));
    }
    // An explicit "--output -" is not empty either, so it is refused with --print too.
    if (!o.print_queue.empty() && !o.output.empty())
        return UsageError("--print and --output together: the document goes to one of them");

    // Runs for every format; the defaults stand in where the options were not given, so the
    // default sheet must stay in the table. On a sheet of 30 labels, 30 is accepted and 31
    // refused.
    if (const int labels = FindLabelSheet(o.layout.pages.sheet)->Labels();
        o.layout.pages.start > labels)
        return UsageError("--start " + std::to_string(o.layout.pages.start) + ": sheet " +
                          o.layout.pages.sheet + " has " + std::to_string(labels) + " labels");

    platform_use_host_command();
    std::string error;
    const int status = RunExport(o, error);
    // The message depends on the text and not on the status, so a run can report something and
    // still exit with 0 or 1. It may hold file names, hence VisibleText.
    if (!error.empty()) std::fprintf(stderr, "kembrilo-export: %s\n", VisibleText(error).c_str());
    return status;
}
