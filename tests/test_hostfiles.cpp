// The DOS file services on the real file system, and the path mapping.
#include "backend.h"
#include "hostfiles.h"
#include "pc.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// --- path mapping against a fake tree ----------------------------------------

// A directory tree given as its file paths; every prefix is a directory.
class FakeTree {
  public:
    // Splits each path at its slashes and enters each prefix as it goes. "/srv/mixed/a.txt" adds
    // srv under "/", mixed under "/srv" and a.txt under "/srv/mixed", and enters the three
    // prefixes as existing. A relative path starts under ".", so "work/Notes.txt" makes work a
    // child of ".". The start directories themselves become keys of children_ but not members of
    // entries_.
    explicit FakeTree(std::initializer_list<const char*> files) {
        for (const char* f : files) {
            const std::string path = f;
            std::string parent = path[0] == '/' ? "/" : ".";
            std::size_t start = path[0] == '/' ? 1 : 0;
            while (start < path.size()) {
                std::size_t end = path.find('/', start);
                if (end == std::string::npos) end = path.size();
                const std::string prefix = path.substr(0, end);
                children_[parent].insert(path.substr(start, end - start));
                entries_.insert(prefix);
                parent = prefix;
                start = end + 1;
            }
        }
    }
    // Both functions hold a pointer to this tree, so the tree must outlive the probe and any copy
    // of it.
    PathProbe probe() {
        PathProbe p;
        p.exists = [this](const std::string& path) { return entries_.count(Plain(path)) > 0; };
        p.list = [this](const std::string& dir, std::vector<std::string>& names) {
            const auto it = children_.find(dir == "." ? dir : Plain(dir));
            // A file has no entry in children_, so listing it fails just like listing a missing
            // directory. That is how a path that goes on below a file, such as KEMBRILO.DEF/X,
            // finds no match.
            if (it == children_.end()) return false;
            names.assign(it->second.begin(), it->second.end());
            return true;
        };
        return p;
    }

  private:
    // "./a/b" names what "a/b" names.
    static std::string Plain(std::string path) {
        // The size test keeps a bare "./" from being erased to an empty string. Repeated prefixes
        // go one at a time, so "././a" becomes "a".
        while (path.size() > 2 && path.compare(0, 2, "./") == 0)
            path.erase(0, 2);
        return path;
    }
    // Sets absorb the duplicates that arise because several files share the same leading
    // directories.
    std::set<std::string> entries_;
    // Keyed by directory, without a trailing slash. The names compare by exact bytes, so a.txt and
    // A.TXT remain two children of /srv/mixed, which the ambiguous cases below need.
    std::map<std::string, std::set<std::string>> children_;
};

