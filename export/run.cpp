// The export run: the settings, the input, then the records unsorted through
// the pipeline or sorted by their keys, each through the format's writer.
#include "check.h"
#include "export.h"
#include "filter.h"
#include "format.h"
#include "letter_template.h"
#include "output.h"
#include "pipeline.h"
#include "postal.h"
#include "sheets.h"
#include "settings.h"
#include "sort.h"
#include "text.h"
#include "unique.h"
#include "visible.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

using namespace print_field;

// Runs one export from checked options to a committed output, and turns the option texts into the
// values that run needs. RunExport refuses combinations the format cannot carry, then Export loads
// the settings, opens the input, opens the output and makes the format's writer. The header, the
// records and the ending pass through that writer into one ExportOutput, which is committed last,
// so a failure on the way returns before the commit. Failures come back as a status with a text in
// error, often built from errno. A name's position in this table is its field number, also used to
// index PrintFlags, so the order matters.
constexpr std::array<std::string_view, kPrintableFields> kFieldNames = {
    "company",    "title",    "name",          "address1",  "address2",
    "city",       "state",    "zip",           "country",   "phone",
    "data_phone", "fax",      "alias",         "from",      "security_level",
    "status",     "password", "computer_type", "secondary", "comments",
};

std::string ErrorText(int error) {
    return std::strerror(error);
}

// A handle of the file layer, closed when it goes out of scope.
struct ClosingFile {
    // The handle has one owner: a copy of this struct would close the same descriptor a second
    // time.
    ~ClosingFile() {
        if (fd >= 0) dos_close(fd);
    }
    int fd = -1;
};

// The settings as the program would start with them, without creating or
// changing the file: the stored record, or the defaults when there is none
// or it cannot be read.
void LoadExportSettings(const char* path, DEFS& settings) {
    long file_bytes = -1;
    if (ReadSettingsFile(path, settings, file_bytes) == kStatusOk) {
        const std::string problem = SettingsSizeProblem(path, file_bytes);
        if (!problem.empty())
            std::fprintf(stderr, "kembrilo-export: %s\n", VisibleText(problem).c_str());
        return;
    }
    const int why = errno;
    FillDefaultDefinitions(&settings);
    if (why != ENOENT)
        std::fprintf(stderr, "kembrilo-export: %s: %s; using the default settings\n",
                     VisibleText(path).c_str(), dos_error_text(path, why));
}

// The input of a run, open: the user file through the saved filter, a named
// file, or the captured records.
struct ExportInput {
    ClosingFile file;
    std::string name;
    SearchFilter filter;
    // Null means that every record passes, which is how captured records and a named file are
    // exported.
    const SearchFilter* passes = nullptr; // the filter, with --search
};

