// The confirmation boxes and the repainting of the area they cover.
#include "harness.h"

namespace {

// Paints a known pattern over the whole screen before each test, so a box can be checked both for
// what it draws and for what it leaves alone. The pattern runs from '!' to 'z', which leaves out
// the blank and the line-drawing characters of the frame.
class BoxTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
        // A screen full of distinct characters, so that every cell the boxes
        // touch shows.
        for (int row = 0; row < 25; ++row)
            for (int col = 0; col < 80; ++col)
                ScrPutc(static_cast<unsigned char>(row), static_cast<unsigned char>(col),
                        static_cast<unsigned char>('!' + (row * 80 + col) % 90), attr_BLW);
        // Taken after the pattern is painted; the later comparisons measure against this copy.
        before_ = Snapshot();
    }

    std::vector<uint8_t> Snapshot() const {
        return std::vector<uint8_t>(scr_address, scr_address + kVideoBytes);
    }

    // A row is 160 bytes, character and attribute in turn, so row 9, column 29 is at byte 1498.
    uint8_t OriginalChar(int row, int col) const { return before_[row * 160 + col * 2]; }

    // Checks the frame lines, the shadow and that nothing else changed.
    void ExpectBox(const char* line1, const char* line2, uint8_t frame_attr) {
        // With its two corners the rule makes 22 columns, 29 to 50.
        const std::string rule(20, '\xC4');
        const std::string lines[5] = {
            "\xDA" + rule + "\xBF",
            std::string("\xB3") + line1 + "\xB3",
            std::string("\xB3") + line2 + "\xB3",
            "\xB3     (Y/n/esc)?     \xB3",
            "\xC0" + rule + "\xD9",
        };
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Text(9 + i, 29, 22), lines[i]) << "row " << 9 + i;
            for (int col = 29; col <= 50; ++col)
                EXPECT_EQ(AttrAt(9 + i, col), frame_attr) << 9 + i << "," << col;
        }
        for (int row = 0; row < 25; ++row) {
            for (int col = 0; col < 80; ++col) {
                const bool frame = row >= 9 && row <= 13 && col >= 29 && col <= 50;
                // The shadow lies one row down and one column right of the frame. It changes the
                // attribute to 0x07 but must keep the character beneath.
                const bool shadow =
                    (col == 51 && row >= 10 && row <= 14) || (row == 14 && col >= 30 && col <= 51);
                if (frame) continue;
                EXPECT_EQ(CharAt(row, col), OriginalChar(row, col)) << row << "," << col;
                EXPECT_EQ(AttrAt(row, col), shadow ? 0x07 : 0x1F) << row << "," << col;
            }
        }
    }

    std::vector<uint8_t> before_;
};

TEST_F(BoxTest, SaveBoxGeometryAndShadow) {
    DEFS copy = *definitions;
    // The box comes up only if the copy differs from the live settings. It stays on the screen
    // after the answer, so it can be checked once the call has returned.
    copy.ZIPFlag.set(1);
    Keys({KB_y});
    EXPECT_EQ(AskToSave(&copy), 1);
    ExpectBox("  Data has Changed  ", "       Save?        ", 0x4E);
}

TEST_F(BoxTest, PrintBoxGeometryAndShadow) {
    Keys({KB_N});
    EXPECT_EQ(AskToPrint(), 0);
    ExpectBox("   Data is Ready!   ", "       Print?       ", 0x3E);
}

TEST_F(BoxTest, AnswerKeys) {
    const struct {
        uint16_t key;
        int answer;
    } cases[] = {{KB_ENTER, 1}, {KB_Y, 1}, {KB_y, 1}, {KB_ESC, 0}, {KB_N, 0}, {KB_n, 0}};
    DEFS copy = *definitions;
    copy.ReservedBlock[53] = 1; // a change the user cannot see still counts
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Keys({c.key});
        EXPECT_EQ(AskToSave(&copy), c.answer);
        Keys({c.key});
        EXPECT_EQ(AskToPrint(), c.answer);
        // An empty queue shows that each box took its key.
        EXPECT_TRUE(console.keys.empty());
    }
}