TEST(MapDosPath, Table) {
    FakeTree tree({
        "/home/sysop/bbs/data/ALLUSERS.DAT",
        "/home/sysop/KEMBRILO.DEF",
        "/srv/mixed/a.txt",
        "/srv/mixed/A.TXT",
        "/srv/twin/Data/x",
        "/srv/twin/DATA/x",
        "work/Notes.txt",
        "/home/zo\xC3\xAB/M\xC3\xBCller.txt",
    });
    const PathProbe probe = tree.probe();
    struct Case {
        const char* dos;
        const char* host;
    };
    const Case cases[] = {
        // exact names stay
        {"/home/sysop/bbs/data/ALLUSERS.DAT", "/home/sysop/bbs/data/ALLUSERS.DAT"},
        // upper-cased directories with a DOS separator before the file name
        {"/HOME/SYSOP/BBS/DATA\\ALLUSERS.DAT", "/home/sysop/bbs/data/ALLUSERS.DAT"},
        {"/HOME/SYSOP/BBS/DATA\\allusers.dat", "/home/sysop/bbs/data/ALLUSERS.DAT"},
        {"\\home\\sysop\\kembrilo.def", "/home/sysop/KEMBRILO.DEF"},
        // drive letters, with and without a separator after them
        {"C:\\HOME\\SYSOP\\KEMBRILO.DEF", "/home/sysop/KEMBRILO.DEF"},
        {"c:home/sysop/kembrilo.def", "/home/sysop/KEMBRILO.DEF"},
        {"Z:/Home/Sysop/Kembrilo.Def", "/home/sysop/KEMBRILO.DEF"},
        {"C:", "/"},
        {"C:\\", "/"},
        // double separators
        {"/home//sysop\\\\KEMBRILO.DEF", "/home/sysop/KEMBRILO.DEF"},
        // two case variants: an exact match wins, else the name stays as written
        {"/srv/mixed/A.TXT", "/srv/mixed/A.TXT"},
        {"/srv/mixed/a.txt", "/srv/mixed/a.txt"},
        {"/SRV/MIXED/A.txt", "/srv/mixed/A.txt"},
        {"/SRV/TWIN/data/X", "/srv/twin/data/X"},
        // missing components stay as written, and so does everything below them
        {"/HOME/SYSOP/NEW.TXT", "/home/sysop/NEW.TXT"},
        {"/HOME/NOBODY/BBS/DATA", "/home/NOBODY/BBS/DATA"},
        {"/HOME/SYSOP/KEMBRILO.DEF/X", "/home/sysop/KEMBRILO.DEF/X"},
        // relative paths stay relative; a trailing separator stays
        {"WORK\\NOTES.TXT", "work/Notes.txt"},
        {"NOTES.TXT", "NOTES.TXT"},
        {".\\WORK\\NOTES.TXT", "./work/Notes.txt"},
        {"/HOME/SYSOP/BBS/DATA\\", "/home/sysop/bbs/data/"},
        {"", ""},
        // characters typed on the screens, in code page 437, find the UTF-8 names
        {"/HOME/ZO\x89/M\x81LLER.TXT", "/home/zo\xC3\xAB/M\xC3\xBCller.txt"},
        {"/home/zo\xC3\xAB/M\xC3\xBCller.txt", "/home/zo\xC3\xAB/M\xC3\xBCller.txt"},
        // not a drive letter
        {"1:\\WORK", "1:/WORK"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(map_dos_path(c.dos, probe), c.host) << "DOS path: " << c.dos;
}

// --- the real file system ------------------------------------------------------

class HostFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_umask_ = ::umask(022);
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.string();
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        for (int fd : open_)
            files->close(fd);
        files->open_home(nullptr);
        EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        ::umask(old_umask_);
    }

    // Opens through the layer and closes at the end of the test.
    int Open(const std::string& path, unsigned access, unsigned share = kShareDenyNone,
             unsigned perm = kPermWrite) {
        const int fd = files->sopen(path.c_str(), access, share, perm);
        // A refused open is not recorded, so a test can expect -1 and has nothing to clean up.
        if (fd >= 0) open_.push_back(fd);
        return fd;
    }
    // For closes that must succeed. A test that expects the close to fail calls CloseReporting and
    // checks the result itself.
    void Close(int fd) { EXPECT_EQ(CloseReporting(fd), 0); }
    int CloseReporting(int fd) {
        // The number leaves the list before the close, whatever the close returns. Otherwise
        // TearDown would close it a second time, and by then it could belong to another file.
        std::erase(open_, fd);
        return files->close(fd);
    }
    // Goes around the layer and returns the stored bytes, so CR LF pairs stay visible. A file that
    // cannot be opened reads as an empty string.
    std::string Read(const std::string& path) {
        std::ifstream in(dir_ + "/" + path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Replaces the whole content without the layer. The stream is a temporary that is flushed and
    // closed at the end of the statement, so the bytes are in the file when the next line runs.
    void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(dir_ + "/" + path, std::ios::binary) << bytes;
    }
    unsigned Mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat((dir_ + "/" + path).c_str(), &st), 0) << path;
        // Drops the file type but keeps the set-user-id, set-group-id and sticky bits, which the
        // rename test needs to see.
        return st.st_mode & 07777;
    }

    FileSystem* files = host_files();
    ScratchDir scratch_{"files"};
    std::string dir_;

  private:
    std::string old_cwd_;
    mode_t old_umask_ = 022;
    std::vector<int> open_;
};