int OpenExportInput(const ExportOptions& o, const DEFS& settings, const char* home_directory,
                    ExportInput& input, std::string& error) {
    char path[kPathSize];
    if (o.search) {
        input.file.fd = OpenUserFile(settings, path);
        input.name = path[0] != '\0' ? path : kUserFileName;
    } else if (!o.input.empty()) {
        input.name = o.input;
        input.file.fd = dos_sopen(o.input.c_str(), kAccBinary | kAccReadOnly | kAccAsGiven,
                                  kShareDenyNone, kPermRead);
    } else {
        BuildPath(path, home_directory, kCapturedFileName);
        input.name = path;
        input.file.fd = dos_sopen(path, kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
    }
    if (input.file.fd < 0) {
        error = "cannot open " + input.name + ": " + dos_error_text(input.name.c_str(), errno);
        if (errno == ENOENT && o.search)
            error += " (the directory set on the Configuration screen)";
        if (errno == ENOENT && !o.search && o.input.empty())
            error += " (run a search first, or use --search)";
        return kStatusOpen;
    }
    PrepareSearchFilter(settings, input.filter);
    if (o.search) input.passes = &input.filter;
    return kStatusOk;
}

// More than any letter a person writes; a larger file is not a template.
constexpr std::size_t kMaxTemplateSize = 1 << 20;

// Reads and parses the letters' template.
int LoadLetterTemplate(const std::string& path, ExportLayout& layout, std::string& error) {
    ClosingFile file;
    file.fd = dos_sopen(path.c_str(), kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
    if (file.fd < 0) {
        error = "cannot open the template " + path + ": " + ErrorText(errno);
        return kStatusOpen;
    }
    std::string text;
    char piece[16 * 1024];
    for (;;) {
        const int got = dos_read(file.fd, piece, sizeof piece);
        if (got < 0) {
            error = "cannot read the template " + path + ": " + ErrorText(errno);
            return kStatusRead;
        }
        if (got == 0) break;
        text.append(piece, static_cast<std::size_t>(got));
        if (text.size() > kMaxTemplateSize) {
            error = "the template " + path + " is larger than " +
                    std::to_string(kMaxTemplateSize >> 20) + " MiB";
            return kStatusUsage;
        }
    }
    auto letter = std::make_shared<LetterTemplate>();
    std::string problem;
    if (!ParseLetterTemplate(text, *letter, problem)) {
        error = "the template " + path + ", " + problem;
        return kStatusUsage;
    }
    layout.letter = std::move(letter);
    return kStatusOk;
}

// Shrunk and Changed come only from the sorted run, which goes over the file twice; the others can
// come from either way of writing.
enum class RunFailure { None, NoMemory, Read, Shrunk, Changed, Write };

RunFailure FailureOf(StreamResult result) {
    switch (result) {
    case StreamResult::Done: return RunFailure::None;
    case StreamResult::NoMemory: return RunFailure::NoMemory;
    case StreamResult::ReadFailed: return RunFailure::Read;
    case StreamResult::WriteFailed: return RunFailure::Write;
    }
    return RunFailure::None;
}

// The records in file order, formatted on the processors the process may run on.
RunFailure WriteUnsorted(const ExportInput& input, FormatWriter& writer, bool in_order,
                         ExportOutput& out) {
    ExportPipeline pipeline(input.file.fd, writer, input.passes, in_order);
    return FailureOf(pipeline.Run(out));
}

// A sorted run: a key per record first, then the records in key order, read
// by their place in the file (runs of neighbours in one read) past the
// read-ahead. A record that is no longer what its key was made from (the
// board rewrote the file between the passes) ends the run: it may now be a
// user the filter drops, or belong elsewhere in the order.
RunFailure WriteSorted(const ExportInput& input, ExportSort sort, FormatWriter& writer,
                       ExportOutput& out) {
    const int fd = input.file.fd;
    RecordBuffer buffer(kReadRecords);
    if (buffer.chunk == nullptr) return RunFailure::NoMemory;
    UserRecordReader reader{fd, buffer.chunk, kReadRecords};
    SortKeys keys;
    uint64_t record_number = 0;
    for (;;) {
        const int records = ReadUserRecords(reader);
        if (records < 0) return RunFailure::Read;
        if (records == 0) break;
        for (int i = 0; i < records; ++i, ++record_number) {
            const TUserRec& u = buffer.chunk[i];
            if (input.passes != nullptr && !RecordPasses(*input.passes, u)) continue;
            if (!keys.Add(sort == ExportSort::Zip ? ZipKey(u, record_number)
                                                  : NameKey(u, record_number)))
                return RunFailure::NoMemory;
        }
    }
    keys.Sort();
    for (const SortKey* run = keys.begin(); run != keys.end();) {
        const SortKey* run_end = run + 1;
        while (run_end != keys.end() && run_end - run < static_cast<long>(kReadRecords) &&
               run_end->record == (run_end - 1)->record + 1)
            ++run_end;
        const int wanted = static_cast<int>(run_end - run);
        const int got =
            ReadUserRecordsAt(fd, buffer.chunk, static_cast<unsigned>(wanted), run->record);
        if (got < 0) return RunFailure::Read;
        if (got != wanted) return RunFailure::Shrunk;
        for (int i = 0; i < got; ++i) {
            const TUserRec& u = buffer.chunk[i];
            if (RecordDigest(u) != run[i].digest ||
                (input.passes != nullptr && !RecordPasses(*input.passes, u)))
                return RunFailure::Changed;
            if (!out.Advance(writer.Record(out.Cursor(), u))) return RunFailure::Write;
        }
        run = run_end;
    }
    return RunFailure::None;
}

// --unique around the run's writer: a record seen before is left out. It
// keeps what it has seen, so the run hands it the records in order.
class UniqueWriter : public FormatWriter {
  public:
    UniqueWriter(ExportUnique mode, FormatWriter& writer) : filter_(mode), writer_(writer) {}
    void Begin(std::string& out) override { writer_.Begin(out); }
    char* Record(char* p, const TUserRec& u) override {
        return filter_.FirstSeen(u) ? writer_.Record(p, u) : p;
    }
    bool End(std::string& out) override { return writer_.End(out); }
    bool Blank() override { return writer_.Blank(); }
    bool Unfinished() const override { return writer_.Unfinished(); }
    WriterFailure Failure() const override { return writer_.Failure(); }
    long left_out() const { return filter_.left_out(); }

  private:
    UniqueFilter filter_;
    FormatWriter& writer_;
};

} // namespace

// The index must lie in 0 to kPrintableFields - 1, as the numbers from ParseExportFields do.
std::string_view ExportFieldName(int index) {
    return kFieldNames[index];
}

bool ParseExportFields(std::string_view list, std::vector<int>& fields, std::string& why) {
    fields.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string_view name = list.substr(start, end - start);
        const auto found = std::find(kFieldNames.begin(), kFieldNames.end(), name);
        if (found == kFieldNames.end()) {
            why = "unknown field '" + std::string(name) + "' in --fields";
            return false;
        }
        const int index = static_cast<int>(found - kFieldNames.begin());
        if (std::find(fields.begin(), fields.end(), index) != fields.end()) {
            why = "field '" + std::string(name) + "' named twice in --fields";
            return false;
        }
        fields.push_back(index);
        if (end == list.size()) return true;
        start = end + 1;
    }
}

