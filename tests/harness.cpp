#include "harness.h"

#include "program_globals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <mutex>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

// The key leaves the queue and is counted before on_key runs, so the callback sees just the keys
// still to come and may queue more. An empty queue throws before anything changes.
uint16_t ScriptedConsole::read_key() {
    if (keys.empty()) throw ScriptExhausted();
    const uint16_t key = keys.front();
    keys.pop_front();
    ++keys_read;
    if (on_key) on_key(key);
    return key;
}

// --- files -------------------------------------------------------------------

bool FaultyFiles::hit(std::vector<Fault>& faults, const std::string& path, Fault* found) {
    // Finds the first matching rule that is due. A rule still counting down lets the search go on,
    // so one call can count down several rules. With after_calls = 2 the first two matching calls
    // pass (2, 1, 0) and the third fails, as do later ones: a rule stays in force until the test
    // clears it.
    for (Fault& f : faults) {
        if (!f.path_part.empty() && path.find(f.path_part) == std::string::npos) continue;
        if (f.after_calls > 0) {
            --f.after_calls;
            continue;
        }
        *found = f;
        return true;
    }
    return false;
}

// A descriptor that was not opened through this object gives an empty path, which just the rules
// with an empty path_part match.
std::string FaultyFiles::path_of(int fd) const {
    for (const auto& [open_fd, path] : fd_paths_)
        if (open_fd == fd) return path;
    return {};
}

int FaultyFiles::sopen(const char* path, unsigned access, unsigned share, unsigned perm) {
    Fault f;
    // A faulted open never reaches the layer below, so it neither creates nor truncates a file.
    if (hit(open_faults, path, &f)) {
        errno = f.error;
        return -1;
    }
    const int fd = below->sopen(path, access, share, perm);
    if (fd >= 0) {
        // fd_paths_ holds the files now open and loses the entry on close; opened_paths keeps its
        // entry as history.
        fd_paths_.emplace_back(fd, path);
        opened_paths.emplace_back(path);
    }
    return fd;
}

// A read through the layer below, `read_below(count)`, unless a read fault
// of the file's path fails it or shortens it.
template <typename ReadBelow>
int FaultyFiles::faulted_read(int fd, unsigned count, ReadBelow read_below) {
    Fault f;
    int got;
    if (hit(read_faults, path_of(fd), &f)) {
        // A rule with short_by 0 is a plain error; otherwise the read succeeds with fewer bytes
        // and errno is left alone.
        if (f.short_by == 0) {
            errno = f.error;
            return -1;
        }
        // With count 512 and short_by 100 the layer below is asked for 412 bytes. The comparison
        // keeps the unsigned subtraction from wrapping: a short_by of count or more asks for 0
        // bytes, which looks like end of file.
        got = read_below(count > static_cast<unsigned>(f.short_by) ? count - f.short_by : 0);
    } else {
        got = read_below(count);
    }
    // A result of -1 must stay out of the sum, where the cast would turn it into a huge number.
    if (got > 0) bytes_read += static_cast<std::size_t>(got);
    return got;
}

int FaultyFiles::read(int fd, void* buf, unsigned count) {
    // Reads that a fault then fails are counted too, and before_read runs ahead of the fault
    // check, so it can still add or clear rules for this very read.
    ++reads;
    if (before_read) before_read(path_of(fd));
    return faulted_read(fd, count, [&](unsigned n) { return below->read(fd, buf, n); });
}

int FaultyFiles::read_at(int fd, void* buf, unsigned count, long offset) {
    // The mutex is static, so it serialises positioned reads across all FaultyFiles objects, and
    // with them the counters, the fault countdowns and the callbacks. It is not recursive: a
    // callback run from here must not call read_at itself.
    static std::mutex one_at_a_time;
    const std::lock_guard<std::mutex> lock(one_at_a_time);
    ++reads;
    if (before_read) before_read(path_of(fd));
    if (before_read_at) before_read_at(path_of(fd));
    return faulted_read(fd, count, [&](unsigned n) { return below->read_at(fd, buf, n, offset); });
}

