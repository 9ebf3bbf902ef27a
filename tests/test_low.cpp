// Screen-memory and cursor primitives.
#include "harness.h"

class LowTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
    }
};

TEST_F(LowTest, PrintfWrapsPastColumn79IntoTheNextRow) {
    ScrPrintf(3, 78, "ABCDE", attr_BKYL);
    EXPECT_EQ(Text(3, 78, 2), "AB");
    EXPECT_EQ(Text(4, 0, 3), "CDE");
    EXPECT_EQ(AttrAt(4, 2), 0x0E);
    EXPECT_EQ(CharAt(4, 3), 0); // nothing past the string
}

TEST_F(LowTest, EmptyStringWritesNothing) {
    ScrPrintf(5, 5, "", attr_RDYL);
    EXPECT_EQ(CharAt(5, 5), 0);
    EXPECT_EQ(AttrAt(5, 5), 0);
}

TEST_F(LowTest, CellIsCharacterOrAttribute) {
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
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(SaveStr(7, 10, length, buf), 0);
        EXPECT_STREQ(buf, c.stored) << c.cells;
        for (int i = static_cast<int>(std::strlen(c.stored)); i <= length; ++i)
            EXPECT_EQ(buf[i], '\0') << c.cells << " index " << i;
    }
}

TEST_F(LowTest, CursorShapes) {
    CursOff();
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
