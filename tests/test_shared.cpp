// A board's shared directory, on the real file layer: links, pipes and
// devices planted where the program keeps its files, settings files the user
// may not write or does not own, another writer between two blocks of a
// search, a full disk. Each case runs the program's own code and checks the
// planted target's bytes, mode and owner and the program's own files.
#include "harness.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <csignal>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

TUserRec User(int i) {
    TUserRec u = BlankUser();
    SetText(u.UserName, "USER " + std::to_string(i));
    SetText(u.Zip, "12345");
    return u;
}

std::vector<TUserRec> Users(int count) {
    std::vector<TUserRec> users;
    for (int i = 0; i < count; ++i)
        users.push_back(User(i));
    return users;
}

std::string ReadWholeFileOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What a path names, without following a link at its end.
struct Entry {
    bool exists = false;
    mode_t type = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string bytes;
    bool operator==(const Entry&) const = default;
};

Entry Look(const fs::path& path) {
    Entry e;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return e;
    e.exists = true;
    e.type = st.st_mode & S_IFMT;
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) e.bytes = ReadWholeFileOf(path);
    return e;
}

// The file layer of the test with another program at work: before the
// second read of the search, `between_blocks` runs.
class SecondWriter final : public FileSystem {
  public:
    std::function<void()> between_blocks;
    int sopen(const char* path, unsigned access, unsigned share, unsigned perm) override {
        return real_->sopen(path, access, share, perm);
    }
    int read(int fd, void* buf, unsigned count) override {
        if (++reads_ == 2 && between_blocks) between_blocks();
        return real_->read(fd, buf, count);
    }
    int write(int fd, const void* buf, unsigned count) override {
        return real_->write(fd, buf, count);
    }
    long lseek(int fd, long offset, int origin) override {
        return real_->lseek(fd, offset, origin);
    }
    int close(int fd) override { return real_->close(fd); }
    int unlink(const char* path) override { return real_->unlink(path); }
    int rename(const char* from, const char* to) override { return real_->rename(from, to); }
    bool getcwd(char* buf, std::size_t size) override { return real_->getcwd(buf, size); }
    int open_home(const char* dir) override { return real_->open_home(dir); }

  private:
    FileSystem* real_ = host_files();
    int reads_ = 0;
};

class SharedDirTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        UseFiles(host_files()); // the real file layer, no double
        outside_ = home_.string() + "-outside";
        fs::create_directory(outside_);
        victim_ = outside_ / "victim";
        clock.on_delay = [this](unsigned) { shown_ += RowText(24); };
    }
    void TearDown() override {
        ::alarm(0);
        if (!mount_.empty()) ::umount2(mount_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(outside_, ec);
        ProgramTest::TearDown();
    }
    void UseFiles(FileSystem* layer) {
        Platform p = platform_current();
        p.files = layer;
        platform_use(p);
        StartScreens();
        scr_address = video_memory_colour();
    }

    // A fresh home: nothing but bbs/, the live record the defaults with the
    // user file in bbs/, and the file outside the home as it was.
    void Reset() {
        for (const auto& e : fs::directory_iterator(home_))
            fs::remove_all(e.path());
        fs::create_directory(home_ / "bbs");
        // A run of the whole program released the live record at its end.
        if (definitions == nullptr) definitions = static_cast<DEFS*>(mem_zalloc(sizeof(DEFS)));
        *definitions = DefaultDefs();
        SetSlot(definitions->AllusersDatPath, (home_ / "bbs").string() + "/");
        WriteFile("bbs/ALLUSERS.DAT", RecordBytes(Users(20)));
        opening_ = *definitions;
        edited_ = opening_;
        SetSlot(edited_.DisqualifyName[0], "SMITH");
        fs::remove(victim_);
        WriteBytes(victim_, "precious bytes");
        ::chmod(victim_.c_str(), 0640);
        shown_.clear();
        clock.delays.clear();
        console.keys.clear();
    }
    static void WriteBytes(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // The program's operations, as the screens and the menu run them.
    void Save() {
        DEFS def_save = edited_;
        SaveDefinitions(EditorKind::Copy, &def_save);
    }
    int Search() {
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        output_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        Keys({KB_SPACE});
        const int status = PerformSearch();
        mem_release(data_chunk);
        mem_release(output_chunk);
        data_chunk = output_chunk = nullptr;
        return status;
    }
    int Print() {
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        const int status = PrintCapturedRecords();
        mem_release(data_chunk);
        data_chunk = nullptr;
        return status;
    }
    // The whole program: a search from the menu, its key, Esc.
    int MenuSearch() {
        WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
        mem_release(definitions);
        definitions = nullptr;
        std::string program = (home_ / "kembrilo").string();
        char* argv[] = {program.data(), nullptr};
        Keys({KB_ENTER, KB_SPACE, KB_ESC});
        testing::internal::CaptureStdout();
        const int code = KembriloMain(1, argv);
        testing::internal::GetCapturedStdout();
        return code;
    }

    Entry Home(const std::string& name) const { return Look(home_ / name); }
    bool IsRegular(const std::string& name) const { return Home(name).type == S_IFREG; }
    std::string Bytes(const std::vector<uint8_t>& v) const {
        return std::string(v.begin(), v.end());
    }
    bool ShownSaveError() const {
        return shown_.find("Unable to write names to KEMBRILO.DEF") != std::string::npos;
    }
    // A listing of the 20 users, as a print run writes it.
    bool HoldsTheListing(const std::string& name) const {
        const Entry e = Home(name);
        return e.type == S_IFREG && e.mode == 0600 && e.uid == ::geteuid() &&
               e.bytes.find("          Name: USER 19\r\n") != std::string::npos;
    }

    fs::path outside_, victim_, mount_;
    DEFS opening_{}, edited_{};
    std::string shown_;
};

// --- links -------------------------------------------------------------------

TEST_F(SharedDirTest, NoLinkPlantedInTheHomeIsWrittenThrough) {
    struct Case {
        const char* what;
        const char* planted; // a link to the file outside the home
        bool dangling;       // the file outside does not exist
        std::function<void()> run;
        std::function<bool()> outcome; // the program's own files afterwards
    };
    const Case cases[] = {
        {"a save with a link as KEMBRILO.$$$", "KEMBRILO.$$$", false,
         [&] {
             WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
             Save();
         },
         [&] {
             return IsRegular("KEMBRILO.DEF") && ReadFile("KEMBRILO.DEF") == RecordBytes(edited_) &&
                    !Home("KEMBRILO.$$$").exists && !ShownSaveError();
         }},
        {"a save with a dangling link as KEMBRILO.$$$", "KEMBRILO.$$$", true,
         [&] {
             WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
             Save();
         },
         [&] { return ReadFile("KEMBRILO.DEF") == RecordBytes(edited_); }},
        {"start-up with a dangling link as KEMBRILO.DEF", "KEMBRILO.DEF", true,
         [&] { EXPECT_EQ(CreateDefaultDefsFile(), kStatusOk); },
         [&] {
             return Home("KEMBRILO.DEF").type == S_IFLNK &&
                    RecordBytes(*definitions) == RecordBytes(DefaultDefs());
         }},
        // A linked KEMBRILO.DEF is read through, but a save is refused and
        // says so: the program cannot tell the sysop's link from a neighbour's.
        {"a save with KEMBRILO.DEF linked elsewhere", "KEMBRILO.DEF", false,
         [&] {
             EXPECT_EQ(LoadDefinitions(), kStatusOk);
             EXPECT_EQ(std::string(definitions->WildcatMainDirectory), "precious bytes");
             opening_ = edited_ = *definitions;
             SetSlot(edited_.DisqualifyName[0], "SMITH");
             Save();
         },
         [&] {
             return Home("KEMBRILO.DEF").type == S_IFLNK && ShownSaveError() &&
                    RecordBytes(*definitions) == RecordBytes(opening_);
         }},
        {"a print with a link as CAPTURED.TXT", "CAPTURED.TXT", false,
         [&] {
             WriteFile("CAPTURED.DAT", RecordBytes(Users(20)));
             EXPECT_EQ(Print(), kStatusOk);
         },
         [&] { return HoldsTheListing("CAPTURED.TXT") && !Home("CAPTURED.$$$").exists; }},
        {"a print with a dangling link as CAPTURED.TXT", "CAPTURED.TXT", true,
         [&] {
             WriteFile("CAPTURED.DAT", RecordBytes(Users(20)));
             EXPECT_EQ(Print(), kStatusOk);
         },
         [&] { return HoldsTheListing("CAPTURED.TXT"); }},
        {"a print with a link left as its temporary file", "CAPTURED.$$$", false,
         [&] {
             WriteFile("CAPTURED.DAT", RecordBytes(Users(20)));
             EXPECT_EQ(Print(), kStatusOk);
         },
         [&] { return HoldsTheListing("CAPTURED.TXT") && !Home("CAPTURED.$$$").exists; }},
        {"a search with a link as CAPTURED.DAT", "CAPTURED.DAT", false,
         [&] { EXPECT_EQ(Search(), kStatusOk); },
         [&] {
             const Entry e = Home("CAPTURED.DAT");
             return e.type == S_IFREG && e.mode == 0600 && e.bytes == Bytes(RecordBytes(Users(20)));
         }},
        // Swapped for a link between two blocks: the search goes on writing
        // into the file it created and never through the link, and its
        // result replaces the link.
        {"a search whose CAPTURED.DAT becomes a link between two blocks", nullptr, false,
         [&] {
             SecondWriter second;
             second.between_blocks = [&] {
                 fs::remove(home_ / "CAPTURED.DAT");
                 fs::create_symlink(victim_, home_ / "CAPTURED.DAT");
             };
             UseFiles(&second);
             EXPECT_EQ(Search(), kStatusOk);
             UseFiles(host_files());
         },
         [&] {
             const Entry e = Home("CAPTURED.DAT");
             return e.type == S_IFREG && e.bytes == Bytes(RecordBytes(Users(20)));
         }},
        // The file the search writes, swapped for a link: what the name then
        // leads to never becomes the result.
        {"a search whose new result becomes a link between two blocks", nullptr, false,
         [&] {
             SecondWriter second;
             second.between_blocks = [&] {
                 fs::remove(home_ / "CAPTURED.$$D");
                 fs::create_symlink(victim_, home_ / "CAPTURED.$$D");
             };
             UseFiles(&second);
             EXPECT_EQ(Search(), kStatusWrite);
             EXPECT_EQ(errno, ESTALE);
             UseFiles(host_files());
         },
         [&] { return !Home("CAPTURED.DAT").exists && !Home("CAPTURED.$$D").exists; }},
        {"a search from the menu with a link as the lock file", "KEMBRILO.LCK", true,
         [&] { EXPECT_EQ(MenuSearch(), 0); },
         [&] { return ReadFile("CAPTURED.DAT") == RecordBytes(Users(20)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        if (c.dangling) fs::remove(victim_);
        const Entry before = Look(victim_);
        if (c.planted != nullptr) fs::create_symlink(victim_, home_ / c.planted);
        c.run();
        EXPECT_EQ(Look(victim_), before) << "the file outside the home is untouched";
        EXPECT_TRUE(c.outcome()) << shown_;
    }
}

// A regular CAPTURED.TXT that anyone may read becomes owner-only with the
// next listing, and so does a CAPTURED.DAT the search replaces.
TEST_F(SharedDirTest, CapturedFilesEndOwnerOnly) {
    Reset();
    WriteFile("CAPTURED.TXT", {'o', 'l', 'd'});
    ::chmod(HomePath("CAPTURED.TXT").c_str(), 0666);
    WriteFile("CAPTURED.DAT", RecordBytes(Users(20)));
    ::chmod(HomePath("CAPTURED.DAT").c_str(), 0666);
    EXPECT_EQ(Print(), kStatusOk);
    EXPECT_TRUE(HoldsTheListing("CAPTURED.TXT"));
    EXPECT_EQ(Search(), kStatusOk);
    EXPECT_EQ(Home("CAPTURED.DAT").mode, 0600u);
}

// --- pipes and devices ----------------------------------------------------------

TEST_F(SharedDirTest, PipesAndDevicesAreRefusedAtOnce) {
    enum class Kind { Fifo, ZeroDevice };
    struct Case {
        const char* what;
        const char* name;
        Kind kind;
        std::function<int()> run;
        int status;
        std::function<bool()> outcome;
    };
    const std::string old_capture(733, 'o');
    const Case cases[] = {
        {"a search of a pipe", "bbs/ALLUSERS.DAT", Kind::Fifo, [&] { return Search(); },
         kStatusOpen, [&] { return Bytes(ReadFile("CAPTURED.DAT")) == old_capture; }},
        {"a search of /dev/zero", "bbs/ALLUSERS.DAT", Kind::ZeroDevice, [&] { return Search(); },
         kStatusOpen, [&] { return Bytes(ReadFile("CAPTURED.DAT")) == old_capture; }},
        {"start-up with a pipe as KEMBRILO.DEF", "KEMBRILO.DEF", Kind::Fifo,
         [&] {
             EXPECT_EQ(LoadDefinitions(), kStatusOpen);
             return CreateDefaultDefsFile();
         },
         kStatusOk,
         [&] {
             return Home("KEMBRILO.DEF").type == S_IFIFO &&
                    RecordBytes(*definitions) == RecordBytes(DefaultDefs());
         }},
        {"start-up with KEMBRILO.DEF linked to /dev/zero", "KEMBRILO.DEF", Kind::ZeroDevice,
         [&] { return LoadDefinitions(); }, kStatusOpen, [] { return true; }},
        {"a save with a pipe as KEMBRILO.$$$", "KEMBRILO.$$$", Kind::Fifo,
         [&] {
             WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
             Save();
             return 0;
         },
         0,
         [&] {
             return ReadFile("KEMBRILO.DEF") == RecordBytes(edited_) &&
                    !Home("KEMBRILO.$$$").exists;
         }},
        {"a print of a pipe", "CAPTURED.DAT", Kind::Fifo, [&] { return Print(); }, kStatusOpen,
         [&] { return shown_.find("Unable to open CAPTURED.DAT") != std::string::npos; }},
        {"a print of /dev/zero", "CAPTURED.DAT", Kind::ZeroDevice, [&] { return Print(); },
         kStatusOpen, [&] { return Bytes(ReadFile("CAPTURED.TXT")) == "old"; }},
        {"a print with a pipe as CAPTURED.TXT", "CAPTURED.TXT", Kind::Fifo,
         [&] {
             WriteFile("CAPTURED.DAT", RecordBytes(Users(20)));
             return Print();
         },
         kStatusOk, [&] { return HoldsTheListing("CAPTURED.TXT"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        WriteFile("CAPTURED.DAT", std::vector<uint8_t>(old_capture.begin(), old_capture.end()));
        WriteFile("CAPTURED.TXT", {'o', 'l', 'd'});
        const fs::path at = home_ / c.name;
        fs::remove(at);
        if (c.kind == Kind::Fifo)
            ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
        else
            fs::create_symlink("/dev/zero", at);
        // An open that waits, or a read that never ends, ends the test here.
        ::alarm(10);
        EXPECT_EQ(c.run(), c.status);
        ::alarm(0);
        EXPECT_TRUE(c.outcome()) << shown_;
    }
}

// --- settings files the user may not write ------------------------------------

TEST_F(SharedDirTest, ASaveKeepsOwnerGroupAndModeOrSaysItFailed) {
    if (::geteuid() == 0) {
        // Root saves a settings file that belongs to the sysop's account: the
        // new file is the sysop's again, with the same mode.
        Reset();
        WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
        ASSERT_EQ(::chown(HomePath("KEMBRILO.DEF").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(HomePath("KEMBRILO.DEF").c_str(), 0664), 0);
        Save();
        const Entry e = Home("KEMBRILO.DEF");
        EXPECT_EQ(e.uid, kNobody);
        EXPECT_EQ(e.gid, kNobody);
        EXPECT_EQ(e.mode, 0664u);
        EXPECT_EQ(e.bytes, Bytes(RecordBytes(edited_)));
    }

    // The user's own read-only file, and one of another user: the save is
    // refused, shown for five seconds and rolled back.
    struct Case {
        const char* what;
        mode_t mode;
        bool foreign;
    };
    const Case cases[] = {{"read-only settings file", 0444, false},
                          {"another user's settings file", 0644, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
        const fs::path def = HomePath("KEMBRILO.DEF");
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown(def.c_str(), c.foreign ? 0 : kNobody, c.foreign ? 0 : kNobody), 0);
        } else if (c.foreign) {
            continue; // no other user's file to be had
        }
        ASSERT_EQ(::chmod(def.c_str(), c.mode), 0);
        const Entry before = Home("KEMBRILO.DEF");
        std::string err;
        const int code = RunUnprivileged(
            [&] {
                Save();
                if (!ShownSaveError()) return 1;
                if (clock.delays != std::vector<unsigned>{5000}) return 2;
                if (RecordBytes(*definitions) != RecordBytes(opening_)) return 3;
                return 0;
            },
            &err);
        if (code == -1) GTEST_SKIP() << "no unprivileged user to run as";
        EXPECT_EQ(code, 0) << err;
        EXPECT_EQ(Home("KEMBRILO.DEF"), before);
        EXPECT_FALSE(Home("KEMBRILO.$$$").exists);
    }
}

// --- two copies in one home -------------------------------------------------------

// While one copy runs a search or a print (here: this process holds the lock
// file), another copy, of another user when the tests run as root, refuses
// both and touches nothing.
TEST_F(SharedDirTest, ARunOfAnotherCopyRefusesSearchAndPrint) {
    Reset();
    WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
    ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
    const int holder =
        dos_sopen(HomePath("KEMBRILO.LCK").c_str(), kAccBinary | kAccCreate | kAccWriteOnly,
                  kShareDenyAll, kPermPrivate | kPermWrite);
    ASSERT_GE(holder, 0);
    // The lock file of the sysop, who runs the other copy.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(HomePath("KEMBRILO.LCK").c_str(), kNobody, kNobody), 0);
    }
    std::string err;
    const int code = RunUnprivileged(
        [&] {
            mem_release(definitions);
            definitions = nullptr;
            std::string program = (home_ / "kembrilo").string();
            char* argv[] = {program.data(), nullptr};
            // Search, then Print (the cell below and right of it), then Esc.
            Keys({KB_ENTER, KB_DOWN, KB_RIGHT, KB_ENTER, KB_ESC});
            if (KembriloMain(1, argv) != 0) return 1;
            const std::string busy = "ERROR:  Another copy of the program is searching or "
                                     "printing in this directory.";
            const std::size_t first = shown_.find(busy);
            if (first == std::string::npos || shown_.find(busy, first + 1) == std::string::npos)
                return 2;
            return 0;
        },
        &err);
    dos_close(holder);
    if (code == -1) GTEST_SKIP() << "no unprivileged user to run as";
    EXPECT_EQ(code, 0) << err;
    EXPECT_FALSE(Home("CAPTURED.DAT").exists);
    EXPECT_FALSE(Home("CAPTURED.TXT").exists);
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(opening_));
}

// A lock file others may read, as an older version left it: one of them
// holds a lock through a read-only descriptor. Searches and prints run all
// the same, and the lock file becomes the owner's only. One the user may
// not write at all is no reason to refuse a run either.
TEST_F(SharedDirTest, OnlyThoseWhoMayWriteTheLockFileCanHoldTheRunsOff) {
    struct Case {
        const char* what;
        bool read_lock_held; // another process holds a lock through O_RDONLY
        bool foreign;        // the lock file is another user's, owner-only
    };
    const Case cases[] = {
        {"a shared lock through a read-only descriptor", true, false},
        {"another user's lock file the user may not write", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        ASSERT_EQ(::chmod(home_.c_str(), 0777), 0);
        WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
        WriteFile("KEMBRILO.LCK", {});
        const fs::path lock = HomePath("KEMBRILO.LCK");
        ASSERT_EQ(::chmod(lock.c_str(), c.foreign ? 0600 : 0644), 0);
        if (c.foreign && ::geteuid() != 0) continue; // no other user's file to be had
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t reader = -1;
        if (c.read_lock_held) {
            reader = ::fork();
            if (reader == 0) {
                // Another user where the tests run as root.
                if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                    ::_exit(1);
                const int fd = ::open(lock.c_str(), O_RDONLY);
                if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(2);
                (void)!::write(ready[1], "r", 1);
                ::pause();
                ::_exit(0);
            }
            char byte = 0;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the reader could not take its lock";
        }
        ::close(ready[0]);
        ::close(ready[1]);
        const Entry before = Home("KEMBRILO.LCK");
        std::string err;
        // The owner of the lock file runs the program, or another user.
        const auto run_as = [&](const std::function<int()>& body) {
            return c.foreign ? RunUnprivileged(body, &err) : body();
        };
        const int code = run_as([&] {
            mem_release(definitions);
            definitions = nullptr;
            std::string program = (home_ / "kembrilo").string();
            char* argv[] = {program.data(), nullptr};
            // A search and its key, then a print (Alt-S on its options
            // screen), then Esc.
            Keys({KB_ENTER, KB_SPACE, KB_DOWN, KB_RIGHT, KB_ENTER, KB_ALT_S, KB_ESC});
            testing::internal::CaptureStdout();
            const int rc = KembriloMain(1, argv);
            testing::internal::GetCapturedStdout();
            if (rc != 0) return 1;
            if (shown_.find("Another copy") != std::string::npos) return 2;
            return 0;
        });
        if (reader > 0) {
            ::kill(reader, SIGKILL);
            ::waitpid(reader, nullptr, 0);
        }
        if (code == -1) GTEST_SKIP() << "no unprivileged user to run as";
        EXPECT_EQ(code, 0) << err << shown_;
        EXPECT_TRUE(IsRegular("CAPTURED.TXT"));
        if (c.foreign)
            EXPECT_EQ(Home("KEMBRILO.LCK"), before);
        else
            EXPECT_EQ(Home("KEMBRILO.LCK").mode, 0600u);
    }
}

// In a directory another user may write, that user swaps the file a save or
// a print is writing for a hard link to a file of root's, between the write
// and the rename. The file is neither given away nor its mode changed, and
// the save or print says it failed.
TEST_F(SharedDirTest, AFileSwappedInBeforeTheRenameIsLeftAlone) {
    struct Case {
        const char* what;
        const char* temporary;
        std::function<void()> run;
        std::function<bool()> outcome;
    };
    const Case cases[] = {
        {"a save", "KEMBRILO.$$$", [&] { Save(); },
         [&] {
             return ShownSaveError() && ReadFile("KEMBRILO.DEF") == RecordBytes(opening_) &&
                    Home("KEMBRILO.DEF").uid == (::geteuid() == 0 ? kNobody : ::geteuid()) &&
                    RecordBytes(*definitions) == RecordBytes(opening_);
         }},
        {"a print", "CAPTURED.$$$",
         [&] {
             WriteFile("CAPTURED.DAT", RecordBytes(Users(20)));
             EXPECT_EQ(Print(), kStatusWrite);
         },
         [&] { return Bytes(ReadFile("CAPTURED.TXT")) == "the previous listing"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        WriteFile("KEMBRILO.DEF", RecordBytes(opening_));
        WriteBytes(home_ / "CAPTURED.TXT", "the previous listing");
        // The settings file is the sysop's, open to the board's group.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(HomePath("KEMBRILO.DEF").c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(::chmod(HomePath("KEMBRILO.DEF").c_str(), 0666), 0);
        ASSERT_EQ(::chmod(victim_.c_str(), 0644), 0);
        const Entry before = Look(victim_);
        FaultyFiles swapping;
        swapping.before_rename = [&](const std::string& from) {
            if (from.find(c.temporary) == std::string::npos) return;
            fs::remove(from);
            fs::create_hard_link(victim_, from);
        };
        UseFiles(&swapping);
        c.run();
        UseFiles(host_files());
        EXPECT_EQ(Look(victim_), before) << "the file swapped in keeps its owner and mode";
        EXPECT_TRUE(c.outcome()) << shown_;
    }
}

// --- a full disk ----------------------------------------------------------------------

TEST_F(SharedDirTest, AFullDiskKeepsThePreviousListingAndResult) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    mount_ = outside_ / "disk";
    fs::create_directory(mount_);
    if (std::system(("mount -t tmpfs -o size=256k tmpfs " + mount_.string()).c_str()) != 0)
        GTEST_SKIP() << "no tmpfs to be mounted here";
    Reset();
    ASSERT_TRUE(BuildPath(HomeDirectory, mount_.string() + "/", ""));
    WriteBytes(mount_ / "CAPTURED.DAT", Bytes(RecordBytes(Users(100))));
    WriteBytes(mount_ / "CAPTURED.TXT", "the previous listing");
    // Fill what is left.
    {
        std::ofstream fill(mount_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (fill.write(block.data(), block.size()))
            ;
    }

    // The file layer reports the full disk, binary and text alike: the write
    // goes into its buffer, the close finds that it cannot be stored.
    for (unsigned mode : {kAccBinary, kAccText}) {
        const int fd = dos_sopen((mount_ / "probe").c_str(), kAccWriteOnly | kAccCreate | mode,
                                 kShareDenyNone, kPermWrite);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(dos_write(fd, "line\n", 5), 5);
        errno = 0;
        EXPECT_EQ(dos_close(fd), -1);
        EXPECT_EQ(errno, ENOSPC);
        dos_unlink((mount_ / "probe").c_str());
    }

    EXPECT_EQ(Print(), kStatusWrite);
    EXPECT_NE(shown_.find("Unable to write CAPTURED.TXT.  The listing was not written."),
              std::string::npos)
        << shown_;
    EXPECT_EQ(ReadWholeFileOf(mount_ / "CAPTURED.TXT"), "the previous listing");
    EXPECT_FALSE(fs::exists(mount_ / "CAPTURED.$$$"));

    // A search on the full disk fails and the last result stays whole: an
    // export of it afterwards lists every user, not a cut-off part.
    errno = 0;
    EXPECT_EQ(Search(), kStatusWrite);
    EXPECT_EQ(errno, ENOSPC);
    // The report that ends the program names the file the disk had no room for.
    EXPECT_EQ(std::string(failed_file).rfind(mount_.string() + "/CAPTURED.", 0), 0u) << failed_file;
    EXPECT_EQ(ReadWholeFileOf(mount_ / "CAPTURED.DAT"), Bytes(RecordBytes(Users(100))));
    EXPECT_FALSE(fs::exists(mount_ / "CAPTURED.$$D"));
}

// Out of descriptors once the user file is open (ulimit -n), as the user
// who runs the board: the search fails and the last result stays as it was.
TEST_F(SharedDirTest, ASearchOutOfDescriptorsKeepsTheLastResult) {
    Reset();
    const std::string old = Bytes(RecordBytes(Users(3)));
    WriteBytes(home_ / "CAPTURED.DAT", old);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(HomePath("CAPTURED.DAT").c_str(), kNobody, kNobody), 0);
    }
    std::string err;
    const int code = RunUnprivileged(
        [&] {
            // A search that succeeds first: the sanitizers' checks of the
            // calls it makes need descriptors the first time only.
            if (Search() != kStatusOk) return 5;
            WriteBytes(home_ / "CAPTURED.DAT", old);
            // Room for ALLUSERS.DAT and nothing after it.
            const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (lowest_free < 0) return 1;
            ::close(lowest_free);
            const rlimit limit{static_cast<rlim_t>(lowest_free + 1),
                               static_cast<rlim_t>(lowest_free + 1)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
            errno = 0;
            if (Search() != kStatusOpen) return 3;
            if (errno != EMFILE) return 4;
            return 0;
        },
        &err);
    if (code == -1) GTEST_SKIP() << "no unprivileged user to run as";
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(Bytes(ReadFile("CAPTURED.DAT")), old);
    EXPECT_FALSE(Home("CAPTURED.$$D").exists);
}

} // namespace