constexpr unsigned kReadBin = kAccReadOnly | kAccBinary;                                // 0x8001
// Without the truncate flag, an existing file opens with its content in place. The two constants
// below add one flag each to this one.
constexpr unsigned kCreateBin = kAccWriteOnly | kAccCreate | kAccBinary;                // 0x8102
constexpr unsigned kReplaceBin = kCreateBin | kAccTruncate;                             // 0x8302
constexpr unsigned kAppendBin = kCreateBin | kAccAppend;                                // 0x8902
// Spelled out instead of being built on kCreateBin, because that would bring in the binary flag,
// and an open that asks for binary and text together is refused with EINVAL.
constexpr unsigned kReplaceText = kAccWriteOnly | kAccCreate | kAccTruncate | kAccText; // 0x4302

// Goes through the real directory listing where the table test used a fake one, and checks that
// open and unlink apply the same mapping as map_dos_path.
TEST_F(HostFilesTest, MappedPathsReachFilesWhateverTheCase) {
    ASSERT_EQ(::mkdir("bbs", 0755), 0);
    ASSERT_EQ(::mkdir("bbs/data", 0755), 0);
    Write("bbs/data/allusers.dat", "records");
    ASSERT_EQ(::symlink("bbs", "Link"), 0);

    // The leading dir_ part is already spelled as on disk and so comes back unchanged; BBS, DATA
    // and the file name are corrected.
    EXPECT_EQ(map_dos_path(dir_ + "/BBS/DATA\\ALLUSERS.DAT"), dir_ + "/bbs/data/allusers.dat");
    // A link is a name like any other; the mapping does not resolve it.
    EXPECT_EQ(map_dos_path("LINK\\DATA\\ALLUSERS.DAT"), "Link/data/allusers.dat");

    const int fd = Open(dir_ + "/BBS/DATA\\ALLUSERS.DAT", kReadBin);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    // The file is shorter than the buffer, so the read returns its 7 bytes. The zeroed buffer
    // supplies the NUL that the string comparison needs.
    EXPECT_EQ(files->read(fd, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "records");

    // A name that matches nothing is created exactly as written.
    ASSERT_GE(Open("BBS\\KEMBRILO.DEF", kCreateBin), 0);
    // The directory part is still mapped: BBS becomes bbs, while the unmatched file name keeps its
    // capitals.
    EXPECT_EQ(::access("bbs/KEMBRILO.DEF", F_OK), 0);
    // Several case variants: the exact one is used.
    Write("bbs/kembrilo.def", "lower");
    const int exact = Open("BBS\\kembrilo.def", kReadBin);
    ASSERT_GE(exact, 0);
    // The length tells the two files apart: the lower-case one holds 5 bytes, whereas KEMBRILO.DEF
    // was just created empty and would give 0.
    EXPECT_EQ(files->read(exact, buf, sizeof buf), 5);

    EXPECT_EQ(files->unlink("bbs\\DATA\\ALLUSERS.DAT"), 0);
    EXPECT_NE(::access("bbs/data/allusers.dat", F_OK), 0);
}

TEST_F(HostFilesTest, PermissionOfCreatedFiles) {
    struct Case {
        unsigned perm;
        unsigned mode;
    };
    // The mask 022 removes the write bits of group and others: 0666 becomes 0644, while 0444 and
    // 0600 have none of those bits to lose. The private flag wins over the other two when they are
    // combined.
    const Case cases[] = {
        {kPermWrite, 0644}, // 0666 less the umask 022
        {kPermWrite | kPermRead, 0644},
        {kPermRead, 0444},
        {kPermPrivate, 0600},
        {kPermPrivate | kPermWrite | kPermRead, 0600},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new name for each case, since the permission would not be applied to a file that
        // already exists.
        const std::string name = "f" + std::to_string(n++);
        const int fd = Open(name, kCreateBin, kShareDenyWrite, c.perm);
        ASSERT_GE(fd, 0) << std::hex << c.perm;
        EXPECT_EQ(Mode(name), c.mode) << std::hex << c.perm;
        Close(fd);
    }
    // The permission applies only to a file the open creates, except that an
    // owner-only open for writing makes an existing file owner-only as well.
    ASSERT_EQ(::chmod("f0", 0666), 0);
    Close(Open("f0", kCreateBin, kShareDenyWrite, kPermWrite));
    EXPECT_EQ(Mode("f0"), 0666u);
    // The private flag alone does not tighten the file; this open is for reading, so the mode has
    // to stay.
    Close(Open("f0", kReadBin, kShareDenyNone, kPermPrivate));
    EXPECT_EQ(Mode("f0"), 0666u);
    // Opening for writing with the private flag does tighten it, here from 0666 to 0600, even
    // though the write flag is given as well.
    Close(Open("f0", kAppendBin, kShareDenyAll, kPermPrivate | kPermWrite));
    EXPECT_EQ(Mode("f0"), 0600u);
    // Descriptors are not inherited by programs started later.
    const int fd = Open("f0", kReadBin);
    // The flag must be set on the descriptor itself, because it decides what an exec leaves open.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(HostFilesTest, CreateTruncateAppendAndExclusive) {
    Write("keep.def", "0123456789");
    int fd = Open("keep.def", kCreateBin, kShareDenyWrite);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(files->write(fd, "abc", 3), 3);
    Close(fd);
    EXPECT_EQ(Read("keep.def"), "abc3456789"); // create without truncate keeps the rest

    fd = Open("keep.def", kReplaceBin, kShareDenyWrite);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(files->write(fd, "xy", 2), 2);
    Close(fd);
    EXPECT_EQ(Read("keep.def"), "xy");

    // The first round creates the file and the second finds it there, so the same flags are tested
    // both ways.
    for (const char* part : {"one", "two"}) {
        fd = Open("CAPTURED.DAT", kAppendBin, kShareDenyAll);
        ASSERT_GE(fd, 0);
        // Moves to the start on purpose. If the layer wrote at the current position, "two" would
        // overwrite "one".
        EXPECT_EQ(files->lseek(fd, 0, kSeekSet), 0);
        EXPECT_EQ(files->write(fd, part, 3), 3); // append goes to the end whatever the position
        EXPECT_EQ(files->write(fd, part, 0), 0); // an empty block changes nothing
        Close(fd);
    }
    EXPECT_EQ(Read("CAPTURED.DAT"), "onetwo");

    // Exclusive creation has to fail because keep.def is left over from the steps above.
    EXPECT_EQ(Open("keep.def", kCreateBin | kAccExclusive), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(HostFilesTest, SharingModes) {
    struct Case {
        unsigned first;
        unsigned second;
        bool second_opens;
    };
    // An open is refused when both sides ask for one of the three deny modes with a lock: write,
    // read or all. As soon as one side uses deny-none or compat, both opens succeed, even if the
    // other side asked to deny everything.
    const Case cases[] = {
        {kShareDenyWrite, kShareDenyWrite, false}, {kShareDenyWrite, kShareDenyAll, false},
        {kShareDenyAll, kShareDenyWrite, false},   {kShareDenyAll, kShareDenyRead, false},
        {kShareDenyWrite, kShareDenyNone, true},   {kShareDenyAll, kShareDenyNone, true},
        {kShareDenyNone, kShareDenyWrite, true},   {kShareDenyNone, kShareDenyNone, true},
        {kShareCompat, kShareDenyWrite, true},
    };
    Write("KEMBRILO.DEF", "settings");
    for (const Case& c : cases) {
        const int first = Open("KEMBRILO.DEF", kCreateBin, c.first);
        ASSERT_GE(first, 0);
        errno = 0;
        // Both opens come from this one process, so the conflict has to be found between open
        // files. A lock owned by the process as a whole would let the second open through.
        const int second = Open("KEMBRILO.DEF", kReadBin, c.second);
        EXPECT_EQ(second >= 0, c.second_opens) << std::hex << c.first << " then " << c.second;
        if (second >= 0)
            Close(second);
        else
            EXPECT_EQ(errno, EACCES) << "a sharing violation";
        // Ends the lock before the next pair is tried on the same file.
        Close(first);
    }
    // The lock lasts as long as the file is open, and no longer.
    const int holder = Open("KEMBRILO.DEF", kCreateBin, kShareDenyWrite);
    // Refused while the holder is open. The same call after the close succeeds, so the lock goes
    // with the descriptor.
    EXPECT_EQ(Open("KEMBRILO.DEF", kCreateBin, kShareDenyWrite), -1);
    Close(holder);
    EXPECT_GE(Open("KEMBRILO.DEF", kCreateBin, kShareDenyWrite), 0);
}

// The order inside the open matters: the lock has to be obtained before the file is cut. Passing
// O_TRUNC to the system's open would empty the file before the conflict was noticed.
TEST_F(HostFilesTest, ATruncatingOpenRefusedByTheLockLeavesTheFileWhole) {
    Write("KEMBRILO.DEF", "settings");
    ASSERT_GE(Open("KEMBRILO.DEF", kReadBin, kShareDenyWrite), 0);
    EXPECT_EQ(Open("KEMBRILO.DEF", kReplaceBin, kShareDenyWrite), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(Read("KEMBRILO.DEF"), "settings");
}

TEST_F(HostFilesTest, ErrorsSetErrno) {
    ASSERT_EQ(::mkdir("adir", 0755), 0);
    struct Case {
        const char* path;
        unsigned access;
        unsigned share;
        int error;
    };
    // The two adir rows need attention because the system itself lets a directory be opened for
    // reading. The rows for x are bad combinations: two access modes, none, binary with text, an
    // unknown access bit, an unknown share value, and truncation without write access.
    const Case cases[] = {
        {"missing.dat", kReadBin, kShareDenyNone, ENOENT},
        {"nodir/missing.dat", kCreateBin, kShareDenyWrite, ENOENT},
        {"adir", kReadBin, kShareDenyNone, EISDIR},
        {"adir", kCreateBin, kShareDenyWrite, EISDIR},
        {"x", kAccReadOnly | kAccWriteOnly | kAccBinary, kShareDenyNone, EINVAL},
        {"x", kAccCreate | kAccBinary, kShareDenyNone, EINVAL}, // no access mode
        {"x", kCreateBin | kAccText, kShareDenyNone, EINVAL},
        {"x", kCreateBin | 0x0010, kShareDenyNone, EINVAL},
        {"x", kCreateBin, 0x50, EINVAL},
        {"x", kReadBin | kAccTruncate, kShareDenyNone, EINVAL},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(Open(c.path, c.access, c.share), -1) << c.path << " " << std::hex << c.access;
        EXPECT_EQ(errno, c.error) << c.path << " " << std::hex << c.access;
    }
    // The flags have to be checked before anything is created, since several of the refused opens
    // include the create flag.
    EXPECT_NE(::access("x", F_OK), 0) << "a refused open creates nothing";

    errno = 0;
    EXPECT_EQ(files->unlink("missing.dat"), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(files->rename("missing.dat", "other.dat"), -1);
    EXPECT_EQ(errno, ENOENT);

    Write("data.dat", "abc");
    const int fd = Open("data.dat", kReadBin);
    char buf[4];
    errno = 0;
    // The descriptor is valid but open for reading, which gives EBADF, the same error as for a
    // closed one.
    EXPECT_EQ(files->write(fd, "z", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(files->lseek(fd, 0, 7), -1);
    EXPECT_EQ(errno, EINVAL);
    // The refused seek does no harm to the descriptor. The end of "abc" is position 3, and reading
    // there returns 0, which means end of file and not an error.
    EXPECT_EQ(files->lseek(fd, 0, kSeekEnd), 3);
    EXPECT_EQ(files->read(fd, buf, sizeof buf), 0);
    Close(fd);
    errno = 0;
    // Nothing was opened since the close, so the number is still unused and must be rejected.
    EXPECT_EQ(files->read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);

    // The superuser may write to a file of mode 0444, so the refusal can be tested only for other
    // users.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod("data.dat", 0444), 0);
        errno = 0;
        EXPECT_EQ(Open("data.dat", kCreateBin), -1);
        EXPECT_EQ(errno, EACCES);
    }
}

TEST_F(HostFilesTest, TextModeStoresCrLfAndReadsItBack) {
    int fd = Open("CAPTURED.TXT", kReplaceText, kShareDenyWrite);
    ASSERT_GE(fd, 0);
    // The result counts the caller's bytes, not the stored ones: 11 go in, and the two line feeds
    // grow to CR LF, which makes 13 in the file. A caller comparing the result with its own length
    // must see no difference.
    EXPECT_EQ(files->write(fd, "Name\n\nCity\r", 11), 11);
    EXPECT_EQ(files->write(fd, "x\n", 2), 2);
    Close(fd);
    // The CR that ended the first write is followed by x from the second, so it stays single and
    // gains no line feed.
    EXPECT_EQ(Read("CAPTURED.TXT"), "Name\r\n\r\nCity\rx\r\n");

    fd = Open("bin.txt", kReplaceBin);
    EXPECT_EQ(files->write(fd, "a\nb\n", 4), 4);
    Close(fd);
    EXPECT_EQ(Read("bin.txt"), "a\nb\n");

    // Reading in text mode turns CR LF back into LF, also across the end of
    // one read; a lone CR stays.
    Write("in.txt", "ab\r\ncd\re\r\n");
    fd = Open("in.txt", kAccReadOnly | kAccText);
    char buf[16] = {};
    // Three characters are delivered, but four bytes are used up: a, b, CR and LF. Having met the
    // CR, the layer must look one byte further before it can decide.
    EXPECT_EQ(files->read(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    // Here the CR is the last character wanted and the byte after it is e. The CR is delivered as
    // it is, and the e must be kept for the next read.
    EXPECT_EQ(files->read(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "cd\r");
    EXPECT_EQ(files->read(fd, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "e\n");
    EXPECT_EQ(files->read(fd, buf, sizeof buf), 0);
}

TEST_F(HostFilesTest, TextModeFollowsTheDescriptorWhateverItsNumber) {
    // A text file at descriptor t and a binary one at t + 1024 must not share
    // their mode.
    const int text = Open("t.txt", kReplaceText);
    ASSERT_GE(text, 0);
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit old = lim;
    const int wanted = text + 1024;
    // A descriptor has to be below the soft limit, so reaching number t + 1024 takes a limit of at
    // least t + 1025. The soft limit can be raised as far as the hard one; beyond that the test is
    // skipped.
    if (lim.rlim_cur <= static_cast<rlim_t>(wanted)) {
        if (lim.rlim_max <= static_cast<rlim_t>(wanted)) GTEST_SKIP() << "too few descriptors";
        lim.rlim_cur = wanted + 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    // Fill every free descriptor below t + 1024 so that the next open gets it.
    std::vector<int> fillers;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A failing F_GETFD marks a free number. Since open hands out the lowest free one, filling
    // them all leaves wanted as the next.
    for (int fd = 0; fd < wanted; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::dup2(null, fd) == fd) fillers.push_back(fd);
    const int binary = Open("b.dat", kReplaceBin);
    // The fillers and the old limit are dealt with before the assertion, which could otherwise
    // leave the process short of descriptors. Lowering the limit again does not close the file
    // already open above it.
    for (int fd : fillers)
        ::close(fd);
    ::close(null);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(binary, wanted);
    // Both writes report 1 whichever mode applies; the stored bytes checked at the end show the
    // difference.
    EXPECT_EQ(files->write(binary, "\n", 1), 1);
    EXPECT_EQ(files->write(text, "\n", 1), 1);
    Close(binary);
    Close(text);
    EXPECT_EQ(Read("b.dat"), "\n");
    EXPECT_EQ(Read("t.txt"), "\r\n");
}

// Writes that the file-size limit cuts short.
class ShortWriteTest : public HostFilesTest {
  protected:
    void SetUp() override {
        HostFilesTest::SetUp();
        // By default this signal would end the test program. When it is ignored, a write past the
        // limit fails with EFBIG instead.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    }
    // Undoes the set-up in reverse. The limit is restored here as well because a failed assertion
    // can leave a test before it calls Unlimit.
    void TearDown() override {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
        HostFilesTest::TearDown();
    }
    void Limit(rlim_t bytes) {
        rlimit lim = old_;
        // Lowers the soft limit and leaves the hard one alone, since an unprivileged process could
        // not raise that again.
        lim.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    }
    void Unlimit() { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_), 0); }

  private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
};

// Shows that a successful write means accepted, not stored. A program that ignores the result of
// the close would miss the lost data.
TEST_F(ShortWriteTest, ALimitReachedBehindTheBufferIsReportedAtTheClose) {
    struct Case {
        unsigned access;
        const char* stored; // of "0123456789\nabcd" and "abcd", at most 10 bytes
    };
    const Case cases[] = {{kReplaceBin, "0123456789"}, {kReplaceText, "0123456789"}};
    for (const Case& c : cases) {
        const int fd = Open("CAPTURED.DAT", c.access);
        Limit(10);
        // All 15 bytes are reported as written although the file may grow to 10 at most, because
        // they are still in the buffer.
        EXPECT_EQ(files->write(fd, "0123456789\nabcd", 15), 15);
        EXPECT_EQ(files->write(fd, "abcd", 4), 4);
        errno = 0;
        // The buffer is written out here, so this is the last chance to report the failure.
        EXPECT_EQ(CloseReporting(fd), -1);
        EXPECT_EQ(errno, EFBIG);
        Unlimit();
        // The first ten digits fill the limit exactly. In text mode the line feed would become
        // bytes 11 and 12, which is past the limit, so both modes store the same.
        EXPECT_EQ(Read("CAPTURED.DAT"), c.stored);
    }
}

TEST_F(HostFilesTest, RenameKeepsTheModesOfTheFileItReplaces) {
    // The new file is renamed while open from its exclusive create, as the
    // program saves; a set-user-id or set-group-id bit is never passed on.
    struct Case {
        const char* what;
        const char* to; // as the program names it
        int old_mode;   // -1: nothing to replace
        unsigned mode;
    };
    // The replaced file's permission bits pass to the new one, less the set-id bits: 06755 becomes
    // 0755. With nothing to replace, the mode is that of the create, 0666 less 022, or 0644.
    const Case cases[] = {
        {"an owner-only file, named in other letter cases", "kembrilo.def", 0600, 0600},
        {"a group-writable file", "KEMBRILO.DEF", 0664, 0664},
        {"a set-id program", "KEMBRILO.DEF", 06755, 0755},
        {"nothing: the file keeps its own mode", "A.DAT", -1, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink("KEMBRILO.DEF");
        ::unlink("A.DAT");
        // Each round starts without either target. KEMBRILO.NEW needs no removal, because a
        // successful rename has already taken that name away and the exclusive create can use it
        // again.
        if (c.old_mode >= 0) {
            Write("KEMBRILO.DEF", "old");
            ASSERT_EQ(::chmod("KEMBRILO.DEF", static_cast<mode_t>(c.old_mode)), 0);
        }
        const int fd = Open("KEMBRILO.NEW", kCreateBin | kAccExclusive);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(files->write(fd, "new", 3), 3);
        // The descriptor stays attached to the file when its name changes, so closing it
        // afterwards still completes the right file.
        EXPECT_EQ(files->rename("KEMBRILO.NEW", c.to), 0);
        Close(fd);
        // A target given as kembrilo.def must replace the existing KEMBRILO.DEF and not appear
        // beside it, so the result is looked up under the old spelling.
        const std::string name = c.old_mode >= 0 ? "KEMBRILO.DEF" : c.to;
        EXPECT_EQ(Read(name), "new");
        EXPECT_EQ(Mode(name), c.mode);
        EXPECT_NE(::access("KEMBRILO.NEW", F_OK), 0);
    }

    // A rename that fails leaves the modes as they were.
    Write("KEMBRILO.DEF", "old");
    ASSERT_EQ(::mkdir("adir", 0755), 0);
    errno = 0;
    // A directory cannot replace a plain file. The two modes differ, 0755 against 0644, so a mode
    // passed on before the failure and not put back would show.
    EXPECT_EQ(files->rename("adir", "KEMBRILO.DEF"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(Mode("adir"), 0755u);
}

TEST_F(HostFilesTest, DeletingOrReplacingALargeFileRemovesOnlyTheName) {
    // Large enough to be freed in the background.
    const std::string big(5 * 1024 * 1024, 'b');
    Write("CAPTURED.DAT", big);
    EXPECT_EQ(files->unlink("captured.dat"), 0);
    EXPECT_NE(::access("CAPTURED.DAT", F_OK), 0);

    // A link is deleted, not what it points to; a second name stays.
    Write("target.dat", big);
    ASSERT_EQ(::symlink("target.dat", "CAPTURED.DAT"), 0);
    // The link call that follows needs target.dat, so it also proves that the target survived.
    EXPECT_EQ(files->unlink("CAPTURED.DAT"), 0);
    ASSERT_EQ(::link("target.dat", "second.dat"), 0);
    EXPECT_EQ(files->unlink("target.dat"), 0);
    // Both names share one set of data. Freeing the blocks of a large file without regard to its
    // remaining names would leave this one short.
    EXPECT_EQ(Read("second.dat"), big);

    Write("CAPTURED.TXT", big);
    Write("NEW.TXT", "new");
    // The replaced file is the large one here, so its data is freed while the name already belongs
    // to the small new file.
    EXPECT_EQ(files->rename("NEW.TXT", "CAPTURED.TXT"), 0);
    EXPECT_EQ(Read("CAPTURED.TXT"), "new");

    errno = 0;
    EXPECT_EQ(files->unlink("CAPTURED.DAT"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The home is the directory its name led to when it was opened: a link
// re-pointed afterwards sends no open, delete or rename elsewhere, and a
// relative path is taken from the home too.
TEST_F(HostFilesTest, AnOpenedHomeStaysWhereItsNameLedAtTheStart) {
    for (const char* d : {"a", "a/data", "b", "b/data"})
        ASSERT_EQ(::mkdir(d, 0755), 0);
    Write("a/data/ALLUSERS.DAT", "the home's users");
    Write("b/data/ALLUSERS.DAT", "other users");
    Write("a/CAPTURED.DAT", "captured");
    ASSERT_EQ(::symlink("a", "home"), 0);
    ASSERT_EQ(files->open_home("home/"), 0);
    ASSERT_EQ(::symlink("b", "next"), 0);
    ASSERT_EQ(::rename("next", "home"), 0);

    // A new file, renamed into place.
    const int fd = Open("home/KEMBRILO.$$$", kCreateBin | kAccExclusive);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(files->write(fd, "settings", 8), 8);
    ASSERT_EQ(files->rename("home/KEMBRILO.$$$", "home/KEMBRILO.DEF"), 0);
    Close(fd);
    EXPECT_EQ(Read("a/KEMBRILO.DEF"), "settings");
    // A name in another letter case, and a relative path.
    for (const char* path : {"home/captured.dat", "DATA\\allusers.dat"}) {
        SCOPED_TRACE(path);
        const int in = Open(path, kReadBin);
        ASSERT_GE(in, 0);
        char buf[32] = {};
        EXPECT_GT(files->read(in, buf, sizeof buf), 0);
        EXPECT_TRUE(std::string(buf) == "captured" || std::string(buf) == "the home's users")
            << buf;
    }
    EXPECT_EQ(files->host_path("home/KEMBRILO.DEF"), dir_ + "/home/KEMBRILO.DEF");
    EXPECT_EQ(files->unlink("home/KEMBRILO.DEF"), 0);
    EXPECT_FALSE(fs::exists(dir_ + "/a/KEMBRILO.DEF"));
    EXPECT_EQ(std::distance(fs::directory_iterator("b"), {}), 1) << "only b/data";

    // A home whose name holds a backslash is that directory, not a path
    // through another; so is a file named on a command line, opened as given.
    ASSERT_EQ(::mkdir("bs", 0755), 0);
    ASSERT_EQ(::mkdir("bs/home", 0755), 0);
    ASSERT_EQ(::mkdir("bs\\home", 0755), 0);
    ASSERT_EQ(files->open_home("bs\\home/"), 0);
    ASSERT_GE(Open("bs\\home/KEMBRILO.DEF", kCreateBin), 0);
    EXPECT_TRUE(fs::exists(dir_ + "/bs\\home/KEMBRILO.DEF"));
    EXPECT_FALSE(fs::exists(dir_ + "/bs/home/KEMBRILO.DEF"));
    Write("bs\\x.dat", "as given");
    Write("bs/x.dat", "mapped");
    const int given = Open("bs\\x.dat", kReadBin | kAccAsGiven);
    ASSERT_GE(given, 0);
    char buf[16] = {};
    EXPECT_EQ(files->read(given, buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "as given");
}

TEST_F(HostFilesTest, GetcwdEndsInASlash) {
    char buf[4096];
    ASSERT_TRUE(files->getcwd(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), dir_ + "/");
    // For a directory name of 10 characters this is 12. One byte less has to fail with ERANGE and
    // not return a shortened path.
    const std::size_t exact = dir_.size() + 2; // the slash and the NUL
    EXPECT_TRUE(files->getcwd(buf, exact));
    errno = 0;
    EXPECT_FALSE(files->getcwd(buf, exact - 1));
    EXPECT_EQ(errno, ERANGE);
}

} // namespace