TEST_F(BoxTest, OtherKeysAreReadAndIgnored) {
    const uint16_t ignored[] = {
        0x1500 /* Alt-Y */, KB_CTRL_Y,           KB_SPACE, 0x3B00 /* F1 */, KB_F10,
        0x3100 /* Alt-N */, 0x310E /* Ctrl-N */, KB_TAB,   KB_ALT_S,        0x2D00 /* Alt-X */,
    };
    for (uint16_t k : ignored)
        console.keys.push_back(k);
    // The first key read keeps a picture of the box, and the final N compares the screen with it.
    // Ten ignored keys and the N make the 11 reads expected below.
    std::vector<uint8_t> shown;
    console.on_key = [&](uint16_t key) {
        if (console.keys_read == 1) {
            shown = Snapshot(); // the box as drawn
        } else if (key == KB_N) {
            EXPECT_EQ(Snapshot(), shown) << "the screen changed while waiting";
        }
    };
    Keys({KB_N});
    EXPECT_EQ(AskToPrint(), 0);
    EXPECT_EQ(console.keys_read, 11);
}

TEST_F(BoxTest, NoChangeMeansNoBoxAndNoKey) {
    DEFS copy = *definitions;
    // Y would answer 1 if a box came up, so the 0 and the unread key both show that none did.
    Keys({KB_Y});
    EXPECT_EQ(AskToSave(&copy), 0);
    EXPECT_EQ(console.keys_read, 0);
    EXPECT_EQ(Snapshot(), before_);
}

TEST_F(BoxTest, EveryByteCounts) {
    // The first byte, one inside and the last of the 1141-byte record.
    for (std::size_t offset : {std::size_t{0}, std::size_t{378}, std::size_t{1140}}) {
        SCOPED_TRACE(offset);
        DEFS copy = *definitions;
        reinterpret_cast<uint8_t*>(&copy)[offset] ^= 0x01;
        Keys({KB_ESC});
        EXPECT_EQ(AskToSave(&copy), 0);
        // Esc and an unasked box both give 0; only the consumed key tells them apart.
        EXPECT_TRUE(console.keys.empty()) << "no box was asked";
    }
}

TEST_F(BoxTest, ReplaceAskBoxPaintsTheMenuLayoutBack) {
    Keys({KB_n});
    AskToPrint();
    ReplaceAskBox();
    for (int row = 9; row <= 14; ++row) {
        // The repaint is fixed content, not a copy of what was covered: two rows of rule, then
        // four of blanks. Its 23 columns and 6 rows take in the frame and its shadow, and the
        // cells just outside must keep the pattern.
        const std::string expected(23, row <= 10 ? '\xC4' : ' ');
        EXPECT_EQ(Text(row, 29, 23), expected) << row;
        for (int col = 29; col <= 51; ++col)
            EXPECT_EQ(AttrAt(row, col), 0x1F) << row << "," << col;
        EXPECT_EQ(CharAt(row, 28), OriginalChar(row, 28));
        EXPECT_EQ(CharAt(row, 52), OriginalChar(row, 52));
    }
    for (int col = 29; col <= 51; ++col) {
        EXPECT_EQ(CharAt(8, col), OriginalChar(8, col));
        EXPECT_EQ(CharAt(15, col), OriginalChar(15, col));
    }
}

TEST_F(BoxTest, ReplaceAskBoxRestoresTheMenuScreen) {
    WorkInputScreen();
    // On the real menu screen that same fixed content must match what the box covered, byte for
    // byte.
    const std::vector<uint8_t> menu = Snapshot();
    Keys({KB_ESC});
    AskToPrint();
    ReplaceAskBox();
    EXPECT_EQ(Snapshot(), menu) << Dump();
}

} // namespace
