// The printer ports through ppdev, against a fake /proc tree and fake system
// calls; no printer or parallel port is needed.
#include "hostports.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/ioctl.h>
#include <linux/ppdev.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// Stands in for open, ioctl, close and the clock, and logs each call.
struct FakePpdev {
    // Calls are entered in the order they arrive, failed ones too, so a test can check both the
    // order and the absence of calls.
    std::vector<std::string> log;
    bool open_fails = false;
    bool claim_fails = false;
    bool io_fails = false;
    uint8_t status = 0xDF;
    uint64_t now = 50000;
    // Each successful open gets a new number, 100, 101 and so on, which lets the log show which
    // open a later call belongs to.
    int next_fd = 100;

    // The functions refer back to this object. A test can therefore change the flags, the status
    // or the clock after the ports were built, and the object has to outlive them.
    PpdevSystem system() {
        PpdevSystem s;
        s.open = [this](const std::string& path) {
            log.push_back("open " + path);
            return open_fails ? -1 : next_fd++;
        };
        s.ioctl = [this](int fd, unsigned long request, void* arg) {
            unsigned char* reg = static_cast<unsigned char*>(arg);
            char entry[64];
            // The claim has its own failure flag and returns before io_fails is looked at, so a
            // port can be claimed and then fail in use.
            if (request == PPCLAIM) {
                std::snprintf(entry, sizeof entry, "claim %d", fd);
                log.push_back(entry);
                return claim_fails ? -1 : 0;
            }
            if (request == PPRELEASE)
                std::snprintf(entry, sizeof entry, "release %d", fd);
            else if (request == PPRSTATUS)
                std::snprintf(entry, sizeof entry, "status %d", fd);
            else if (request == PPWDATA)
                std::snprintf(entry, sizeof entry, "data %d %02X", fd, *reg);
            else if (request == PPWCONTROL)
                std::snprintf(entry, sizeof entry, "control %d %02X", fd, *reg);
            else
                std::snprintf(entry, sizeof entry, "other %d", fd);
            log.push_back(entry);
            // The release still succeeds on a failing device. The call is logged before it fails,
            // and a failed status read leaves the caller's byte alone.
            if (io_fails && request != PPRELEASE) return -1;
            if (request == PPRSTATUS) *reg = status;
            return 0;
        };
        s.close = [this](int fd) { log.push_back("close " + std::to_string(fd)); };
        s.now_ms = [this] { return now; };
        return s;
    }
    // Returns the log and empties it, so the next check sees just the calls made since this one.
    std::vector<std::string> Take() { return std::exchange(log, {}); }
};

using Log = std::vector<std::string>;

class PortsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        root_ = scratch_.string();
        proc_ = root_ + "/parport";
        dev_ = root_ + "/dev";
        ASSERT_EQ(::mkdir(proc_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dev_.c_str(), 0755), 0);
        // The kernel writes the base and the high base in decimal.
        Port("parport0", "632\t1656\n"); // 0x278
        // 888 is 3 * 256 + 7 * 16 + 8, hence 0x378. The second number on the line is not the one
        // searched for.
        Port("parport1", "888\t1912\n"); // 0x378
        Port("parport2", "garbage\n");
        Port("parport10", "888\t0\n"); // a second 0x378: the lower number wins
        Port("parportX", "956\t0\n");  // 0x3BC, but not a parport name
        Port("default", nullptr);
    }
    // The destructor of the ports releases and closes through fake_, so it runs here, while the
    // fake and its log still exist.
    void TearDown() override { ports_.reset(); }
    void Port(const std::string& name, const char* base_addr) {
        const std::string dir = proc_ + "/" + name;
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        // With a null pointer the directory stays without a base-addr file, as an entry that is
        // not a port.
        if (base_addr != nullptr) std::ofstream(dir + "/base-addr") << base_addr;
    }
    // Built at the first call, so a test of the search alone creates no ports. Later calls return
    // the same object.
    ParallelPorts& Ports() {
        if (!ports_) ports_ = std::make_unique<ParallelPorts>(proc_, dev_, fake_.system());
        return *ports_;
    }

    ScratchDir scratch_{"ports"};
    std::string root_, proc_, dev_;
    FakePpdev fake_;
    std::unique_ptr<ParallelPorts> ports_;
};