int FaultyFiles::write(int fd, const void* buf, unsigned count) {
    ++writes;
    // Records the size the caller asked for, even when a fault then shortens or refuses the write.
    write_sizes.push_back(count);
    Fault f;
    if (hit(write_faults, path_of(fd), &f)) {
        if (f.short_by > 0) {
            // A short write really stores the first part and returns its length: count 100 with
            // short_by 30 stores 70 bytes, and short_by 100 stores none.
            const unsigned stored =
                count > static_cast<unsigned>(f.short_by) ? count - f.short_by : 0;
            return below->write(fd, buf, stored);
        }
        errno = f.error;
        return -1;
    }
    return below->write(fd, buf, count);
}

long FaultyFiles::lseek(int fd, long offset, int origin) {
    return below->lseek(fd, offset, origin);
}

int FaultyFiles::close(int fd) {
    Fault f;
    // The fault is looked up first because path_of needs the entry that the loop below removes.
    const bool fail = hit(close_faults, path_of(fd), &f);
    for (auto it = fd_paths_.begin(); it != fd_paths_.end(); ++it) {
        if (it->first == fd) {
            // The system may give the same number to the next file opened; a stale entry would
            // then match that file to the old path. The erase invalidates the iterator, hence the
            // break.
            fd_paths_.erase(it);
            break;
        }
    }
    const int rc = below->close(fd);
    if (fail) {
        // Set after the real close, which may change errno itself.
        errno = f.error;
        return -1;
    }
    return rc;
}

int FaultyFiles::commit(int fd) {
    Fault f;
    if (hit(commit_faults, path_of(fd), &f)) {
        errno = f.error;
        return -1;
    }
    return below->commit(fd);
}

int FaultyFiles::unlink(const char* path) {
    Fault f;
    if (hit(unlink_faults, path, &f)) {
        errno = f.error;
        return -1;
    }
    return below->unlink(path);
}

int FaultyFiles::rename(const char* from, const char* to) {
    Fault f;
    // Rules match the new name, not the old one. A faulted rename leaves both files as they were
    // and does not call before_rename.
    if (hit(rename_faults, to, &f)) {
        errno = f.error;
        return -1;
    }
    if (before_rename) before_rename(from);
    return below->rename(from, to);
}

bool FaultyFiles::getcwd(char* buf, std::size_t size) {
    return below->getcwd(buf, size);
}

std::string FaultyFiles::host_path(const char* path) {
    return below->host_path(path);
}

// --- ports and memory ------------------------------------------------------------

uint8_t ScriptedPorts::in(uint16_t port) {
    // Runs before the value is chosen, so the callback can still change status_values for this
    // read.
    if (on_in) on_in(port);
    uint8_t value = 0xFF;
    if (!status_values.empty()) {
        value = status_values.front();
        // The last value stays queued: with {1, 2} the reads return 1, 2, 2 and so on.
        if (status_values.size() > 1) status_values.pop_front();
    }
    log.push_back({false, port, value});
    return value;
}

void* CountingMemory::zalloc(std::size_t bytes) {
    ++allocations;
    // The counter has already been raised, so fail_at = 1 refuses the first allocation. Just that
    // one fails; it counts in allocations but not in live.
    if (fail_at && *fail_at == allocations) {
        errno = ENOMEM;
        return nullptr;
    }
    ++live;
    return std::calloc(1, bytes);
}

void CountingMemory::release(void* block) {
    --live;
    std::free(block);
}

// --- fixture ---------------------------------------------------------------------

void ProgramTest::SetUp() {
    ASSERT_FALSE(scratch_.path().empty());
    home_ = scratch_.path();

    Platform p;
    p.console = &console;
    p.files = &files;
    // Calls then travel from the program to buffered_files_, on to `files` and from there to the
    // raw host files. The flag is read here alone, so setting it in a test body has no effect.
    if (faults_below_buffers) {
        files.below = host_raw_files();
        buffered_files_ = buffered_files(files);
        p.files = buffered_files_.get();
    }
    p.ports = &ports;
    p.clock = &clock;
    p.memory = &memory;
    platform_use(p);

    // The globals are reset after the doubles are installed, so any platform call made by the
    // reset meets the doubles.
    ASSERT_TRUE(ResetProgramGlobals(home_.string() + "/"));
}

