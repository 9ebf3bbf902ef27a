// The output stage of the PRINT module: CAPTURED.DAT turned into the listing
// or the envelopes, into CAPTURED.TXT and, when asked for, to the printer.
#include "kembrilo.h"
#include "print_text.h"

#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

char TextOutputFile[kPathSize];

namespace {

using namespace print_field;

constexpr const char* kCapturedTemp = "CAPTURED.$$$";
// The print queue refused the run's job when it was complete, or lost it.
constexpr const char* kPrinterRefusedLine =
    "ERROR:  The printer did not take the job (see lpstat).  CAPTURED.TXT is written.";

// 1 while the printer is in use for this run; 0 once the user gave up on a
// printer that is not ready.
int retry_print_flag = 1;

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

// Creates the file the new listing is written to: a file of its own, created
// by this run (a stale one, link or not, is removed first), that takes the
// place of CAPTURED.TXT only once it is complete, so that a run that fails,
// on a full disk for instance, leaves the previous listing as it was.
// CAPTURED.TXT carries users' addresses and phone numbers: only its owner may
// read it. Its texts come with their CR LF line ends already: the file is
// written as they are. Returns the handle, or -1.
int CreateNewListing(char (&temp_file)[kPathSize]) {
    if (!BuildPath(TextOutputFile, HomeDirectory, kCapturedTextName) ||
        !BuildPath(temp_file, HomeDirectory, kCapturedTemp) ||
        (dos_unlink(temp_file) != 0 && errno != ENOENT))
        return -1;
    return dos_sopen(temp_file,
                     kAccBinary | kAccAppend | kAccCreate | kAccExclusive | kAccWriteOnly,
                     kShareDenyNone, kPermWrite | kPermPrivate);
}

// Reads, formats and sends on every block of the job's CAPTURED.DAT; the
// job's result tells how it ended.
void PrintBlocks(PrintJob& job) {
    // The blocks the file holds at the start, and one more: records another
    // writer appends meanwhile are printed up to one block past that size.
    const long size = dos_lseek(job.dat_fd, 0, kSeekEnd);
    if (size < 0) {
        job.result = RunResult::ReadFailed;
        return;
    }
    const long records = size / static_cast<long>(sizeof(TUserRec));
    // A slot for each formatter, one being written and three ahead: the
    // calling thread formats too while it waits for a block, and a formatter
    // that finds no free slot sleeps.
    const int slots = processors_formatters(FormatWork::PrintRun) + 4;
    job.slots.resize(static_cast<std::size_t>(slots));
    bool taken = true;
    for (PrintSlot& slot : job.slots)
        taken = taken && slot.Take(job.plan.bound);
    if (taken)
        run_blocks(records / kBlockRecords + 1, slots, MakeBlock, TakeBlock, &job);
    else
        job.result = RunResult::ReadFailed; // no memory for the blocks
}

// Puts the new listing in CAPTURED.TXT's place when the run went well, else
// removes it; the run's result after that.
RunResult FinishListing(RunResult result, const char* temp_file, int print_fd) {
    // Renamed while still open, so that the file renamed is the one written;
    // the rename fails when the last bytes gathered for it cannot be stored.
    const bool renamed = result == RunResult::Done && dos_rename(temp_file, TextOutputFile) == 0;
    if (!renamed) result = result == RunResult::Done ? RunResult::WriteFailed : result;
    if (dos_close(print_fd) != 0 && result == RunResult::Done) result = RunResult::WriteFailed;
    if (!renamed) dos_unlink(temp_file);
    return result;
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
    char temp_file[kPathSize];
    const int print_fd = CreateNewListing(temp_file);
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
    PrintBlocks(job);
    const bool job_taken = !opt.printer || printer_run_end();
    dos_close(dat_fd);
    const RunResult result = FinishListing(job.result, temp_file, print_fd);
    return result == RunResult::Done && !job_taken ? RunResult::PrinterRefused : result;
}

} // namespace

void SetEnvelopeFieldSet(DEFS& d) {
    for (int i = 0; i < 30; ++i)
        d.PrintFlags[i].set(i <= print_field::kZip ? kFlagYes : kFlagNo);
}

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