TEST(ParseBaseAddr, Table) {
    struct Case {
        const char* text;
        bool ok;
        unsigned long base;
    };
    // Parsing stops after the first number. The minus sign has its own row because strtoul would
    // accept it and wrap the value around, and the last row has twenty nines, more than 64 bits
    // can hold.
    const Case cases[] = {
        {"888\t1912\n", true, 0x378},
        {"632", true, 0x278},
        {"  956 0", true, 0x3BC},
        {"0x378\n", true, 0x378},
        {"0X3bc", true, 0x3BC},
        {"", false, 0},
        {"\n", false, 0},
        {"garbage", false, 0},
        {"0x", false, 0},
        {"-888", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        unsigned long base = 0;
        EXPECT_EQ(parse_base_addr(c.text, &base), c.ok) << '"' << c.text << '"';
        // After a failure the content of base is left unchecked.
        if (c.ok) {
            EXPECT_EQ(base, c.base) << '"' << c.text << '"';
        }
    }
}

TEST_F(PortsTest, FindsTheParportByItsBaseAddress) {
    // parport1 and parport10 both give 888, and the lower number has to win whatever order the
    // directory is listed in.
    EXPECT_EQ(find_parport(proc_, 0x378), 1);
    EXPECT_EQ(find_parport(proc_, 0x278), 0);
    // parportX has the right address, but its name yields no number to build a device path from.
    EXPECT_EQ(find_parport(proc_, 0x3BC), -1);
    EXPECT_EQ(find_parport(root_ + "/nowhere", 0x378), -1);
}

TEST_F(PortsTest, ClaimsOnceAndPassesThePcRegistersThrough) {
    ParallelPorts& ports = Ports();
    EXPECT_TRUE(fake_.log.empty()) << "nothing is opened before the first access";

    // One byte as the printer driver sends it: data, status until ready, strobe.
    ports.out(0x378, 'A');
    fake_.status = 0x7F;
    // The status arrives exactly as the device gave it, with no bit inverted on the way.
    EXPECT_EQ(ports.in(0x379), 0x7F);
    fake_.status = 0xDF;
    EXPECT_EQ(ports.in(0x379), 0xDF);
    ports.out(0x37A, 0x0D);
    ports.out(0x37A, 0x0C);
    // Only the four control lines go to the kernel; the status register
    // cannot be written.
    ports.out(0x37A, 0x3D);
    ports.out(0x379, 0x00);
    EXPECT_EQ(fake_.Take(),
              (Log{"open " + dev_ + "/parport1", "claim 100", "data 100 41", "status 100",
                   "status 100", "control 100 0D", "control 100 0C", "control 100 0D"}));

    // The other ports have their own device.
    fake_.status = 0x5F;
    // 0x279 is one above the base 0x278, so it belongs to parport0, which is opened separately as
    // 101 while 100 stays claimed.
    EXPECT_EQ(ports.in(0x279), 0x5F);
    EXPECT_EQ(fake_.Take(), (Log{"open " + dev_ + "/parport0", "claim 101", "status 101"}));

    // Destroying the object gives back both ports, and each is released before its descriptor is
    // closed.
    ports_.reset();
    EXPECT_EQ(fake_.Take(), (Log{"release 100", "close 100", "release 101", "close 101"}));
}

TEST_F(PortsTest, PortsOfNoPrinterPortAreNeverTouched) {
    ParallelPorts& ports = Ports();
    // Includes the neighbours on both sides of each three-register block, such as 0x377 and 0x37B
    // around 0x378 to 0x37A, to catch a range that is off by one.
    const uint16_t others[] = {0x0000, 0x0001, 0x0002, 0x0377, 0x037B, 0x0277,
                               0x027B, 0x03BB, 0x03BF, 0x03F8, 0xFFFF};
    for (uint16_t port : others) {
        EXPECT_EQ(ports.in(port), 0xFF) << std::hex << port;
        ports.out(port, 0x0D);
    }
    EXPECT_TRUE(fake_.log.empty());
}

TEST_F(PortsTest, WithoutADeviceTheStatusFloats) {
    ParallelPorts& ports = Ports();
    // No parport has the base 0x3BC: nothing is opened at all.
    ports.out(0x3BC, 'A');
    EXPECT_EQ(ports.in(0x3BD), 0xFF);
    ports.out(0x3BE, 0x0D);
    EXPECT_TRUE(fake_.log.empty());

    fake_.open_fails = true;
    // The failed open starts the waiting time. The clock stands still in this test, so the write
    // that follows makes no second attempt and the log holds one open.
    EXPECT_EQ(ports.in(0x379), 0xFF);
    ports.out(0x37A, 0x0D);
    EXPECT_EQ(fake_.Take(), (Log{"open " + dev_ + "/parport1"}));
}

TEST_F(PortsTest, AFailedClaimIsRetriedOnlyAfterAWhile) {
    ParallelPorts& ports = Ports();
    fake_.claim_fails = true;
    EXPECT_EQ(ports.in(0x379), 0xFF);
    // The descriptor is closed without a release, because the claim was not obtained.
    EXPECT_EQ(fake_.Take(), (Log{"open " + dev_ + "/parport1", "claim 100", "close 100"}));

    // The busy wait polls the status many times: no attempt each time.
    fake_.claim_fails = false;
    // One millisecond short of the waiting time, so reads and writes alike must leave the device
    // alone.
    fake_.now += ParallelPorts::kRetryAfterMs - 1;
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(ports.in(0x379), 0xFF);
    ports.out(0x378, 'A');
    EXPECT_TRUE(fake_.log.empty());

    // Later, the port that has become available is taken up.
    fake_.now += 1;
    EXPECT_EQ(ports.in(0x379), 0xDF);
    EXPECT_EQ(fake_.Take(), (Log{"open " + dev_ + "/parport1", "claim 101", "status 101"}));
}

TEST_F(PortsTest, AFailingDeviceIsDroppedAndTakenUpAgainLater) {
    ParallelPorts& ports = Ports();
    ports.out(0x378, 'A');
    // Throws away the entries of the successful start, so that the next check begins with the
    // failure.
    fake_.Take();
    fake_.io_fails = true;
    // The failed read returns 0xFF and gives the port up at once, so the control write after it
    // reaches no device.
    EXPECT_EQ(ports.in(0x379), 0xFF);
    ports.out(0x37A, 0x0D);
    EXPECT_EQ(fake_.Take(), (Log{"status 100", "release 100", "close 100"}));

    fake_.io_fails = false;
    fake_.now += ParallelPorts::kRetryAfterMs;
    EXPECT_EQ(ports.in(0x379), 0xDF);
    EXPECT_EQ(fake_.Take(), (Log{"open " + dev_ + "/parport1", "claim 101", "status 101"}));

    // Giving the ports up on request starts no waiting time: the next write claims the device
    // again with the clock unchanged, unlike after an error.
    ports.release_all();
    EXPECT_EQ(fake_.Take(), (Log{"release 101", "close 101"}));
    ports.out(0x378, 'B');
    EXPECT_EQ(fake_.Take(), (Log{"open " + dev_ + "/parport1", "claim 102", "data 102 42"}));
}

TEST_F(PortsTest, TheRealCallsOnAFileThatIsNoPortWriteNothing) {
    const std::string fake_device = dev_ + "/parport1";
    // Creates an empty plain file where the device is expected. The open can succeed, and it is
    // the claim that has to fail.
    std::ofstream{fake_device};
    ParallelPorts ports(proc_, dev_, host_ppdev_system());
    ports.out(0x378, 'A');
    EXPECT_EQ(ports.in(0x379), 0xFF); // PPCLAIM fails on a plain file
    ports.out(0x37A, 0x0D);
    ports.out(0x37A, 0x0C);
    EXPECT_EQ(ports.in(0x279), 0xFF); // no /dev/parport0 at all
    struct stat st {};
    ASSERT_EQ(::stat(fake_device.c_str(), &st), 0);
    // The size is still 0, so none of the bytes sent to the port ended up in the file.
    EXPECT_EQ(st.st_size, 0);
}

} // namespace
