// The printer port driver and its retry box.
#include "harness.h"

#include <vector>

namespace {

using Access = ScriptedPorts::Access;

Access W(uint16_t port, uint8_t value) {
    return {true, port, value};
}
Access R(uint16_t port, uint8_t value) {
    return {false, port, value};
}

class PrinterTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
    }
    int clock_reads = 0;
    // With the display closed the platform reads no clock for its flush
    // rate: every read counted is the driver's.
    void CountDriverClockReads() {
        video_shutdown();
        clock.on_monotonic_read = [this](uint64_t) { ++clock_reads; };
    }
};

TEST_F(PrinterTest, PortAccessesByStatus) {
    struct Case {
        const char* what;
        std::vector<uint8_t> status;
        int result;
        std::vector<Access> log;
    } cases[] = {
        {"0xDF: paper-out bit clear, ready at once",
         {0xDF},
         0,
         {W(0x378, 'A'), R(0x379, 0xDF), R(0x379, 0xDF), W(0x37A, 0x0D), W(0x37A, 0x0C)}},
        {"0x7F: busy until the time-out, no control write",
         {0x7F},
         1,
         {W(0x378, 'A'), R(0x379, 0x7F), R(0x379, 0x7F), R(0x379, 0x7F), R(0x379, 0x7F),
          R(0x379, 0x7F)}},
        {"0x80: acknowledge in progress",
         {0x80},
         1,
         {W(0x378, 'A'), R(0x379, 0x80), R(0x379, 0x80), R(0x379, 0x80), R(0x379, 0x80),
          R(0x379, 0x80)}},
        {"0xE0: paper out",
         {0xE0},
         1,
         {W(0x378, 'A'), R(0x379, 0xE0), R(0x379, 0xE0), R(0x379, 0xE0), R(0x379, 0xE0),
          R(0x379, 0xE0)}},
        {"ready during the wait: the strobe follows at once",
         {0x7F, 0x7F, 0xD8},
         0,
         {W(0x378, 'A'), R(0x379, 0x7F), R(0x379, 0x7F), R(0x379, 0xD8), R(0x379, 0xD8),
          W(0x37A, 0x0D), W(0x37A, 0x0C)}},
        {"ready at the first status read only, busy at the final one",
         {0xDF, 0x7F},
         1,
         {W(0x378, 'A'), R(0x379, 0xDF), R(0x379, 0x7F)}},
    };
    ports.on_in = [this](uint16_t) { clock.monotonic += 1000; }; // each read takes a second
    for (const Case& c : cases) {
        ports.log.clear();
        ports.status_values.assign(c.status.begin(), c.status.end());
        EXPECT_EQ(Print('A'), c.result) << c.what;
        EXPECT_EQ(ports.log, c.log) << c.what;
    }
}

TEST_F(PrinterTest, ReadyPrinterNeverReadsTheClock) {
    CountDriverClockReads();
    ports.status_values = {0xC0};
    EXPECT_EQ(Print(0x1FF), 0); // only the low 8 bits are sent
    EXPECT_EQ(ports.log.front(), W(0x378, 0xFF));
    EXPECT_EQ(clock_reads, 0);
}

// A hundred status polls per second. The time of day may be set back or
// forward during the wait (by hand, or by a time service): the wait neither
// stretches nor ends early for it.
TEST_F(PrinterTest, BusyWaitGivesUpOnceTheClockMovedOnByThreeSeconds) {
    constexpr uint64_t kPollMs = 10;
    struct Case {
        const char* what;
        long step; // seconds the time of day jumps by, 1.5 s into the wait
    } cases[] = {
        {"the time of day runs on", 0},
        {"the time of day is set back an hour", -3600},
        {"the time of day is set a day ahead", 86400},
    };
    for (const Case& c : cases) {
        const uint64_t start_ms = clock.monotonic;
        const long start_day = clock.now;
        ports.on_in = [&](uint16_t) {
            clock.monotonic += kPollMs;
            const uint64_t elapsed = clock.monotonic - start_ms;
            clock.now =
                start_day + static_cast<long>(elapsed / 1000) + (elapsed >= 1500 ? c.step : 0);
            // A wait that never gives up would end here, with the byte printed.
            if (elapsed >= 10000) ports.status_values = {0xDF};
        };
        ports.log.clear();
        ports.status_values = {0x7F};
        EXPECT_EQ(Print('x'), 1) << c.what;
        // The data write, the first status read, 300 polls and the final read.
        EXPECT_EQ(ports.log.size(), 1u + 1u + 300u + 1u) << c.what;
    }
}

