// Print field selection, print options with the return-address editor, and
// the listing and envelope output.
#include "kembrilo.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

char TextOutputFile[kPathSize];
int PerformPrintFlag = 0;

namespace {

using namespace print_field;

constexpr const char* kCapturedTemp = "CAPTURED.$$$";
// The print queue refused the run's job when it was complete, or lost it.
constexpr const char* kPrinterRefusedLine =
    "ERROR:  The printer did not take the job (see lpstat).  CAPTURED.TXT is written.";

constexpr int kReturnAddressLines = 5;
constexpr int kReturnAddressLength = 31; // characters of a line, without its NUL

// 1 while the printer is in use for this run; 0 once the user gave up on a
// printer that is not ready.
int retry_print_flag = 1;

bool IsYes(const le16& flag) {
    return flag.get() == kFlagYes;
}
bool IsNo(const le16& flag) {
    return flag.get() == kFlagNo;
}

// A line of a return address, at most 31 characters even when a damaged
// settings file left its NUL out.
std::string_view ReturnAddressText(const char (&line)[32]) {
    return slot_text(line).substr(0, kReturnAddressLength);
}

// --- the output ---------------------------------------------------------------

constexpr std::array<std::string_view, kPrintableFields> kFieldLabels = {
    "       Company: ", "         Title: ", "          Name: ", "     Address 1: ",
    "     Address 2: ", "          City: ", "         State: ", "           Zip: ",
    "       Country: ", "   Voice Phone: ", "    Data Phone: ", "     Fax Phone: ",
    "         Alias: ", "          From: ", "Security Level: ", "        Status: ",
    "      Password: ", " Computer Type: ", "     Secondary: ", "       Comment: ",
};

// The single-line fields by index; empty for the others.
constexpr std::string_view SingleField(const TUserRec& u, int index) {
    return PrintFieldText(u, index);
}

// Where SingleField takes field `index` from: the offset of its length byte
// in the record and its capacity, read off SingleField itself with a record
// whose every field is full, so that the fields' places are written once.
std::pair<std::size_t, std::size_t> SingleFieldPlace(int index) {
    TUserRec full;
    std::memset(&full, 0xFF, sizeof full);
    const std::string_view value = SingleField(full, index);
    const auto* const base = reinterpret_cast<const char*>(&full);
    return {static_cast<std::size_t>(value.data() - base) - 1, value.size()};
}

struct OutputOptions {
    bool labels;       // Print Field Names
    bool printer;      // not Print to File Only
    bool envelopes;    // Print Envelopes
    bool skip_partial; // envelopes without Include Incomplete Envelopes
};

// A value or a constant text is copied in whole runs of this many bytes,
// whatever its length, and the output goes on where it ends: every text
// field of a record has that many bytes of the record after its first
// character, each constant text as many bytes of room after it, and the
// text of a block as many bytes of room after its end.
constexpr std::size_t kValueRun = 32;
static_assert(offsetof(TUserRec, Comment) + sizeof(TUserRec::Comment) + kValueRun <=
              sizeof(TUserRec));
// The addressee lines are read in the same runs.
static_assert(kValueRun == kAddresseeRun);

// A constant text of a line, short enough to be put as one run.
struct ShortText {
    std::array<char, kValueRun> bytes{};
    std::size_t size = 0;
};

// The longest prefix: a label and the envelope's four tabs.
constexpr std::size_t kLongestPrefix =
    std::max_element(kFieldLabels.begin(), kFieldLabels.end(),
                     [](std::string_view a, std::string_view b) { return a.size() < b.size(); })
        ->size() +
    4;
static_assert(kLongestPrefix <= kValueRun);

ShortText MakeShortText(std::string_view text) {
    ShortText t;
    t.size = std::min(text.size(), kValueRun);
    std::copy_n(text.begin(), t.size, t.bytes.begin());
    return t;
}

// What every record of a run prints, worked out once from the settings: the
// envelope's return-address block, then one step per chosen field with the
// constant text before each of its lines (label and tabs), then the end. The
// texts are CAPTURED.TXT's bytes, each line ended by CR LF.
struct OutputPlan {
    enum class Kind : uint8_t { Single, Addressee, Status, Secondary, Comment };
    struct Step {
        Kind kind;
        int index;
        ShortText prefix;
        std::size_t field = 0;    // Single: the offset of its length byte
        std::size_t capacity = 0; // and of how many characters it holds
    };
    std::string head; // head_size bytes, then a run's room
    std::size_t head_size = 0;
    std::vector<Step> steps;
    // The text before each addressee line of an envelope, by field (the city
    // line's under kCity).
    std::array<ShortText, kPrintableFields> addressee_prefix;
    ShortText tail;
    std::size_t bound = 0; // the most bytes one record's text can take
};

// No text field holds more than this many characters.
constexpr std::size_t kLongestValue = 30;
static_assert(sizeof(TUserRec::Company.text) <= kLongestValue &&
              sizeof(TUserRec::From.text) <= kLongestValue &&
              sizeof(TUserRec::Comment[0].text) <= kLongestValue && kLongestValue <= kValueRun);
// The most one step adds besides five times its prefix: five lines of a
// field (Comment: 5 x 30 characters, each an LF at worst and so two bytes,
// and the CR LF), or the city line (city, state, ZIP, country, doubled at
// worst, their separators and the three line ends and the form feed), or
// the status (at most 11 digits and sign).
constexpr std::size_t kStepBound = 5 * (2 * kLongestValue + 2);
static_assert(kStepBound >= 2 * (30 + 15 + 10 + 25) + 4 + 7);

// The bytes of a text in CAPTURED.TXT: each LF stored as CR LF.
std::string FileText(std::string_view text) {
    std::string stored;
    for (const char ch : text) {
        if (ch == '\n') stored += '\r';
        stored += ch;
    }
    return stored;
}

OutputPlan MakePlan(const DEFS& d, const OutputOptions& opt) {
    OutputPlan plan;
    const std::string_view tabs = opt.envelopes ? "\t\t\t\t" : "";
    if (opt.envelopes) {
        for (const auto& line : d.ReturnAddress) {
            plan.head += FileText(ReturnAddressText(line));
            plan.head += "\r\n";
        }
        plan.head += "\r\n\r\n\r\n\r\n\r\n";
    }
    plan.head_size = plan.head.size();
    plan.head.append(kValueRun, '\0');
    bool addressee = false;
    for (int index = 0; index < 30; ++index) {
        if (!IsYes(d.PrintFlags[index]) || index >= kPrintableFields) continue;
        const std::string label(opt.labels ? kFieldLabels[index] : "");
        OutputPlan::Step step{OutputPlan::Kind::Single, index,
                              MakeShortText(label + std::string(tabs))};
        if (opt.envelopes && index <= kCountry) {
            // The envelope field set: one block of addressee lines; the city
            // line never carries a label.
            plan.addressee_prefix[index] = index < kCity ? step.prefix : MakeShortText(tabs);
            plan.bound += plan.addressee_prefix[index].size;
            if (addressee) continue;
            addressee = true;
            // Five lines and the city line, each LF doubled at worst, their
            // line ends, and the blank lines and form feed after them.
            plan.bound += kStepBound + 2 * kCityLineSize + 2 + 5;
            plan.steps.push_back({OutputPlan::Kind::Addressee, index, {}});
            continue;
        }
        switch (index) {
        case kStatus: step = {OutputPlan::Kind::Status, index, MakeShortText(label + ' ')}; break;
        case kSecondary: step.kind = OutputPlan::Kind::Secondary; break;
        case kComment: step.kind = OutputPlan::Kind::Comment; break;
        default: break;
        }
        if (step.kind == OutputPlan::Kind::Single)
            std::tie(step.field, step.capacity) = SingleFieldPlace(index);
        plan.bound += 5 * step.prefix.size + kStepBound;
        plan.steps.push_back(std::move(step));
    }
    plan.tail = MakeShortText(opt.envelopes ? "" : "\r\n\r\n");
    plan.bound += plan.head_size + plan.tail.size;
    return plan;
}

char* Put(char* out, std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

char* Put(char* out, const ShortText& text) {
    std::memcpy(out, text.bytes.data(), kValueRun);
    return out + text.size;
}

// `size` bytes of `text` copied in whole runs: text has room for the last
// one after its end.
char* PutRuns(char* out, const char* text, std::size_t size) {
    for (std::size_t at = 0; at < size; at += kValueRun)
        std::memcpy(out + at, text + at, kValueRun);
    return out + size;
}

// A bit for each of the kValueRun bytes at text that is c, the first
// byte's lowest.
uint32_t RunBytes(const uint8_t* text, uint8_t c) {
    static_assert(kValueRun == 32);
    return bytes_equal<16>(text, c) | bytes_equal<16>(text + 16, c) << 16;
}

// The rest of a value from its first NUL or LF on: a NUL ends it, an LF (a
// damaged record) is stored as CR LF, as every other LF.
char* PutRest(char* out, const uint8_t* text, std::size_t length) {
    for (std::size_t i = 0; i < length && text[i] != 0; ++i) {
        if (text[i] == '\n') *out++ = '\r';
        *out++ = static_cast<char>(text[i]);
    }
    return out;
}

// A text field's value as the listing shows it (see shown_text), in
// CAPTURED.TXT's bytes. `field` is its length byte, `capacity` how many
// characters follow it. The value is found and copied a word at a time.
char* PutField(char* out, const uint8_t* field, std::size_t capacity) {
    const std::size_t length = field[0] < capacity ? field[0] : capacity;
    const uint8_t* const text = field + 1;
    std::memcpy(out, text, kValueRun);
    const auto stop = static_cast<std::size_t>(
        std::countr_zero(RunBytes(text, 0) | RunBytes(text, '\n') | uint64_t{1} << length));
    if (stop == length) return out + length;
    return PutRest(out + stop, text + stop, length - stop);
}

template <std::size_t N> char* PutText(char* out, const PStr<N>& field) {
    return PutField(out, &field.len, N - 1);
}

char* PutLineEnd(char* out) {
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

// An addressee line, already cut at its NUL, in CAPTURED.TXT's bytes: copied
// in whole runs, each looked over for an LF (the line may be read so, see
// kAddresseeRun).
char* PutAddresseeLine(char* out, std::string_view line) {
    const auto* const text = reinterpret_cast<const uint8_t*>(line.data());
    const std::size_t length = line.size();
    std::size_t at = 0;
    do {
        std::memcpy(out + at, text + at, kValueRun);
        uint64_t feeds = RunBytes(text + at, '\n');
        if (length - at < kValueRun) feeds &= (uint64_t{1} << (length - at)) - 1;
        if (feeds != 0) {
            const std::size_t stop = at + static_cast<std::size_t>(std::countr_zero(feeds));
            return PutRest(out + stop, text + stop, length - stop);
        }
        at += kValueRun;
    } while (at < length);
    return out + length;
}

template <std::size_t N> char* PutLine(char* out, const ShortText& prefix, const PStr<N>& field) {
    return PutLineEnd(PutText(Put(out, prefix), field));
}

// Writes the whole text of one record at `out`, which has room for
// plan.bound bytes and a run; returns its end.
char* RecordText(const TUserRec& u, const OutputPlan& plan, char* out) {
    const auto* const record = reinterpret_cast<const uint8_t*>(&u);
    out = PutRuns(out, plan.head.data(), plan.head_size);
    for (const OutputPlan::Step& step : plan.steps) {
        switch (step.kind) {
        case OutputPlan::Kind::Single:
            out = PutField(Put(out, step.prefix), record + step.field, step.capacity);
            out = PutLineEnd(out);
            break;
        case OutputPlan::Kind::Addressee: {
            AddresseeBlock block;
            MakeAddresseeBlock(u, block);
            for (int i = 0; i < block.count; ++i) {
                const AddresseeLine& line = block.lines[static_cast<std::size_t>(i)];
                out = PutAddresseeLine(Put(out, plan.addressee_prefix[line.field]), line.text);
                out = PutLineEnd(out);
            }
            out = Put(out, "\r\n\r\n\f");
            break;
        }
        case OutputPlan::Kind::Status:
            out = Put(out, step.prefix);
            out = std::to_chars(out, out + 16, u.Status.get()).ptr;
            out = PutLineEnd(out);
            break;
        case OutputPlan::Kind::Secondary:
            for (const auto& entry : u.Secondary)
                out = PutLine(out, step.prefix, entry);
            break;
        case OutputPlan::Kind::Comment:
            for (const auto& entry : u.Comment)
                out = PutLine(out, step.prefix, entry);
            break;
        }
    }
    return Put(out, plan.tail);
}

// Sends a record's text to the printer, byte by byte, for as long as the
// user does not give up on a printer that is not ready. The printer gets
// the text as it was before CAPTURED.TXT's line ends: a bare LF where the
// file holds CR LF.
void SendToPrinter(std::string_view stored) {
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (retry_print_flag == 0) return;
        if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n') continue;
        const int byte = static_cast<unsigned char>(stored[i]);
        while (Print(byte) > 0) {
            if (TryPrintAgain() == 0) {
                retry_print_flag = 0;
                break;
            }
        }
    }
}

void SetEnvelopeFieldSet(DEFS& d) {
    for (int i = 0; i < 30; ++i)
        d.PrintFlags[i].set(i <= kZip ? kFlagYes : kFlagNo);
}

// Brings the stored settings back after an envelope run, so that the run's
// envelope field set stays only where it was stored: a save of the print
// options with envelopes on stores it as the field selection (PrintOptions).
// Should the settings file be unreadable now, the field selection the run
// replaced is put back by hand.
void RestoreAfterEnvelopes(const std::array<le16, 30>& stored_flags) {
    if (LoadDefinitions() != kStatusOk) {
        for (int i = 0; i < 30; ++i)
            definitions->PrintFlags[i] = stored_flags[i];
    }
}

enum class RunResult {
    Done,
    NoCapture,
    DatUnopenable,
    TxtUnopenable,
    ReadFailed,
    WriteFailed,
    PrinterRefused, // the listing is written, the print queue did not take the job
};

// A print run reads and formats its records in blocks, several at once on
// the processors the program may use, while the blocks' texts go to the
// printer and the file in order on the program's own thread.
constexpr unsigned kBlockRecords = kPrintBlockRecords;

// One block of records and its text. The buffers are taken once per run
// and hold a whole block (its text as long as it can be): memory does not
// grow with the file, and only the bytes a block really fills are touched.
struct PrintSlot {
    std::unique_ptr<TUserRec[]> records;
    int count = 0;                       // records read; -1: the read failed
    std::unique_ptr<char[]> text;        // the records' texts, one after the other
    std::size_t used = 0;                // bytes of text
    std::unique_ptr<std::size_t[]> ends; // where each record's text ends

    bool Take(std::size_t text_bound) {
        records.reset(new (std::nothrow) TUserRec[kBlockRecords]);
        text.reset(new (std::nothrow) char[kBlockRecords * text_bound + kValueRun]);
        ends.reset(new (std::nothrow) std::size_t[kBlockRecords]);
        return records && text && ends;
    }
};

struct PrintJob {
    const OutputOptions& opt;
    const OutputPlan& plan;
    int dat_fd;
    int print_fd;
    std::vector<PrintSlot> slots;
    RunResult result = RunResult::Done;
};

// Reads block `block` of CAPTURED.DAT into the slot and writes its texts.
// Runs on a worker thread: touches nothing but the slot.
void MakeBlock(long block, int slot_index, void* context) {
    PrintJob& job = *static_cast<PrintJob*>(context);
    PrintSlot& slot = job.slots[static_cast<std::size_t>(slot_index)];
    slot.count = ReadUserRecordsAt(job.dat_fd, slot.records.get(), kBlockRecords,
                                   static_cast<uint64_t>(block) * kBlockRecords);
    char* const text = slot.text.get();
    char* out = text;
    for (int i = 0; i < slot.count; ++i) {
        const TUserRec& u = slot.records[static_cast<std::size_t>(i)];
        // An incomplete address gives no envelope when those are left out:
        // its text is empty.
        if (!job.opt.skip_partial || AddressComplete(u)) out = RecordText(u, job.plan, out);
        slot.ends[static_cast<std::size_t>(i)] = static_cast<std::size_t>(out - text);
    }
    slot.used = static_cast<std::size_t>(out - text);
}

bool WriteText(int fd, const char* text, std::size_t size) {
    return dos_write(fd, text, static_cast<unsigned>(size)) == static_cast<int>(size);
}

// Sends a made block on: with the printer, record by record, each to the
// printer and then to the file, so that a failed write ends the run right
// after the record it failed on, as the printer saw it; to the file only, in
// one write. False once the run ends.
bool TakeBlock(long, int slot_index, void* context) {
    PrintJob& job = *static_cast<PrintJob*>(context);
    const PrintSlot& slot = job.slots[static_cast<std::size_t>(slot_index)];
    if (slot.count < 0) {
        job.result = RunResult::ReadFailed;
        return false;
    }
    if (job.opt.printer) {
        std::size_t start = 0;
        for (int i = 0; i < slot.count; ++i) {
            const std::size_t end = slot.ends[static_cast<std::size_t>(i)];
            if (end == start) continue; // a record that prints nothing
            if (retry_print_flag == 1) SendToPrinter({slot.text.get() + start, end - start});
            if (!WriteText(job.print_fd, slot.text.get() + start, end - start)) {
                job.result = RunResult::WriteFailed;
                return false;
            }
            start = end;
        }
    } else if (slot.used > 0 && !WriteText(job.print_fd, slot.text.get(), slot.used)) {
        job.result = RunResult::WriteFailed;
        return false;
    }
    // A block that is not full met the end of the file.
    return slot.count == static_cast<int>(kBlockRecords);
}

RunResult RunOutput() {
    const OutputOptions opt = {
        IsYes(definitions->PrintFunctions[kFnFieldNames]),
        IsNo(definitions->PrintFunctions[kFnFileOnly]),
        IsYes(definitions->PrintFunctions[kFnEnvelopes]),
        IsYes(definitions->PrintFunctions[kFnEnvelopes]) &&
            IsNo(definitions->PrintFunctions[kFnIncompleteEnvelopes]),
    };
    retry_print_flag = 1;

    if (data_chunk == nullptr) return RunResult::ReadFailed;
    if (!BuildPath(CapturedPath, HomeDirectory, kCapturedFileName)) return RunResult::DatUnopenable;
    const int dat_fd =
        dos_sopen(CapturedPath, kAccBinary | kAccReadOnly, kShareDenyNone, kPermRead);
    if (dat_fd < 0) return errno == ENOENT ? RunResult::NoCapture : RunResult::DatUnopenable;

    // The new listing is written to a file of its own, created by this run
    // (a stale one, link or not, is removed first), and takes the place of
    // CAPTURED.TXT only once it is complete: a run that fails, on a full disk
    // for instance, leaves the previous listing as it was. CAPTURED.TXT
    // carries users' addresses and phone numbers: only its owner may read it.
    // Its texts come with their CR LF line ends already: the file is written
    // as they are.
    char temp_file[kPathSize];
    int print_fd = -1;
    if (BuildPath(TextOutputFile, HomeDirectory, kCapturedTextName) &&
        BuildPath(temp_file, HomeDirectory, kCapturedTemp) &&
        (dos_unlink(temp_file) == 0 || errno == ENOENT)) {
        print_fd = dos_sopen(temp_file,
                             kAccBinary | kAccAppend | kAccCreate | kAccExclusive | kAccWriteOnly,
                             kShareDenyNone, kPermWrite | kPermPrivate);
    }
    if (print_fd < 0) {
        dos_close(dat_fd);
        return RunResult::TxtUnopenable;
    }

    // One print run: a printer served by a print queue gets it as one job.
    if (opt.printer)
        printer_run_begin(opt.envelopes ? "KEMBRILO envelopes" : "KEMBRILO listing",
                          opt.envelopes ? PrintRunKind::Envelopes : PrintRunKind::Listing);
    const OutputPlan plan = MakePlan(*definitions, opt);
    PrintJob job{opt, plan, dat_fd, print_fd, {}};
    // The blocks the file holds, and one more: the run reads on until a read
    // meets the end.
    const long size = dos_lseek(dat_fd, 0, kSeekEnd);
    if (size < 0) {
        job.result = RunResult::ReadFailed;
    } else {
        const long records = size / static_cast<long>(sizeof(TUserRec));
        // A slot for each formatter, one being written and three ahead: the
        // calling thread formats too while it waits for a block, and a
        // formatter that finds no free slot sleeps.
        const int slots = processors_formatters(FormatWork::PrintRun) + 4;
        job.slots.resize(static_cast<std::size_t>(slots));
        bool taken = true;
        for (PrintSlot& slot : job.slots)
            taken = taken && slot.Take(plan.bound);
        if (taken)
            run_blocks(records / kBlockRecords + 1, slots, MakeBlock, TakeBlock, &job);
        else
            job.result = RunResult::ReadFailed; // no memory for the blocks
    }
    RunResult result = job.result;
    const bool job_taken = !opt.printer || printer_run_end();
    dos_close(dat_fd);
    // Renamed while still open, so that the file renamed is the one written;
    // the rename fails when the last bytes gathered for it cannot be stored.
    const bool renamed = result == RunResult::Done && dos_rename(temp_file, TextOutputFile) == 0;
    if (!renamed) result = result == RunResult::Done ? RunResult::WriteFailed : result;
    if (dos_close(print_fd) != 0 && result == RunResult::Done) result = RunResult::WriteFailed;
    if (!renamed) dos_unlink(temp_file);
    if (result == RunResult::Done && !job_taken) result = RunResult::PrinterRefused;
    return result;
}

} // namespace

int PrintCapturedRecords() {
    const bool envelopes = IsYes(definitions->PrintFunctions[kFnEnvelopes]);
    std::array<le16, 30> stored_flags;
    for (int i = 0; i < 30; ++i)
        stored_flags[i] = definitions->PrintFlags[i];
    if (envelopes) SetEnvelopeFieldSet(*definitions);

    const RunResult result = RunOutput();

    if (envelopes) RestoreAfterEnvelopes(stored_flags);

    switch (result) {
    case RunResult::Done: return kStatusOk;
    case RunResult::NoCapture:
        ShowErrorLine("Nothing to print: there is no CAPTURED.DAT. Run Perform Search first.");
        return kStatusOpen;
    case RunResult::DatUnopenable:
        ShowErrorLine("ERROR:  Unable to open CAPTURED.DAT.  Nothing was printed.");
        return kStatusOpen;
    case RunResult::TxtUnopenable:
        ShowErrorLine("ERROR:  Unable to create CAPTURED.TXT.  Nothing was printed.");
        return kStatusOpen;
    case RunResult::ReadFailed:
        ShowErrorLine("ERROR:  Unable to read CAPTURED.DAT.  The listing was not written.");
        return kStatusRead;
    case RunResult::WriteFailed:
        ShowErrorLine("ERROR:  Unable to write CAPTURED.TXT.  The listing was not written.");
        return kStatusWrite;
    case RunResult::PrinterRefused: ShowErrorLine(kPrinterRefusedLine); return kStatusWrite;
    }
    return kStatusOk;
}

// --- print options and return-address editor ----------------------------------

namespace {

constexpr int kOptionRow = 15;
constexpr int kFlagCol = 7;
constexpr int kAddressRow = 16;
constexpr int kAddressCol = 40;
constexpr int kOptions = 6;

constexpr std::array<const char*, kOptions> kOptionLabels = {
    " Print Field Names   ", " Print to File Only  ",         " Print to File & Printer",
    " Print Envelopes  ",    " Include Incomplete Envelopes", " Edit Return Address ",
};

int FlagAttr(const le16& flag) {
    return IsYes(flag) ? attr_BKYL : attr_BKGY;
}

void DrawFlag(int row, int col, const le16& flag, int attr) {
    ScrPutc(static_cast<unsigned char>(row), static_cast<unsigned char>(col),
            static_cast<unsigned char>(flag.get() & 0xFF), attr);
}

void DrawReturnAddress(const DEFS& d, int attr) {
    for (int i = 0; i < kReturnAddressLines; ++i) {
        ScrPrintf(kAddressRow + i, kAddressCol, Repeat(' ', kReturnAddressLength).c_str(),
                  attr_BKLCY);
        ScrPrintf(kAddressRow + i, kAddressCol,
                  std::string(ReturnAddressText(d.ReturnAddress[i])).c_str(), attr);
    }
}

void DrawOptionsScreen() {
    for (int i = 0; i < kOptions; ++i) {
        DrawFlag(kOptionRow + i, kFlagCol, definitions->PrintFunctions[i], attr_BKYL);
        ScrPrintf(kOptionRow + i, kFlagCol + 1, kOptionLabels[i], attr_BLLCY);
    }
    ScrPrintf(15, 39, " Return Address for Envelopes ", attr_BLLCY);
    DrawReturnAddress(*definitions, FlagAttr(definitions->PrintFunctions[kFnEditReturnAddress]));

    ScrPrintf(24, 0, "  Tab", attr_WRD);
    ScrPrintf(24, 5, " Next Field   ", attr_WBK);
    ScrPrintf(24, 19, "Space Bar", attr_WRD);
    ScrPrintf(24, 28, " Toggle Y/N   ", attr_WBK);
    ScrPrintf(24, 42, "Enter", attr_WRD);
    ScrPrintf(24, 47, " Print   ", attr_WBK);
    ScrPrintf(24, 56, "AltS", attr_WRD);
    ScrPrintf(24, 60, " Save   ", attr_WBK);
    ScrPrintf(24, 68, "ESC", attr_WRD);
    ScrPrintf(24, 71, " Cancel ", attr_WBK);
}

void RedrawOptions(const DEFS& edited) {
    for (int i = 0; i < kOptions; ++i)
        DrawFlag(kOptionRow + i, kFlagCol, edited.PrintFunctions[i],
                 FlagAttr(edited.PrintFunctions[i]));
    DrawReturnAddress(edited, FlagAttr(edited.PrintFunctions[kFnEditReturnAddress]));
}

// Edits the five return-address lines until Esc or F10; the typed text stays
// in edited either way.
void EditReturnAddress(DEFS& edited) {
    ScrPrintf(24, 68, "F10", attr_WRDFL);
    ScrPrintf(24, 71, " Accept ", attr_WBK);
    for (int i = 0; i < kReturnAddressLines; ++i) {
        ScrPrintf(kAddressRow + i, kAddressCol, Repeat(' ', kReturnAddressLength).c_str(),
                  attr_BKYL);
        ScrPrintf(kAddressRow + i, kAddressCol,
                  std::string(ReturnAddressText(edited.ReturnAddress[i])).c_str(), attr_BKYL);
    }
    int line = 0;
    int subediting = 1;
    while (subediting == 1) {
        const int key = ScrGets(kAddressRow + line, kAddressCol, kReturnAddressLength, attr_BKYL,
                                edited.ReturnAddress[line]);
        switch (key) {
        case KB_ENTER:
        case KB_TAB:
        case KB_DOWN: line = (line + 1) % kReturnAddressLines; break;
        case KB_SHIFT_TAB:
        case KB_UP: line = (line + kReturnAddressLines - 1) % kReturnAddressLines; break;
        case KB_ESC:
        case KB_F10: subediting = 0; break;
        default: break; // the same line again
        }
    }
    ScrPrintf(24, 68, "ESC", attr_WRD);
    ScrPrintf(24, 71, " Cancel ", attr_WBK);
}

// Flips a 'Y'/'N' flag; any other value stays as it is. Returns true when the
// flag changed.
bool Toggle(le16& flag) {
    if (IsYes(flag)) {
        flag.set(kFlagNo);
        return true;
    }
    if (IsNo(flag)) {
        flag.set(kFlagYes);
        return true;
    }
    return false;
}

void SpaceOnOption(DEFS& edited, int function) {
    le16* f = edited.PrintFunctions;
    switch (function) {
    case kFnFieldNames:
        if (IsNo(f[kFnFieldNames])) {
            f[kFnEnvelopes].set(kFlagNo);
            f[kFnIncompleteEnvelopes].set(kFlagNo);
        }
        Toggle(f[kFnFieldNames]);
        return;
    case kFnFileOnly:
        if (IsYes(f[kFnFileOnly])) {
            f[kFnFileOnly].set(kFlagNo);
            f[kFnFileAndPrinter].set(kFlagYes);
        } else if (IsNo(f[kFnFileOnly])) {
            f[kFnFileOnly].set(kFlagYes);
            if (IsYes(f[kFnFileAndPrinter])) f[kFnFileAndPrinter].set(kFlagNo);
        }
        return;
    case kFnFileAndPrinter:
        if (IsYes(f[kFnFileAndPrinter])) {
            f[kFnFileAndPrinter].set(kFlagNo);
            f[kFnFileOnly].set(kFlagYes);
        } else if (IsNo(f[kFnFileAndPrinter])) {
            f[kFnFileAndPrinter].set(kFlagYes);
            f[kFnFileOnly].set(kFlagNo);
        }
        return;
    case kFnEnvelopes:
        if (IsYes(f[kFnEnvelopes])) {
            f[kFnEnvelopes].set(kFlagNo);
            f[kFnIncompleteEnvelopes].set(kFlagNo);
        } else if (IsNo(f[kFnEnvelopes])) {
            f[kFnEnvelopes].set(kFlagYes);
            f[kFnFieldNames].set(kFlagNo);
        }
        return;
    case kFnIncompleteEnvelopes:
        if (IsYes(f[kFnIncompleteEnvelopes]))
            f[kFnIncompleteEnvelopes].set(kFlagNo);
        else if (IsNo(f[kFnIncompleteEnvelopes]) && IsYes(f[kFnEnvelopes]))
            f[kFnIncompleteEnvelopes].set(kFlagYes);
        return;
    case kFnEditReturnAddress: {
        le16& flag = f[kFnEditReturnAddress];
        Toggle(flag);
        DrawFlag(kOptionRow + kFnEditReturnAddress, kFlagCol, flag, FlagAttr(flag));
        if (IsYes(flag)) EditReturnAddress(edited);
        flag.set(kFlagNo);
        DrawFlag(kOptionRow + kFnEditReturnAddress, kFlagCol, flag, attr_BKGY);
        return;
    }
    default: return;
    }
}

// The options stage: returns true when the output is to run.
bool PrintOptions() {
    DrawOptionsScreen();
    DEFS edited = *definitions;
    int editing = 1;
    int function = 0;
    PerformPrintFlag = 0;

    // Stores edited, with envelopes on the envelope field set as its field
    // selection; returns true when the print question has to follow.
    auto save = [&]() {
        if (IsYes(edited.PrintFunctions[kFnEnvelopes])) SetEnvelopeFieldSet(edited);
        SaveDefinitions(EditorKind::Copy, &edited);
        CursOff();
        if (PerformPrintFlag == 1) return true;
        editing = 0;
        return false;
    };
    auto ask_to_print = [&]() {
        const int answer = AskToPrint();
        CursOff();
        if (answer == 1)
            editing = 0;
        else
            ReplaceAskBox();
    };

    while (editing == 1) {
        RedrawOptions(edited);
        CursPos(static_cast<unsigned char>(kOptionRow + function), kFlagCol);
        switch (bios_read_key()) {
        case KB_TAB:
        case KB_DOWN: function = (function + 1) % kOptions; break;
        case KB_SHIFT_TAB:
        case KB_UP: function = (function + kOptions - 1) % kOptions; break;
        case KB_SPACE: SpaceOnOption(edited, function); break;
        case KB_ALT_S:
            if (save()) ask_to_print();
            break;
        case KB_ESC:
            if (AskToSave(&edited) != 1) {
                CursOff();
                return false;
            }
            if (save()) ask_to_print();
            break;
        case KB_ENTER:
            if (AskToSave(&edited) == 1) {
                PerformPrintFlag = 1;
                if (save()) ask_to_print();
            } else {
                edited = *definitions;
                RedrawOptions(edited);
                ask_to_print();
            }
            break;
        default: break;
        }
    }
    CursOff();
    return true;
}

} // namespace

int PrintResults() {
    if (PrintOptions()) PrintCapturedRecords();
    return 0;
}

// --- print field selection -----------------------------------------------------

namespace {

constexpr int kGridRow = 13;
constexpr int kFieldsPerColumn = 10;
constexpr int kSelectableFields = 20;

constexpr std::array<const char*, kSelectableFields> kGridLabels = {
    " Company             ", " Title               ", " Name                ",
    " Address 1           ", " Address 2           ", " City                ",
    " State               ", " ZIP                 ", " Country             ",
    " Voice Phone         ", " Data Phone          ", " FAX Phone           ",
    " Alias               ", " From                ", " Security Level      ",
    " Status              ", " Password            ", " Computer Type       ",
    " Secondaries         ", " Comments            ",
};
constexpr const char* kFutureLabel = " Future Field        ";

int GridRow(int field) {
    return kGridRow + field % kFieldsPerColumn;
}
int GridCol(int field) {
    return field < kFieldsPerColumn ? 7 : 29;
}

void DrawFieldSelectScreen() {
    ScrPrintf(10, 0, FrameRow(kBoxTopLeft, kBoxHorizontal, kBoxTopRight).c_str(), attr_BLW);
    ScrPrintf(11, 0, (std::string(1, kBoxVertical) + " ").c_str(), attr_BLW);
    ScrPrintf(11, 2, "                       Select which Field(s) to Print                       ",
              attr_BLW);
    ScrPrintf(11, 78, (" " + std::string(1, kBoxVertical)).c_str(), attr_BLW);
    for (int i = 0; i < kFieldsPerColumn; ++i) {
        const int row = kGridRow + i;
        ScrPrintf(row, 0, (kBoxVertical + Repeat(' ', 6)).c_str(), attr_BLW);
        ScrPrintf(row, 7, " ", attr_BKYL);
        ScrPrintf(row, 8, kGridLabels[i], attr_BLLCY);
        ScrPrintf(row, 29, " ", attr_BKYL);
        ScrPrintf(row, 30, kGridLabels[i + kFieldsPerColumn], attr_BLLCY);
        ScrPrintf(row, 51, " ", attr_BKYL);
        ScrPrintf(row, 52, kFutureLabel, attr_BLLBK);
        ScrPrintf(row, 73, (Repeat(' ', 6) + kBoxVertical).c_str(), attr_BLW);
    }
    ScrPrintf(23, 0, FrameRow(kBoxBottomLeft, kBoxHorizontal, kBoxBottomRight).c_str(), attr_BLW);

    ScrPrintf(24, 0, "      AltS", attr_WRD);
    ScrPrintf(24, 10, " Save     ", attr_WBK);
    ScrPrintf(24, 20, "TAB", attr_WRD);
    ScrPrintf(24, 23, " Next Field     ", attr_WBK);
    ScrPrintf(24, 39, "SPACE BAR", attr_WRD);
    ScrPrintf(24, 48, " Toggle Y/N     ", attr_WBK);
    ScrPrintf(24, 64, "ESC", attr_WRD);
    ScrPrintf(24, 67, " Cancel      ", attr_WBK);
}

void DrawFieldFlag(const DEFS& d, int field) {
    DrawFlag(GridRow(field), GridCol(field), d.PrintFlags[field], FlagAttr(d.PrintFlags[field]));
}

} // namespace

int PrintFieldSelect() {
    DrawFieldSelectScreen();
    DEFS edited = *definitions;
    for (int field = 0; field < kSelectableFields; ++field)
        DrawFieldFlag(edited, field);

    int editing = 1;
    int field = 0;
    auto save = [&]() {
        SaveDefinitions(EditorKind::Copy, &edited);
        editing = 0;
        CursOff();
    };
    while (editing == 1) {
        CursPos(static_cast<unsigned char>(GridRow(field)),
                static_cast<unsigned char>(GridCol(field)));
        switch (bios_read_key()) {
        case KB_SPACE:
            if (Toggle(edited.PrintFlags[field])) DrawFieldFlag(edited, field);
            break;
        case KB_TAB: field = (field + 1) % kSelectableFields; break;
        case KB_SHIFT_TAB: field = (field + kSelectableFields - 1) % kSelectableFields; break;
        case KB_DOWN:
            if (field != kFieldsPerColumn - 1 && field != kSelectableFields - 1) ++field;
            break;
        case KB_UP:
            if (field != 0 && field != kFieldsPerColumn) --field;
            break;
        case KB_RIGHT:
            if (field < kFieldsPerColumn) field += kFieldsPerColumn;
            break;
        case KB_LEFT:
            if (field >= kFieldsPerColumn) field -= kFieldsPerColumn;
            break;
        case KB_ALT_S: save(); break;
        case KB_ENTER:
        case KB_ESC:
            if (AskToSave(&edited) == 1) {
                save();
            } else {
                editing = 0;
                CursOff();
            }
            break;
        default: break;
        }
    }
    return 0;
}
