// Screen-memory and cursor primitives.
#include "harness.h"

// Every test starts with the screens already open, writes through the Scr and Curs routines, then
// reads single cells back with Text, CharAt, AttrAt or GetScrChar.
class LowTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
    }
};

// Columns 78 and 79 take "AB", and the other three characters continue at column 0 of row 4.
TEST_F(LowTest, PrintfWrapsPastColumn79IntoTheNextRow) {
    ScrPrintf(3, 78, "ABCDE", attr_BKYL);
    EXPECT_EQ(Text(3, 78, 2), "AB");
    EXPECT_EQ(Text(4, 0, 3), "CDE");
    // attr_BKYL is 0x0E00, so the attribute sits in the high byte of a cell and AttrAt gives that
    // byte alone.
    EXPECT_EQ(AttrAt(4, 2), 0x0E);
    EXPECT_EQ(CharAt(4, 3), 0); // nothing past the string
}

TEST_F(LowTest, CellsOutsideTheScreenAreNeitherWrittenNorRead) {
    ScrPrintf(24, 78, "ABCD", attr_BKYL); // the last two cells, then past the end
    EXPECT_EQ(Text(24, 78, 2), "AB");
    ScrPutc(25, 0, 'X', attr_BKYL);
    ScrPrintf(-1, 0, "Y", attr_BKYL);
    // These screens are in colour, so the monochrome memory must still be all zero: a write
    // outside the screen may not spill into the other buffer either.
    EXPECT_EQ(std::count(video_memory_mono(), video_memory_mono() + kVideoBytes, 0), kVideoBytes);
    EXPECT_EQ(GetScrChar(25, 0), 0);
    EXPECT_EQ(GetScrChar(0, -1), 0);
}

TEST_F(LowTest, EmptyStringWritesNothing) {
    ScrPrintf(5, 5, "", attr_RDYL);
    EXPECT_EQ(CharAt(5, 5), 0);
    EXPECT_EQ(AttrAt(5, 5), 0);
}

TEST_F(LowTest, CellIsCharacterOrAttribute) {
    // Row 24, column 79 is the last cell that still counts as inside. The attribute 0x9B00 and the
    // character 0xDA share no bits, so together they make the cell 0x9BDA.
    ScrPutc(24, 79, 0xDA, attr_BLLCYFL);
    EXPECT_EQ(CharAt(24, 79), 0xDA);
    EXPECT_EQ(AttrAt(24, 79), 0x9B);
    EXPECT_EQ(GetScrChar(24, 79), 0xDA);
}

TEST_F(LowTest, MonochromeWritesEveryCellInLightGrey) {
    platform_use(platform_current()); // reopen the display, as monochrome this time
    StartScreens(true);
    ScrPrintf(0, 0, "X", attr_RDYL);
    ScrPutc(1, 1, 'Y', attr_GRW);
    EXPECT_EQ(AttrAt(0, 0), 0x07);
    EXPECT_EQ(AttrAt(1, 1), 0x07);
    EXPECT_EQ(video_memory_colour()[0], 0); // nothing went to the colour memory
}

TEST_F(LowTest, AttributeTable) {
    // The values are ready to combine with a character: background in bits 12 to 14, foreground in
    // bits 8 to 11, blinking in bit 15. attr_BLLCY 0x1B00 with 0x8000 added gives attr_BLLCYFL
    // 0x9B00.
    const std::pair<int*, int> expected[] = {
        {&attr_WBK, 0x7000},     {&attr_WLBK, 0x7800}, {&attr_WRD, 0x7400},   {&attr_WRDFL, 0xF400},
        {&attr_BLW, 0x1F00},     {&attr_BLBK, 0x1000}, {&attr_BLLBK, 0x1800}, {&attr_BLLCY, 0x1B00},
        {&attr_BLLCYFL, 0x9B00}, {&attr_CYYL, 0x3E00}, {&attr_GRBK, 0x2000},  {&attr_GRW, 0x2F00},
        {&attr_BKGY, 0x0700},    {&attr_BKYL, 0x0E00}, {&attr_BKLCY, 0x0B00}, {&attr_RDYL, 0x4E00},
    };
    for (const auto& [global, value] : expected)
        EXPECT_EQ(*global, value);
}

TEST_F(LowTest, SaveStrCutsTrailingBlanksOnly) {
    struct Case {
        const char* cells;
        const char* stored;
    } cases[] = {
        {"AB  C   ", "AB  C"},
        {"     ", ""},
        {"  lead", "  lead"},
        {"FULLFULL", "FULLFULL"},
    };
    for (const Case& c : cases) {
        ScrPrintf(7, 10, c.cells, attr_BKYL);
        const int length = static_cast<int>(std::strlen(c.cells));
        char buf[16];
        // The filler makes any byte that SaveStr leaves alone visible.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(SaveStr(7, 10, length, buf), 0);
        EXPECT_STREQ(buf, c.stored) << c.cells;
        // The loop includes index `length`, so the buffer must have room for length + 1 bytes. "AB
        // C   " has length 8 and stores 5 characters, so indexes 5 to 8 must be NUL.
        for (int i = static_cast<int>(std::strlen(c.stored)); i <= length; ++i)
            EXPECT_EQ(buf[i], '\0') << c.cells << " index " << i;
    }
}

TEST_F(LowTest, CursorShapes) {
    CursOff();
    // Bit 0x2000 of the shape marks a hidden cursor.
    EXPECT_EQ(_getcurs() & 0x2000, 0x2000u);
    CursOn();
    EXPECT_EQ(_getcurs(), 0x0607u); // same lines as before it was hidden

    insert = 1;
    CursPos(4, 9);
    EXPECT_EQ(_getcurs(), 0x0407u);
    insert = 0;
    CursPos(4, 9);
    EXPECT_EQ(_getcurs(), 0x0607u);
}

TEST_F(LowTest, CursPosShowsTheInsertModeShapeOfTheDisplay) {
    struct Case {
        bool monochrome;
        int insert_mode;
        unsigned shape;
        bool block;
    } cases[] = {
        {false, 0, 0x0607, false},
        {false, 1, 0x0407, true},
        {true, 0, 0x0B0C, false},
        {true, 1, 0x040C, true},
    };
    for (const Case& c : cases) {
        platform_use(platform_current());
        StartScreens(c.monochrome);
        EXPECT_EQ(_graphic(), c.monochrome ? 0 : 1);
        // Hiding the cursor first shows that CursPos also makes it visible again, not just moves
        // it.
        CursOff();
        insert = c.insert_mode;
        CursPos(17, 42);
        clock_delay_ms(0); // brings the terminal up to date
        EXPECT_EQ(_getcurs(), c.shape) << c.monochrome << c.insert_mode;
        EXPECT_TRUE(console.last_cursor.visible);
        EXPECT_EQ(console.last_cursor.block, c.block);
        EXPECT_EQ(console.last_cursor.row, 17);
        EXPECT_EQ(console.last_cursor.col, 42);
    }
}