// The password is left out even when its print flag is set; it is exported only when named in the
// field list. The result can be empty, which Export reports as a usage error.
std::vector<int> DefaultExportFields(const DEFS& d) {
    std::vector<int> fields;
    for (int index = 0; index < kPrintableFields; ++index)
        if (index != kPassword && d.PrintFlags[index].get() == kFlagYes) fields.push_back(index);
    return fields;
}

namespace {

// Sets `value` to the choice named `text`; false when none is.
template <typename T, std::size_t N>
bool Choose(std::string_view text, const std::pair<std::string_view, T> (&choices)[N], T& value) {
    // The comparison is exact, case included, and value keeps what it had when nothing matches.
    for (const auto& [name, choice] : choices)
        if (text == name) {
            value = choice;
            return true;
        }
    return false;
}

} // namespace

bool ParseExportFormat(std::string_view text, ExportFormat& format) {
    const FormatEntry* entry = FindFormat(text);
    if (entry == nullptr) return false;
    format = entry->format;
    return true;
}

bool ParseExportSort(std::string_view text, ExportSort& sort) {
    constexpr std::pair<std::string_view, ExportSort> kSorts[] = {
        {"none", ExportSort::None}, {"zip", ExportSort::Zip}, {"name", ExportSort::Name}};
    return Choose(text, kSorts, sort);
}

bool ParseExportEncoding(std::string_view text, ExportEncoding& encoding) {
    // Each accepted spelling needs a row of its own, because Choose does not fold case.
    constexpr std::pair<std::string_view, ExportEncoding> kEncodings[] = {
        {"utf-8", ExportEncoding::Utf8},  {"utf8", ExportEncoding::Utf8},
        {"UTF-8", ExportEncoding::Utf8},  {"cp437", ExportEncoding::Cp437},
        {"CP437", ExportEncoding::Cp437},
    };
    return Choose(text, kEncodings, encoding);
}

bool ParseExportUnique(std::string_view text, ExportUnique& unique) {
    // There is no row for ExportUnique::None, so the text "none" gives false.
    constexpr std::pair<std::string_view, ExportUnique> kUniques[] = {
        {"address", ExportUnique::Address}, {"person", ExportUnique::Person}};
    return Choose(text, kUniques, unique);
}

