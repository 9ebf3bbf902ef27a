// Test doubles of the PC services and a fixture that runs program code on
// them: a scripted keyboard, a fake clock, fault-injecting files, scripted
// printer ports, failing memory, and a view of the 80 x 25 screen.
#pragma once

#include "backend.h"
#include "keymap.h"
#include "kembrilo.h"
#include "records.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Thrown when the program waits for a key that the test did not script; it
// unwinds out of the program code and fails the test instead of hanging.
struct ScriptExhausted : std::runtime_error {
    ScriptExhausted()
        : std::runtime_error("the program waited for a key the test did not script") {}
};

class ScriptedConsole final : public Console {
  public:
    int mode = 3; // what open_display reports
    std::deque<uint16_t> keys;
    int presents = 0;
    int beeps = 0;
    int keys_read = 0;
    bool closed = false;
    // Called before each key is handed out (for example to look at the screen).
    std::function<void(uint16_t key)> on_key;

    int open_display() override { return mode; }
    void present(const uint8_t*, const CursorState& cursor) override {
        ++presents;
        last_cursor = cursor;
    }
    uint16_t read_key() override;
    void close_display() override { closed = true; }
    void beep() override { ++beeps; }
    CursorState last_cursor;
};

class FakeClock final : public Clock {
  public:
    long now = 1000000;               // the time of day, seconds
    uint64_t monotonic = 0;           // the clock that never steps back, ms
    uint64_t advance_ms_per_read = 0; // added after each monotonic read
    std::vector<unsigned> delays;
    // Called on every monotonic read (the platform's own for the display's
    // flush rate among them), before it returns.
    std::function<void(uint64_t ms)> on_monotonic_read;
    // Called at the start of every delay (for example to look at the screen).
    std::function<void(unsigned ms)> on_delay;

    long time_of_day() override { return now; }
    void delay_ms(unsigned ms) override {
        if (on_delay) on_delay(ms);
        delays.push_back(ms);
        monotonic += ms;
        now += static_cast<long>(ms / 1000);
    }
    uint64_t monotonic_ms() override {
        const uint64_t t = monotonic;
        monotonic += advance_ms_per_read;
        if (on_monotonic_read) on_monotonic_read(t);
        return t;
    }
};

// Passes through to the real file layer unless a fault matches. Path rules
// match when the given text occurs in the path passed to the call. Above the
// buffers (the default) faults meet the program's own calls; below them
// (below = host_raw_files(), under buffered_files()) they meet the system
// calls that the buffers make.
class FaultyFiles final : public FileSystem {
  public:
    struct Fault {
        std::string path_part; // "" matches every path
        int error = EIO;       // errno to report
        int after_calls = 0;   // let this many matching calls succeed first
        int short_by = 0;      // move count - short_by bytes, no error
    };
    FileSystem* below = host_files();
    std::vector<Fault> open_faults, read_faults, write_faults, unlink_faults, rename_faults;
    // The file is closed all the same; the call reports the error.
    std::vector<Fault> close_faults;
    std::vector<Fault> commit_faults;
    std::vector<std::string> opened_paths; // every successful open, in order
    int writes = 0;
    int reads = 0;                     // reads and positioned reads
    std::size_t bytes_read = 0;        // what they delivered
    std::vector<unsigned> write_sizes; // the count of every write, in order
    // Called before every read, with the path the file was opened by (for
    // example to let a file grow while it is read).
    std::function<void(const std::string& path)> before_read;
    // The same before every positioned read.
    std::function<void(const std::string& path)> before_read_at;
    // Called before a rename goes to the layer below, with the name of the
    // file to be renamed (for example to swap another file in under it).
    std::function<void(const std::string& from)> before_rename;

    int sopen(const char* path, unsigned access, unsigned share, unsigned perm) override;
    int read(int fd, void* buf, unsigned count) override;
    // As a read, one caller at a time (the export's formatters read at once).
    int read_at(int fd, void* buf, unsigned count, long offset) override;
    int write(int fd, const void* buf, unsigned count) override;
    long lseek(int fd, long offset, int origin) override;
    int close(int fd) override;
    int commit(int fd) override;
    int unlink(const char* path) override;
    int rename(const char* from, const char* to) override;
    bool getcwd(char* buf, std::size_t size) override;
    std::string host_path(const char* path) override;
    int open_home(const char* dir) override { return below->open_home(dir); }
    int stat(const char* path, struct stat* st, bool follow_link) override {
        return below->stat(path, st, follow_link);
    }
    int open_count() const { return static_cast<int>(fd_paths_.size()); }

  private:
    bool hit(std::vector<Fault>& faults, const std::string& path, Fault* found);
    template <typename ReadBelow> int faulted_read(int fd, unsigned count, ReadBelow read_below);
    std::vector<std::pair<int, std::string>> fd_paths_;
    std::string path_of(int fd) const;
};