void ProgramTest::TearDown() {
    // The blocks are released while the fixture's platform is still in place. Clearing the
    // pointers matters as well: StartScreens allocates a settings record just when `definitions`
    // is null.
    if (definitions != nullptr) mem_release(definitions);
    definitions = nullptr;
    mem_release(data_chunk);
    mem_release(output_chunk);
    data_chunk = output_chunk = nullptr;
    // The doubles go with the fixture: leave no display open on them for
    // the tests that follow, which call the platform without a fixture.
    platform_use(Platform{});
}

void ProgramTest::StartScreens(bool monochrome) {
    // The mode is what open_display reports, so it has to be set before the program asks for the
    // video mode.
    console.mode = monochrome ? 7 : 3;
    bios_get_video_mode(&origvmode, &origvpage);
    scr_address = monochrome ? video_memory_mono() : video_memory_colour();
    SetColourAttributes();
    // A second call keeps the record already in memory, with whatever the test changed in it.
    if (definitions == nullptr) {
        definitions = static_cast<DEFS*>(mem_zalloc(sizeof(DEFS)));
        *definitions = DefaultDefs();
        ApplyPrinterAddress();
    }
}

void ProgramTest::Keys(std::initializer_list<uint16_t> codes) {
    for (uint16_t c : codes)
        console.keys.push_back(c);
}

void ProgramTest::Type(const std::string& text) {
    // Going through unsigned char keeps bytes from 0x80 up from turning negative before the
    // lookup.
    for (unsigned char c : text) {
        const uint16_t code = BiosCodeForAscii(c);
        // A failed assertion returns from Type alone: the characters before it stay queued and the
        // calling test goes on.
        ASSERT_NE(code, 0) << "no key types byte " << static_cast<int>(c);
        console.keys.push_back(code);
    }
}

uint8_t ProgramTest::CharAt(int row, int col) const {
    // A screen cell is two bytes, character then attribute, and a row is 80 cells or 160 bytes.
    // Row 24, column 0 has its character at 3840 and its attribute at 3841. Nothing checks the
    // range, and StartScreens must have set scr_address.
    return scr_address[row * 160 + col * 2];
}
uint8_t ProgramTest::AttrAt(int row, int col) const {
    return scr_address[row * 160 + col * 2 + 1];
}

std::string ProgramTest::Text(int row, int col, int length) const {
    std::string s;
    // A length that runs past column 79 continues on the next row.
    for (int i = 0; i < length; ++i)
        s.push_back(static_cast<char>(CharAt(row, col + i)));
    return s;
}

std::string ProgramTest::RowText(int row) const {
    return Text(row, 0, 80);
}

std::string ProgramTest::Dump() const {
    std::string out;
    for (int row = 0; row < 25; ++row) {
        for (int col = 0; col < 80; ++col) {
            const uint8_t c = CharAt(row, col);
            // Box corners, lines and half blocks of CP437 become ASCII look-alikes; other bytes
            // outside printable ASCII show as a dot, so each row stays 80 characters wide.
            switch (c) {
            case 0xDA:
            case 0xBF:
            case 0xC0:
            case 0xD9: out += '+'; break;
            case 0xC4: out += '-'; break;
            case 0xB3: out += '|'; break;
            case 0xDC:
            case 0xDF: out += '#'; break;
            default: out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
            }
        }
        out += '\n';
    }
    return out;
}