// The busy wait polls the status and the clock for about three seconds: the
// screen drawn before it (a retry box just answered) reaches the terminal at
// the flush rate, not only at the next key read.
TEST_F(PrinterTest, BusyWaitShowsTheScreenAtTheFlushRate) {
    constexpr uint64_t kPollMs = 10;
    constexpr uint64_t kFlushIntervalMs = 30;
    uint64_t first_present_at = 0;
    int presents_before = 0;
    ports.on_in = [&](uint16_t) {
        clock.monotonic += kPollMs;
        if (first_present_at == 0 && console.presents > presents_before)
            first_present_at = clock.monotonic;
    };
    ScrPrintf(0, 0, "changed", attr_WBK);
    presents_before = console.presents;
    const uint64_t start = clock.monotonic;
    ports.status_values = {0x7F};
    EXPECT_EQ(Print('x'), 1);
    const uint64_t elapsed = clock.monotonic - start;
    EXPECT_NE(first_present_at, 0u);
    EXPECT_LE(first_present_at - start, kFlushIntervalMs + kPollMs);
    // At the flush rate, not at every poll.
    const int presents = console.presents - presents_before;
    EXPECT_GE(presents, static_cast<int>(elapsed / kFlushIntervalMs) / 2);
    EXPECT_LE(presents, static_cast<int>(elapsed / kFlushIntervalMs) + 1);
}

TEST_F(PrinterTest, OtherPortsFollowThePrinterChoice) {
    definitions->PrinterAddress.set(3);
    ApplyPrinterAddress();
    ports.status_values = {0xDF};
    EXPECT_EQ(Print('\n'), 0);
    EXPECT_EQ(ports.log, (std::vector<Access>{W(0x3BC, 0x0A), R(0x3BD, 0xDF), R(0x3BD, 0xDF),
                                              W(0x3BE, 0x0D), W(0x3BE, 0x0C)}));
}

TEST_F(PrinterTest, NoPrinterPortIsNeverTouched) {
    for (uint16_t bad_choice : {0, 4, 0x4E4E}) {
        definitions->PrinterAddress.set(bad_choice);
        ApplyPrinterAddress();
        ports.log.clear();
        ports.status_values = {0xDF};
        EXPECT_EQ(Print('A'), 1) << bad_choice;
        EXPECT_TRUE(ports.log.empty()) << bad_choice;
    }
}

// --- retry box ---------------------------------------------------------------

class RetryBoxTest : public PrinterTest {
  protected:
    // The screen the print options stage leaves: the main screen, the
    // heading over the return address, and the "Data is Ready!" box.
    void OptionsScreen() {
        WorkInputScreen();
        ScrPrintf(15, 39, " Return Address for Envelopes ", attr_BLLCY);
    }
};