void AppendExportValue(const TUserRec& u, int index, ExportEncoding encoding, std::string& out) {
    using namespace export_text;
    char scratch[kScratchSize];
    const std::string_view v = FieldValue(u, index, scratch);
    // UTF-8 takes at most four bytes for a character, so this has room for kScratchSize of them.
    char text[4 * kScratchSize];
    char* p = text;
    // The cast keeps characters above 127 from turning negative where char is signed.
    for (const char ch : v)
        PutChar(p, static_cast<unsigned char>(ch), encoding);
    out.append(text, static_cast<std::size_t>(p - text));
}

void AppendExportHeader(const ExportLayout& layout, std::string& out) {
    FindFormat(layout.format)->make(layout)->Begin(out);
}

void AppendExportRecord(const ExportLayout& layout, const TUserRec& u, std::string& out) {
    std::vector<char> text(RecordTextRoom(layout.fields.size()));
    const char* end = FindFormat(layout.format)->make(layout)->Record(text.data(), u);
    out.append(text.data(), static_cast<std::size_t>(end - text.data()));
}

namespace {

// Where a run finds its settings: the home directory with its separator, as
// the program keeps it, and KEMBRILO.DEF in it.
struct ExportHome {
    char directory[kPathSize];
    char settings_file[kPathSize];
    DEFS settings;
};

// The home is a path of the system, as the command line or the environment
// gives it: only '/' separates in it. It is opened once, so that the settings
// and the input are read from the directory it named at the start.
int LoadHome(const std::string& given, ExportHome& home, std::string& error) {
    std::string directory = given;
    if (!directory.empty() && directory.back() != '/') directory += '/';
    if (directory.size() + std::strlen(kSettingsFileName) >= kPathSize ||
        !BuildPath(home.directory, directory, "")) {
        error = given + ": " + ErrorText(ENAMETOOLONG);
        return kStatusOpen;
    }
    if (dos_open_home(home.directory) != 0) {
        error = "cannot open the home directory " + (given.empty() ? "." : given) + ": " +
                ErrorText(errno);
        return kStatusOpen;
    }
    BuildPath(home.settings_file, directory, kSettingsFileName);
    LoadExportSettings(home.settings_file, home.settings);
    return kStatusOk;
}

// The home country of a run: --home-country, else the one the settings'
// return address or the locale names.
HomeCountry RunHomeCountry(const ExportOptions& o, const DEFS& settings) {
    if (o.home_country != nullptr) return {o.home_country, HomeSource::kOption};
    return DefaultHomeCountry(settings, AddressLocaleName());
}

// The fields the settings select, unless --fields named them. Labels,
// envelopes and letters print the address block, whatever the fields;
// --check writes none.
int ChooseFields(ExportOptions& o, const DEFS& settings, std::string& error) {
    ExportLayout& layout = o.layout;
    if (o.fields_given || IsPageFormat(layout.format) || o.check) return kStatusOk;
    layout.fields = DefaultExportFields(settings);
    if (!layout.fields.empty()) return kStatusOk;
    error = "the settings select no fields; name them with --fields";
    return kStatusUsage;
}

// The letters' template, read and parsed before any record is, and their
// paper: the one the home country writes on unless --paper chose.
int PrepareLetters(ExportLayout& layout, std::string& error) {
    if (layout.format != ExportFormat::Letters) return kStatusOk;
    if (const int status = LoadLetterTemplate(layout.pages.letter_file, layout, error);
        status != kStatusOk)
        return status;
    if (layout.pages.paper.empty()) layout.pages.paper = PaperOfCountry(layout.pages.home->alpha2);
    return kStatusOk;
}

std::string OutputName(const ExportOptions& o) {
    return o.output.empty() ? "standard output" : o.output;
}

int WriteFailed(const ExportOptions& o, std::string& error) {
    if (!o.print_queue.empty())
        error = "print queue " + o.print_queue + ": " + print_job_said();
    else
        error = "cannot write " + OutputName(o) + ": " + ErrorText(errno);
    return kStatusWrite;
}

// The print job of --print: the document as it was made, on the paper it
// was made for.
int OpenPrintJob(const ExportOptions& o, const FormatWriter& writer, ExportOutput& out,
                 std::string& error) {
    const FormatEntry& format = *FindFormat(o.layout.format);
    const std::string title = "KEMBRILO " + std::string(format.name);
    const std::string media(writer.Media());
    const bool pages = format.bytes;
    const PrintJobDetails details{o.print_queue.c_str(), title.c_str(),
                                  pages ? PrintDocument::Pdf : PrintDocument::Utf8Text,
                                  media.empty() ? nullptr : media.c_str(), pages};
    return out.OpenPrintJob(details) ? kStatusOk : WriteFailed(o, error);
}

// Opens the output: the print job, or the output file, which never takes
// the place of the records it is made from, nor of the settings.
int OpenExportOutput(const ExportOptions& o, const ExportInput& input, const ExportHome& home,
                     const FormatWriter& writer, ExportOutput& out, std::string& error) {
    if (!o.print_queue.empty()) return OpenPrintJob(o, writer, out, error);
    if (!o.output.empty()) {
        ClosingFile settings_fd;
        settings_fd.fd =
            dos_sopen(home.settings_file, kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
        const bool on_input = out_is_open_file(o.output.c_str(), input.file.fd);
        if (on_input ||
            (settings_fd.fd >= 0 && out_is_open_file(o.output.c_str(), settings_fd.fd))) {
            error = "--output " + o.output + " would replace " +
                    (on_input ? input.name : std::string(home.settings_file));
            return kStatusUsage;
        }
    }
    if (out.Open(o.output, o.layout.encoding)) return kStatusOk;
    if (*out_open_failure() != '\0') {
        error = "cannot write " + OutputName(o) + ": " + out_open_failure();
        return kStatusWrite;
    }
    if (errno == EINVAL) {
        error = "cannot write " + OutputName(o) +
                ": not a file, a FIFO, a socket or a character device";
        return kStatusWrite;
    }
    return WriteFailed(o, error);
}

// The status and the line for standard error of a run that ended early.
int FailureStatus(RunFailure failure, const ExportOptions& o, const ExportInput& input,
                  std::string& error) {
    switch (failure) {
    case RunFailure::None: break;
    case RunFailure::NoMemory: error = "out of memory"; return kStatusNoMemory;
    case RunFailure::Read:
        error = "cannot read " + input.name + ": " + ErrorText(errno);
        return kStatusRead;
    case RunFailure::Shrunk:
        error = "cannot read " + input.name + ": the file became shorter while it was read";
        return kStatusRead;
    case RunFailure::Changed:
        error = "cannot read " + input.name +
                ": records changed while the file was read; run the export again";
        return kStatusRead;
    case RunFailure::Write: return WriteFailed(o, error);
    }
    return kStatusOk;
}

// The format's writer for the run: the workbook's sheet is named after the
// input, the envelopes carry the settings' return address.
std::unique_ptr<FormatWriter> MakeWriter(ExportOptions& o, const DEFS& settings,
                                         const ExportInput& input) {
    ExportLayout& layout = o.layout;
    layout.input_name = input.name;
    for (std::size_t i = 0; i < layout.return_address.size(); ++i)
        layout.return_address[i] =
            slot_text(settings.ReturnAddress[i]).substr(0, sizeof settings.ReturnAddress[i] - 1);
    return FindFormat(layout.format)->make(layout);
}

// The records through the format's writer (inside --unique's, when asked
// for), from the text before the first to the text after the last.
int WriteRecords(const ExportOptions& o, const ExportInput& input, FormatWriter& format_writer,
                 ExportOutput& out, std::string& error) {
    const FormatEntry& format = *FindFormat(o.layout.format);
    UniqueWriter unique(o.unique, format_writer);
    FormatWriter& writer = o.unique == ExportUnique::None ? format_writer : unique;

    std::string text;
    writer.Begin(text);
    if (!out.Append(text)) return WriteFailed(o, error);
    const bool in_order = RecordsInOrder(format, o.unique);
    const RunFailure failure = o.sort == ExportSort::None
                                   ? WriteUnsorted(input, writer, in_order, out)
                                   : WriteSorted(input, o.sort, writer, out);
    if (failure != RunFailure::None) return FailureStatus(failure, o, input, error);
    if (writer.Blank()) {
        std::fprintf(stderr, "kembrilo-export: no record to print; no document made\n");
        return kStatusOk; // the output goes unmade as it goes out of scope
    }
    do {
        text.clear();
        if (!writer.End(text)) {
            if (WriterFailure failure = writer.Failure(); failure.status != 0) {
                error = std::move(failure.text);
                return failure.status;
            }
            return WriteFailed(o, error);
        }
        if (!out.Append(text)) return WriteFailed(o, error);
    } while (writer.Unfinished());
    bool queue_stopped = false;
    if (!out.Commit(&queue_stopped)) return WriteFailed(o, error);
    if (queue_stopped)
        std::fprintf(stderr,
                     "kembrilo-export: print queue %s is stopped: it keeps the job until it is "
                     "started again (cupsenable %s)\n",
                     o.print_queue.c_str(), o.print_queue.c_str());
    if (o.unique != ExportUnique::None)
        std::fprintf(stderr, "kembrilo-export: %ld records left out by --unique %s\n",
                     unique.left_out(), o.unique == ExportUnique::Address ? "address" : "person");
    return kStatusOk;
}

// --check: a line for each record the post cannot deliver, and the count on
// standard error.
int CheckAddresses(const ExportOptions& o, const ExportInput& input, ExportOutput& out,
                   std::string& error) {
    CheckCount count;
    const RunFailure failure =
        FailureOf(CheckRecords(input.file.fd, input.passes, *o.layout.pages.home, out, count));
    if (failure != RunFailure::None) return FailureStatus(failure, o, input, error);
    if (!out.Commit()) return WriteFailed(o, error);
    std::fprintf(stderr, "kembrilo-export: %ld of %ld records cannot be delivered as they stand\n",
                 count.named, count.checked);
    return count.named > 0 ? kStatusUndeliverable : kStatusOk;
}

int Export(ExportOptions& o, std::string& error) {
    ExportHome home;
    if (const int status = LoadHome(o.home, home, error); status != kStatusOk) return status;
    o.layout.pages.home = RunHomeCountry(o, home.settings).country;
    if (const int status = ChooseFields(o, home.settings, error); status != kStatusOk)
        return status;
    if (const int status = PrepareLetters(o.layout, error); status != kStatusOk) return status;
    ExportInput input;
    if (const int status = OpenExportInput(o, home.settings, home.directory, input, error);
        status != kStatusOk)
        return status;
    const std::unique_ptr<FormatWriter> writer = MakeWriter(o, home.settings, input);
    ExportOutput out(RecordTextRoom(o.layout.fields.size()));
    if (const int status = OpenExportOutput(o, input, home, *writer, out, error);
        status != kStatusOk)
        return status;
    if (o.check) return CheckAddresses(o, input, out, error);
    return WriteRecords(o, input, *writer, out, error);
}

} // namespace

std::string HomeCountryInForce(const ExportOptions& o) {
    ExportHome home;
    std::string error;
    if (LoadHome(o.home, home, error) != kStatusOk) FillDefaultDefinitions(&home.settings);
    return DescribeHomeCountry(RunHomeCountry(o, home.settings));
}

int RunExport(ExportOptions o, std::string& error) {
    if (o.output == "-") o.output.clear();
    const FormatEntry* format = FindFormat(o.layout.format);
    if (o.layout.encoding == ExportEncoding::Cp437 && !format->carries_cp437) {
        error = "--encoding cp437 is for csv and tsv; " + std::string(format->name) +
                " is always UTF-8";
        return kStatusUsage;
    }
    if (o.layout.encoding == ExportEncoding::Cp437 && !o.print_queue.empty()) {
        error = "--encoding cp437 cannot go to --print, which sends UTF-8";
        return kStatusUsage;
    }
    // Like a compressor, a document of bytes is not poured onto a terminal.
    if (format->bytes && o.output.empty() && o.print_queue.empty() &&
        out_is_terminal(out_open(nullptr))) {
        error = std::string(format->name) +
                " is no text for a terminal: write it with -o FILE, or print it with "
                "--print QUEUE";
        return kStatusUsage;
    }
    if (o.layout.format == ExportFormat::Letters && o.layout.pages.letter_file.empty()) {
        error = "--format letters needs --template FILE, the letter's text";
        return kStatusUsage;
    }
    // The containers of the standard library throw when memory runs out;
    // the output's temporary file goes as the run unwinds.
    try {
        return Export(o, error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return kStatusNoMemory;
    }
}