std::vector<uint8_t> ProgramTest::ReadFile(const std::string& name) const {
    // A missing file reads as an empty vector, just like an empty file; FileExists tells them
    // apart.
    std::ifstream in(HomePath(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void ProgramTest::WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
    // Writes straight to disk, past the `files` double, so armed faults and counters are not
    // touched.
    std::ofstream out(HomePath(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

bool ProgramTest::FileExists(const std::string& name) const {
    return std::filesystem::exists(HomePath(name));
}

// Runs `body` in a child process as an unprivileged user (the current one,
// or nobody when the tests run as root) and returns its exit code and what
// it wrote to standard error; -1 when no unprivileged user is at hand.
int RunUnprivileged(const std::function<int()>& body, std::string* err) {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd* pw = ::getpwnam("nobody");
        // An account with user id 0 would still be root, so it counts as no unprivileged user.
        if (pw == nullptr || pw->pw_uid == 0) return -1;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    // Output still buffered here would be copied into the child and written a second time by its
    // own flush.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], 2);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        // Groups go first and the user id last, since a process that has given up root may no
        // longer change its groups. Exit code 99 reports that this failed.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(99);
        int code = 98;
        try {
            code = body();
        } catch (...) {
            // An exception must not unwind into the child's copy of the test runner. As 97 and 99
            // have meanings of their own, `body` should not return them.
            code = 97;
        }
        // _exit does not flush stdio buffers, so this must come before it.
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(pipe_fds[1]);
    char buf[512];
    ssize_t n;
    // Drains the pipe before waiting: a child that writes more than the pipe holds would block,
    // and a wait placed first would never end. The text is appended to whatever `err` already
    // holds.
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0)
        err->append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -2, distinct from the -1 for a run that never began.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// --- save paths ------------------------------------------------------------------

const std::vector<SaveEnding>& SaveEndings() {
    // Rows with a fault are all confirmed ones. ExpectSaveOutcome expects the error display for
    // any fault, so a row that discards the edit must keep SaveFault::None.
    static const std::vector<SaveEnding> endings = {
        {"alt-s", {KB_ALT_S}, SaveFault::None, true},
        {"esc, Y", {KB_ESC, KB_Y}, SaveFault::None, true},
        {"esc, y", {KB_ESC, KB_y}, SaveFault::None, true},
        {"esc, enter", {KB_ESC, KB_ENTER}, SaveFault::None, true},
        {"esc, N", {KB_ESC, KB_N}, SaveFault::None, false},
        {"esc, n", {KB_ESC, KB_n}, SaveFault::None, false},
        {"esc, esc", {KB_ESC, KB_ESC}, SaveFault::None, false},
        {"open fails", {KB_ALT_S}, SaveFault::Open, true},
        {"esc, Y, open fails", {KB_ESC, KB_Y}, SaveFault::Open, true},
        {"write fails", {KB_ALT_S}, SaveFault::Write, true},
        {"esc, Y, write fails", {KB_ESC, KB_Y}, SaveFault::Write, true},
    };
    return endings;
}

void ProgramTest::ArmSaveEnding(const SaveEnding& ending, const DEFS& opening) {
    *definitions = opening;
    ApplyPrinterAddress();
    WriteFile("KEMBRILO.DEF", RecordBytes(opening));
    // Rules outlast the call they fail, so those of the previous ending, and its recorded delays,
    // must go first.
    files.open_faults.clear();
    files.write_faults.clear();
    clock.delays.clear();
    // The other Fault members keep their defaults, so the first matching call already fails with
    // EIO.
    if (ending.fault == SaveFault::Open) files.open_faults.push_back({"KEMBRILO.DEF"});
    if (ending.fault == SaveFault::Write) files.write_faults.push_back({"KEMBRILO.$$$"});
}

void ProgramTest::ExpectSaveOutcome(const SaveEnding& ending, const DEFS& opening,
                                    const DEFS& edited) {
    // For "esc, N" and "write fails" alike this is false, and both the file and the live record
    // must equal `opening`.
    const bool written = ending.confirmed && ending.fault == SaveFault::None;
    // A failed save, whether the open or the write fails, is shown and rolled
    // back: the live record changes only with a written file.
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(written ? edited : opening));
    EXPECT_EQ(RecordBytes(*definitions), RecordBytes(written ? edited : opening));
    EXPECT_FALSE(FileExists("KEMBRILO.$$$"));
    if (ending.fault != SaveFault::None) {
        // Exactly one delay of 5000 ms, so a message shown twice fails as well.
        EXPECT_EQ(clock.delays, std::vector<unsigned>{5000});
        EXPECT_EQ(RowText(24), std::string(80, ' '));
        EXPECT_EQ(AttrAt(24, 0), 0x70);
    } else {
        EXPECT_TRUE(clock.delays.empty());
    }
}

void ProgramTest::ExpectEverySaveEnding(const SaveRun& run) {
    for (const SaveEnding& ending : SaveEndings()) {
        SCOPED_TRACE(ending.what);
        ArmSaveEnding(ending, run.opening);
        WorkInputScreen();
        run.edit();
        // The ending's keys go behind those queued by edit(), in the order the screen will read
        // them.
        console.keys.insert(console.keys.end(), ending.keys.begin(), ending.keys.end());
        EXPECT_EQ(run.screen(), 0);
        // Keys left over mean the screen ended too early; too few make read_key throw instead.
        EXPECT_TRUE(console.keys.empty());
        ExpectSaveOutcome(ending, run.opening, run.edited);
        if (ending.fault == SaveFault::None) { // a failed save blanks the help line
            EXPECT_EQ(Text(24, run.legend_col, static_cast<int>(run.legend.size())), run.legend);
        }
        if (run.also) run.also(ending);
    }
}

// --- records -----------------------------------------------------------------------

DEFS DefaultDefs() {
    DEFS d;
    // Clears padding and unused bytes too, which RecordBytes later compares. The copies below
    // bring no terminator of their own; any zero after the text comes from here.
    std::memset(&d, 0, sizeof d);
    std::memcpy(d.WildcatMainDirectory, "C:\\WILDCAT\\", 11);
    std::memcpy(d.AllusersDatPath, "C:\\WILDCAT\\DATA\\", 16);
    for (auto& line : d.ZIPInclude)
        std::memset(line, ' ', 54);
    for (auto& line : d.ZIPExclude)
        std::memset(line, ' ', 54);
    // Sets flags 0 to 11 and 19 to 'Y', 13 of the 30.
    for (int i = 0; i < 30; ++i)
        d.PrintFlags[i].set((i <= 11 || i == 19) ? 'Y' : 'N');
    for (int i = 0; i < 16; ++i)
        d.PrintFunctions[i].set(i <= 1 ? 'Y' : 'N');
    std::memcpy(d.PrintFileName, "CAPTURED.TXT", 12);
    d.PrinterAddress.set(1);
    return d;
}

std::vector<uint8_t> RecordBytes(const DEFS& d) {
    // Takes the whole object, padding included, so two records compare equal just when every byte
    // does.
    const auto* p = reinterpret_cast<const uint8_t*>(&d);
    return std::vector<uint8_t>(p, p + sizeof d);
}

std::vector<uint8_t> RecordBytes(const TUserRec& u) {
    const auto* p = reinterpret_cast<const uint8_t*>(&u);
    return std::vector<uint8_t>(p, p + sizeof u);
}

std::vector<uint8_t> RecordBytes(const std::vector<TUserRec>& users) {
    // The records follow one another in order with nothing between them; no users give an empty
    // result.
    std::vector<uint8_t> out;
    for (const TUserRec& u : users) {
        const std::vector<uint8_t> b = RecordBytes(u);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

TUserRec BlankUser() {
    TUserRec u;
    std::memset(&u, 0, sizeof u);
    return u;
}

TUserRec MakeUser(const Person& p) {
    // Fields that Person does not name stay zero.
    TUserRec u = BlankUser();
    SetText(u.UserName, p.name);
    SetText(u.Company, p.company);
    SetText(u.Title, p.title);
    SetText(u.Address1, p.address1);
    SetText(u.Address2, p.address2);
    SetText(u.City, p.city);
    SetText(u.State, p.state);
    SetText(u.Zip, p.zip);
    SetText(u.Country, p.country);
    return u;
}
