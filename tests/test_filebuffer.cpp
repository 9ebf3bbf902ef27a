// Read-ahead and write-behind of the file layer, with the fault-injecting
// files under the buffers where the system calls are made.
#include "harness.h"
#include "scratch.h"
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kPiece = 256 * 1024;
constexpr unsigned kBlock = kRecordChunkBytes; // what the program reads and writes at a time

constexpr unsigned kReadBin = kAccReadOnly | kAccBinary;
constexpr unsigned kAppendBin = kAccWriteOnly | kAccCreate | kAccAppend | kAccBinary;
constexpr unsigned kAppendText = kAccWriteOnly | kAccCreate | kAccAppend | kAccText;

std::string Pattern(std::size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4093) & 0xFF);
    return s;
}

class FileBufferTest : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.string();
        faulty.below = host_raw_files();
        layer = buffered_files(faulty);
    }
    void TearDown() override {
        for (int fd : open_)
            layer->close(fd);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    int Open(const std::string& name, unsigned access, unsigned share = kShareDenyNone) {
        const int fd = layer->sopen(Path(name).c_str(), access, share, kPermWrite);
        if (fd >= 0) open_.push_back(fd);
        return fd;
    }
    int Close(int fd) {
        std::erase(open_, fd);
        return layer->close(fd);
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void Write(const std::string& name, const std::string& bytes, bool append = false) const {
        std::ofstream(Path(name), std::ios::binary | (append ? std::ios::app : std::ios::trunc))
            << bytes;
    }
    long long SizeOnDisk(const std::string& name) const {
        struct stat st {};
        return ::stat(Path(name).c_str(), &st) == 0 ? st.st_size : -1;
    }
    // Writes `bytes` in the program's blocks; returns the index of the first
    // write that failed, or -1.
    int WriteBlocks(int fd, const std::string& bytes) {
        for (std::size_t at = 0, i = 0; at < bytes.size(); at += kBlock, ++i) {
            const unsigned n =
                static_cast<unsigned>(std::min<std::size_t>(kBlock, bytes.size() - at));
            const int w = layer->write(fd, bytes.data() + at, n);
            if (w != static_cast<int>(n)) return static_cast<int>(i);
        }
        return -1;
    }

    FaultyFiles faulty;
    std::unique_ptr<FileSystem> layer;
    ScratchDir scratch_{"buffer"};
    std::string dir_;

  private:
    std::vector<int> open_;
};

TEST_F(FileBufferTest, BlocksGoThroughInAlignedPiecesOfAQuarterMegabyte) {
    const std::string file = Pattern(3 * kPiece + 5000);
    Write("ALLUSERS.DAT", file);
    const int in = Open("ALLUSERS.DAT", kReadBin);
    ASSERT_GE(in, 0);
    std::string got;
    std::vector<char> block(kBlock);
    int n;
    while ((n = layer->read(in, block.data(), kBlock)) > 0)
        got.append(block.data(), static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, file);
    // One read per piece, the last piece's short read, the one that ends its
    // refill at the end of the file and the one for the read that returns 0.
    EXPECT_EQ(faulty.reads, 3 + 1 + 1 + 1);

    // Appending after 1000 bytes: the first piece ends at the file's first
    // multiple of a piece, the others are whole.
    Write("CAPTURED.DAT", std::string(1000, 'x'));
    const int out = Open("CAPTURED.DAT", kAppendBin, kShareDenyAll);
    ASSERT_GE(out, 0);
    const std::string more = Pattern(600000, 2);
    EXPECT_EQ(WriteBlocks(out, more), -1);
    // The end of the file is known without writing the buffer out.
    EXPECT_EQ(layer->lseek(out, 0, kSeekEnd), 601000);
    EXPECT_EQ(SizeOnDisk("CAPTURED.DAT"), 1000 + 2 * kPiece - 1000);
    EXPECT_EQ(Close(out), 0);
    EXPECT_EQ(faulty.write_sizes,
              (std::vector<unsigned>{kPiece - 1000, kPiece, 600000 - 2 * kPiece + 1000}));
    EXPECT_EQ(Read("CAPTURED.DAT"), std::string(1000, 'x') + more);
}

// A large binary write (a print run's block of texts) is not copied into
// the buffer: it follows the bytes gathered before it at once, and its
// failure is that write's and the close's.
TEST_F(FileBufferTest, ALargeWriteGoesPastTheBuffer) {
    constexpr unsigned kLarge = 64 * 1024;
    const std::string large = Pattern(kLarge, 3);
    struct Case {
        const char* what;
        std::vector<FaultyFiles::Fault> faults;
        int result;       // of the large write
        int close_result; // of the close
        std::vector<unsigned> write_sizes;
    } cases[] = {
        {"stored", {}, static_cast<int>(kLarge), 0, {100, kLarge, 5}},
        {"the disk is full", {{"", ENOSPC, 1}}, -1, -1, {100, kLarge}},
        {"stored in part", {{"", 0, 1, 1000}}, -1, -1, {100, kLarge, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        faulty = FaultyFiles();
        faulty.below = host_raw_files();
        faulty.write_faults = c.faults;
        ::unlink(Path("CAPTURED.TXT").c_str());
        const int fd = Open("CAPTURED.TXT", kAppendBin);
        ASSERT_GE(fd, 0);
        const std::string small = Pattern(100, 4);
        EXPECT_EQ(layer->write(fd, small.data(), 100), 100);
        EXPECT_EQ(layer->write(fd, large.data(), kLarge), c.result);
        if (c.result > 0) {
            EXPECT_EQ(layer->write(fd, "tail.", 5), 5);
        }
        EXPECT_EQ(Close(fd), c.close_result);
        EXPECT_EQ(faulty.write_sizes, c.write_sizes);
        if (c.result > 0) {
            EXPECT_EQ(Read("CAPTURED.TXT"), small + large + "tail.");
        }
    }
}

TEST_F(FileBufferTest, TextModeTranslatesStraightIntoThePieces) {
    // The CR of a pair ends the first piece, its LF starts the second.
    const std::string text = std::string(kPiece - 1, 'a') + "\nb\n";
    const int out = Open("CAPTURED.TXT", kAppendText);
    ASSERT_GE(out, 0);
    EXPECT_EQ(layer->write(out, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    EXPECT_EQ(layer->write(out, "\n", 1), 1);
    EXPECT_EQ(Close(out), 0);
    const std::string stored = std::string(kPiece - 1, 'a') + "\r\nb\r\n\r\n";
    EXPECT_EQ(Read("CAPTURED.TXT"), stored);
    EXPECT_EQ(faulty.write_sizes, (std::vector<unsigned>{kPiece, 6}));

    // Read back in text mode: the pair split between two pieces is one LF.
    const int in = Open("CAPTURED.TXT", kAccReadOnly | kAccText);
    std::vector<char> buf(kPiece + 16);
    EXPECT_EQ(layer->read(in, buf.data(), kPiece), static_cast<int>(kPiece));
    EXPECT_EQ(std::string(buf.data() + kPiece - 2, 2), "a\n");
    EXPECT_EQ(layer->read(in, buf.data(), 16), 3);
    EXPECT_EQ(std::string(buf.data(), 3), "b\n\n");
    EXPECT_EQ(layer->read(in, buf.data(), 16), 0);
}

TEST_F(FileBufferTest, AFailureTheBufferHidReachesTheCaller) {
    const std::string two_pieces = Pattern(2 * kPiece);
    const unsigned blocks_in_a_piece = kPiece / kBlock + 1; // the one that fills it
    struct Case {
        const char* what;
        unsigned access;
        FaultyFiles::Fault fault;
        std::size_t bytes;   // written in blocks
        int failing_write;   // the first write that reports it, -1: only the close
        int error;           // errno of that write and of the close
        std::size_t on_disk; // bytes in the file afterwards
    };
    const Case cases[] = {
        {"error at the close", kAppendBin, {"OUT", EIO}, 100, -1, EIO, 0},
        {"short write at the close", kAppendBin, {"OUT", 0, 0, 10}, 100, -1, ENOSPC, 90},
        {"error when the piece is full",
         kAppendBin,
         {"OUT", ENOSPC},
         2 * kPiece,
         static_cast<int>(blocks_in_a_piece) - 1,
         ENOSPC,
         0},
        {"error for the second piece",
         kAppendBin,
         {"OUT", EIO, 1},
         2 * kPiece - 100,
         -1,
         EIO,
         kPiece},
        {"text: error at the close", kAppendText, {"OUT", EIO}, 100, -1, EIO, 0},
        {"text: short write at the close", kAppendText, {"OUT", 0, 0, 10}, 100, -1, ENOSPC, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        faulty.write_faults = {c.fault};
        ::unlink(Path("OUT").c_str());
        const int fd = Open("OUT", c.access);
        ASSERT_GE(fd, 0);
        errno = 0;
        const int failed = WriteBlocks(fd, two_pieces.substr(0, c.bytes));
        EXPECT_EQ(failed, c.failing_write);
        if (failed >= 0) {
            EXPECT_EQ(errno, c.error);
            // Every later write reports it too.
            errno = 0;
            EXPECT_EQ(layer->write(fd, "x", 1), -1);
            EXPECT_EQ(errno, c.error);
        }
        errno = 0;
        EXPECT_EQ(Close(fd), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(SizeOnDisk("OUT"), static_cast<long long>(c.on_disk));
    }
}

TEST_F(FileBufferTest, AReadErrorPartWayThroughARefillWaitsForTheBytesItCost) {
    const std::string file = Pattern(2 * kPiece);
    Write("ALLUSERS.DAT", file);
    // The refill's first read stops at half a piece, the next one fails.
    faulty.read_faults = {{"ALLUSERS.DAT", EIO, 1}, {"ALLUSERS.DAT", 0, 0, kPiece / 2}};
    const int fd = Open("ALLUSERS.DAT", kReadBin);
    ASSERT_GE(fd, 0);
    std::vector<char> block(kBlock);
    const std::size_t whole = (kPiece / 2) / kBlock;
    for (std::size_t i = 0; i < whole; ++i) {
        ASSERT_EQ(layer->read(fd, block.data(), kBlock), static_cast<int>(kBlock)) << i;
        EXPECT_EQ(std::string(block.data(), kBlock), file.substr(i * kBlock, kBlock)) << i;
    }
    errno = 0;
    EXPECT_EQ(layer->read(fd, block.data(), kBlock), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(FileBufferTest, TheEndOfAGrowingFileIsNotRemembered) {
    const std::string first = Pattern(1000), later = Pattern(2000, 3);
    Write("ALLUSERS.DAT", first);
    const int fd = Open("ALLUSERS.DAT", kReadBin);
    char buf[733];
    EXPECT_EQ(layer->read(fd, buf, sizeof buf), 733);
    EXPECT_EQ(layer->read(fd, buf, sizeof buf), 267); // the end, for now
    EXPECT_EQ(std::string(buf, 267), first.substr(733));
    Write("ALLUSERS.DAT", later, true); // the board adds users
    EXPECT_EQ(layer->read(fd, buf, sizeof buf), 733);
    EXPECT_EQ(std::string(buf, 733), later.substr(0, 733));
}

TEST_F(FileBufferTest, GatheredBytesAreWrittenBeforeAnythingElseSeesTheFile) {
    struct Case {
        const char* what;
        // Does what should write the gathered bytes out; may open files.
        std::function<void(FileBufferTest&, int fd)> action;
        bool flushes;
    };
    const Case cases[] = {
        {"a seek to the start",
         [](FileBufferTest& t, int fd) { EXPECT_EQ(t.layer->lseek(fd, 0, kSeekSet), 0); }, true},
        {"a seek back from here",
         [](FileBufferTest& t, int fd) { EXPECT_EQ(t.layer->lseek(fd, -3, kSeekCur), 6); }, true},
        {"a seek to the end of the appended file",
         [](FileBufferTest& t, int fd) { EXPECT_EQ(t.layer->lseek(fd, 0, kSeekEnd), 9); }, false},
        {"an open that locks the file",
         [](FileBufferTest& t, int) {
             EXPECT_GE(t.Open("CAPTURED.DAT", kReadBin, kShareDenyWrite), 0);
         },
         true},
        {"an open of another file",
         [](FileBufferTest& t, int) { EXPECT_GE(t.Open("OTHER", kAppendBin), 0); }, true},
        {"a delete", [](FileBufferTest& t, int) { t.layer->unlink(t.Path("OTHER").c_str()); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write("CAPTURED.DAT", "abc");
        const int fd = Open("CAPTURED.DAT", kAppendBin);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(layer->write(fd, "defghi", 6), 6);
        EXPECT_EQ(SizeOnDisk("CAPTURED.DAT"), 3);
        c.action(*this, fd);
        EXPECT_EQ(SizeOnDisk("CAPTURED.DAT"), c.flushes ? 9 : 3);
        EXPECT_EQ(Close(fd), 0);
        EXPECT_EQ(Read("CAPTURED.DAT"), "abcdefghi");
    }

    // A read through another descriptor of the same file sees every byte
    // written through this one.
    Write("CAPTURED.DAT", "abc");
    const int reader = Open("CAPTURED.DAT", kReadBin);
    char buf[16];
    EXPECT_EQ(layer->read(reader, buf, 2), 2);
    const int writer = Open("CAPTURED.DAT", kAppendBin);
    EXPECT_EQ(layer->write(writer, "def", 3), 3);
    EXPECT_EQ(layer->read(reader, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");

    // So does a positioned read, which leaves the reader where it stood.
    EXPECT_EQ(layer->write(writer, "gh", 2), 2);
    EXPECT_EQ(layer->read_at(reader, buf, sizeof buf, 1), 7);
    EXPECT_EQ(std::string(buf, 7), "bcdefgh");
    EXPECT_EQ(layer->read(reader, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "gh");

    // Bytes written over what another descriptor read ahead: once they are
    // written out, that descriptor reads them, not what it held.
    Write("CAPTURED.DAT", "abcdef");
    const int holder = Open("CAPTURED.DAT", kReadBin);
    EXPECT_EQ(layer->read(holder, buf, 1), 1);
    const int overwriter = Open("CAPTURED.DAT", kAccWriteOnly | kAccBinary);
    EXPECT_EQ(layer->lseek(overwriter, 2, kSeekSet), 2);
    EXPECT_EQ(layer->write(overwriter, "XY", 2), 2);
    EXPECT_EQ(layer->read(holder, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "bXYef");
    EXPECT_EQ(Close(overwriter), 0);
    EXPECT_EQ(Close(holder), 0);
}

// A program ended by a signal writes out the bytes its buffers gathered,
// once: a second fatal signal that arrives during that clean-up (SIGHUP,
// then SIGTERM as a terminal closes) waits, and does not run it again.
TEST(FatalSignalCleanupTest, ASecondSignalDuringTheCleanUpWritesNothingTwice) {
    ScratchDir dir("signals");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.string() + "/CAPTURED.TXT";
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        InstallTerminalSignalHandlers();
        FileSystem* files = host_files(); // its write-out at signals comes first
        const int fd = files->sopen(path.c_str(), kAccWriteOnly | kAccCreate | kAccBinary,
                                    kShareDenyNone, kPermWrite);
        if (fd < 0 || files->write(fd, "listing", 7) != 7) std::_Exit(1);
        // The second signal comes while the clean-ups run.
        AddFatalSignalCleanup([] {
            static volatile sig_atomic_t raised = 0;
            if (raised == 0) {
                raised = 1;
                std::raise(SIGTERM);
            }
        });
        std::raise(SIGHUP);
        std::_Exit(2);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "listing");
}

} // namespace