class ScriptedPorts final : public PortIO {
  public:
    struct Access {
        bool write;
        uint16_t port;
        uint8_t value;
        bool operator==(const Access&) const = default;
    };
    // Values the status reads return in order; the last one repeats. Empty:
    // 0xFF, as an absent port reads.
    std::deque<uint8_t> status_values;
    std::vector<Access> log;
    // Print-run brackets: "begin <title>" or "end", each with the number of
    // port accesses logged before it.
    struct RunEvent {
        std::string what;
        std::size_t accesses_before;
        bool operator==(const RunEvent&) const = default;
    };
    std::vector<RunEvent> runs;
    // Called at the start of every read (for example to let time pass per
    // status poll).
    std::function<void(uint16_t port)> on_in;

    uint8_t in(uint16_t port) override;
    void out(uint16_t port, uint8_t value) override { log.push_back({true, port, value}); }
    // What end_print_run says: whether the queue took the job.
    bool job_taken = true;
    void begin_print_run(const char* title, PrintRunKind kind) override {
        runs.push_back({std::string("begin ") + title +
                            (kind == PrintRunKind::Envelopes ? " (envelopes)" : ""),
                        log.size()});
    }
    bool end_print_run() override {
        runs.push_back({"end", log.size()});
        return job_taken;
    }
};

class CountingMemory final : public Memory {
  public:
    int allocations = 0;
    int live = 0;
    std::optional<int> fail_at; // the allocation (1-based) that returns null

    void* zalloc(std::size_t bytes) override;
    void release(void* block) override;
};

// Every way a settings screen can end after the user changed something.
enum class SaveFault { None, Open, Write };
struct SaveEnding {
    const char* what;
    std::vector<uint16_t> keys; // the keys that end the screen
    SaveFault fault;            // what goes wrong with KEMBRILO.DEF
    bool confirmed;             // Alt-S, or Esc answered yes
};
const std::vector<SaveEnding>& SaveEndings();

// A settings screen run once for every save ending.
struct SaveRun {
    int (*screen)();
    DEFS opening;               // KEMBRILO.DEF and the live record before the screen opens
    DEFS edited;                // the record once the scripted edits are made
    std::function<void()> edit; // scripts the keys that make `edited`
    // The screen's own legend on row 24 from legend_col on, which a screen
    // ended without a failed save (whose error line blanks row 24) leaves.
    int legend_col;
    std::string legend;
    std::function<void(const SaveEnding&)> also; // further checks; may be empty
};

// Installs the doubles, gives the program a fresh home directory and resets
// its globals; tears all of it down afterwards.
class ProgramTest : public ::testing::Test {
  protected:
    // Set in a fixture's constructor: the fault-injecting files go under the
    // file layer's buffers instead of over them.
    bool faults_below_buffers = false;

    void SetUp() override;
    void TearDown() override;

    // The state start-up leaves for the screens: video memory, attributes,
    // a default settings record in memory.
    void StartScreens(bool monochrome = false);

    // Prepares a save-path case: KEMBRILO.DEF holds `opening`, so does the
    // live record, and the ending's fault is armed.
    void ArmSaveEnding(const SaveEnding& ending, const DEFS& opening);
    // Checks what KEMBRILO.DEF, the live record and row 24 hold after the
    // screen ended; both kinds of editor end alike.
    void ExpectSaveOutcome(const SaveEnding& ending, const DEFS& opening, const DEFS& edited);
    // For every save ending: arms it, draws the menu, runs the edits and the
    // ending's keys through the screen and checks the outcome.
    void ExpectEverySaveEnding(const SaveRun& run);

    // Keyboard script.
    void Keys(std::initializer_list<uint16_t> codes);
    void Type(const std::string& text); // printable characters

    // Screen view: characters as CP437 bytes, attributes as bytes.
    std::string RowText(int row) const;
    std::string Text(int row, int col, int length) const;
    uint8_t CharAt(int row, int col) const;
    uint8_t AttrAt(int row, int col) const;
    std::string Dump() const; // readable picture of the screen, for messages

    // Files in the home directory.
    std::filesystem::path HomePath(const std::string& name) const { return home_ / name; }
    std::vector<uint8_t> ReadFile(const std::string& name) const;
    void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const;
    bool FileExists(const std::string& name) const;

    ScriptedConsole console;
    FakeClock clock;
    FaultyFiles files;
    std::unique_ptr<FileSystem> buffered_files_; // over `files` when faults_below_buffers
    ScriptedPorts ports;
    CountingMemory memory;
    ScratchDir scratch_;
    std::filesystem::path home_;
};

// Runs `body` in a child process as an unprivileged user (the current one,
// or nobody when the tests run as root) and returns its exit code and what
// it wrote to standard error; -1 when no unprivileged user is at hand.
int RunUnprivileged(const std::function<int()>& body, std::string* err);

// A settings record with the defaults of a new KEMBRILO.DEF.
DEFS DefaultDefs();
std::vector<uint8_t> RecordBytes(const DEFS& d);
// The bytes of one user record, and of a user file made of records.
std::vector<uint8_t> RecordBytes(const TUserRec& u);
std::vector<uint8_t> RecordBytes(const std::vector<TUserRec>& users);

// Builds a user record; text fields are set with SetText (records.h).
TUserRec BlankUser();

// A user with the address fields an envelope or a label prints.
struct Person {
    std::string name, company, title, address1, address2, city, state, zip, country;
};
TUserRec MakeUser(const Person& p);