TEST_F(RetryBoxTest, AnswerKeys) {
    struct Case {
        std::vector<uint16_t> keys;
        int result;
    } cases[] = {
        {{KB_Y}, 1},
        {{KB_y}, 1},
        {{KB_ENTER}, 1},
        {{KB_N}, 0},
        {{KB_n}, 0},
        {{KB_ESC}, 0},
        {{BiosCodeForAscii('x'), KB_SPACE, KB_Y}, 1},
        {{KB_ALT_S, KB_n}, 0},
    };
    for (const Case& c : cases) {
        console.keys.assign(c.keys.begin(), c.keys.end());
        console.keys_read = 0;
        console.beeps = 0;
        EXPECT_EQ(TryPrintAgain(), c.result);
        EXPECT_EQ(console.keys_read, static_cast<int>(c.keys.size()));
        EXPECT_EQ(console.beeps, 1);
    }
}

TEST_F(RetryBoxTest, BoxAndShadowWhileItWaits) {
    OptionsScreen();
    std::string rows[5];
    uint8_t frame_attr = 0, shadow_right = 0, shadow_below_first = 0, shadow_below_last = 0;
    uint8_t under_shadow_char = 0, cell_left_of_shadow = 0;
    console.on_key = [&](uint16_t) {
        for (int i = 0; i < 5; ++i)
            rows[i] = Text(10 + i, 30, 22);
        frame_attr = AttrAt(12, 40);
        shadow_right = AttrAt(11, 52);
        shadow_below_first = AttrAt(15, 31);
        shadow_below_last = AttrAt(15, 52);
        under_shadow_char = CharAt(15, 47); // "Return Address" passes under it
        cell_left_of_shadow = AttrAt(15, 30);
    };
    Keys({KB_ESC});
    EXPECT_EQ(TryPrintAgain(), 0);
    EXPECT_EQ(rows[0], "\xDA\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                       "\xC4\xC4\xC4\xBF");
    EXPECT_EQ(rows[1], "\xB3 Printer Not Ready! \xB3");
    EXPECT_EQ(rows[2], "\xB3     Try Again?     \xB3");
    EXPECT_EQ(rows[3], "\xB3     (Y/n/esc)?     \xB3");
    EXPECT_EQ(rows[4], "\xC0\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                       "\xC4\xC4\xC4\xD9");
    EXPECT_EQ(frame_attr, 0x4E);
    EXPECT_EQ(shadow_right, 0x07);
    EXPECT_EQ(shadow_below_first, 0x07);
    EXPECT_EQ(shadow_below_last, 0x07);
    EXPECT_EQ(under_shadow_char, 'A');
    EXPECT_EQ(cell_left_of_shadow, 0x1F); // the work box, outside the shadow
}

TEST_F(RetryBoxTest, AnsweredBoxLeavesTheDataIsReadyBoxAndTheHeading) {
    OptionsScreen();
    Keys({KB_Y});
    EXPECT_EQ(TryPrintAgain(), 1);

    struct Cells {
        int row, col;
        const char* text;
        uint8_t attr;
    } expected[] = {
        {9, 29,
         "\xDA\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
         "\xBF",
         0x3E},
        {10, 29, "\xB3   Data is Ready!   \xB3", 0x3E},
        {10, 51, "\xC4", 0x1F},
        {11, 29, "\xB3       Print?       \xB3", 0x3E},
        {11, 51, "  ", 0x1B},
        {12, 29, "\xB3     (Y/n/esc)?     \xB3", 0x3E},
        {12, 51, "  ", 0x1B},
        {13, 29,
         "\xC0\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
         "\xD9",
         0x3E},
        {13, 51, "  ", 0x1B},
        {14, 29, "                         ", 0x1B},
        {15, 29, "           Return Address for Envelopes ", 0x1B},
    };
    for (const Cells& e : expected) {
        const int n = static_cast<int>(std::strlen(e.text));
        EXPECT_EQ(Text(e.row, e.col, n), e.text) << "row " << e.row << "\n" << Dump();
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(AttrAt(e.row, e.col + i), e.attr) << "row " << e.row << " col " << e.col + i;
    }
    EXPECT_EQ(CharAt(14, 79), 0xB3); // the work box frame stays
    EXPECT_EQ(AttrAt(14, 28), 0x1F);
}

} // namespace
