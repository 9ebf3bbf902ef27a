// The three settings screens of the real program in a terminal: type, save
// with Alt-S, and read what KEMBRILO.DEF holds afterwards.
#include "record_model.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

// Drives the real program through a terminal session, one settings screen per test, and checks the
// bytes it leaves on disk. Start must succeed before a test sends keys. Each test then waits for
// text on the screen before going on, so that keys do not outrun the program. SaveAndQuit returns
// the settings file as a string, whose fixed offsets the tests compare.
class EditingE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        // The program keeps its files beside itself: start it through a link
        // in the test's own directory.
        std::filesystem::create_symlink(KEMBRILO_BINARY, dir_ / "kembrilo");
    }
    void TearDown() override { session_.reset(); }

    // Starts the program and waits for the main menu.
    bool Start() {
        TmuxSession::Options o;
        o.cwd = dir_;
        o.program = (dir_ / "kembrilo").string();
        session_ = std::make_unique<TmuxSession>(o);
        std::string why;
        if (session_->WaitForMenu(&why)) return true;
        // ASSERT macros need a void function, so the failure is recorded here and the caller stops
        // on the false result.
        ADD_FAILURE() << why;
        return false;
    }

    std::string Settings() const { return ReadWholeFile(dir_ / "KEMBRILO.DEF"); }

    // Saves with Alt-S, waits for the menu to come back, then ends the program.
    std::string SaveAndQuit(const std::string& screen_text) {
        session_->Send({"M-s"});
        EXPECT_TRUE(session_->WaitGone(screen_text)) << session_->Capture();
        // Read after the screen has gone but before Escape, so the bytes are those Alt-S left, not
        // something written at exit.
        const std::string saved = Settings();
        session_->Escape();
        EXPECT_EQ(session_->WaitExit(), 0) << session_->Capture();
        return saved;
    }

    ScratchDir scratch_;
    std::filesystem::path dir_;
    std::unique_ptr<TmuxSession> session_;
};

TEST_F(EditingE2E, NameEditorSavesUpperCaseNames) {
    ASSERT_TRUE(Start()) << session_->Capture();
    session_->Send({"Down", "Enter"});
    ASSERT_TRUE(session_->WaitFor("Disqualify Name  1:")) << session_->Capture();
    // With -l tmux sends the text as literal characters instead of looking it up as key names.
    session_->Send({"-l", "smith"});
    session_->Send({"Tab"});
    session_->Send({"-l", "jones"});
    // The second name is still in lower case here, as Tab has not left its field; the save itself
    // has to raise it.
    ASSERT_TRUE(session_->WaitFor("jones")) << session_->Capture();
    const std::string saved = SaveAndQuit("Disqualify Name  1:");
    // Stops on a short file, where substr could throw for an offset past the end.
    ASSERT_EQ(saved.size(), kDefsBytes);
    // Each name slot is 25 bytes: 5 letters and 20 NULs, so the second starts at 128 + 25 = 153.
    EXPECT_EQ(saved.substr(128, 25), std::string("SMITH") + std::string(20, '\0'));
    EXPECT_EQ(saved.substr(153, 25), std::string("JONES") + std::string(20, '\0'));
    EXPECT_EQ(saved.substr(178, 25), std::string(25, '\0'));
}

TEST_F(EditingE2E, ZipEditorSavesCategoryAndLine) {
    ASSERT_TRUE(Start()) << session_->Capture();
    session_->Send({"Down", "Down", "Enter"});
    ASSERT_TRUE(session_->WaitFor("Activate only one")) << session_->Capture();
    session_->Send({"Tab"});
    session_->Send({"-l", "12345 67890"});
    ASSERT_TRUE(session_->WaitFor("12345 67890")) << session_->Capture();
    const std::string saved = SaveAndQuit("Activate only one");
    ASSERT_EQ(saved.size(), kDefsBytes);
    EXPECT_EQ(saved.substr(378, 2), std::string("\x01\x00", 2)); // Include Only
    EXPECT_EQ(saved.substr(380, 55), std::string("12345 67890") + std::string(44, '\0'));
    // The untouched second line keeps its default 54 spaces and a NUL, while the typed line above
    // is padded with NULs: 11 + 44 = 55.
    EXPECT_EQ(saved.substr(435, 55), std::string(54, ' ') + std::string(1, '\0'));
}

TEST_F(EditingE2E, ConfigurationSavesDirectoryAndPort) {
    ASSERT_TRUE(Start()) << session_->Capture();
    session_->Send({"Down", "Down", "Right", "Enter"});
    ASSERT_TRUE(session_->WaitFor("Define Wildcat's directories")) << session_->Capture();
    session_->Send({"M-d"});
    session_->Send({"-l", "d:\\bbs"});
    // The first Tab leaves the directory field, which stores it in upper case with a final
    // backslash; the second reaches the printer port, which Space steps on.
    session_->Send({"Tab", "Tab", "Space"});
    ASSERT_TRUE(session_->WaitFor("Prn2 0x0278")) << session_->Capture();
    EXPECT_TRUE(session_->WaitFor("D:\\BBS\\")) << session_->Capture();
    const std::string saved = SaveAndQuit("Define Wildcat's directories");
    ASSERT_EQ(saved.size(), kDefsBytes);
    // The explicit length keeps the final NUL in the comparison: 7 characters and the NUL make 8.
    EXPECT_EQ(saved.substr(0, 8), std::string("D:\\BBS\\\0", 8));
    EXPECT_EQ(saved.substr(64, 17), std::string("C:\\WILDCAT\\DATA\\\0", 17));
    // The port choice is a little-endian word, so Prn2 is stored as 02 00.
    EXPECT_EQ(saved.substr(925, 2), std::string("\x02\x00", 2));
}

// Letters of code page 437 typed in a UTF-8 terminal: stored as their bytes
// of the code page, shown as typed; a character the code page lacks (the
// euro sign) is refused like any key without meaning. The name editor
// upper-cases a to z only.
TEST_F(EditingE2E, LettersOfTheCodePageAreTypedAsThemselves) {
    // An empty capture: the print run after the save has nothing to print.
    std::ofstream(dir_ / "CAPTURED.DAT").flush();
    ASSERT_TRUE(Start()) << session_->Capture();
    session_->Send({"Down", "Enter"});
    ASSERT_TRUE(session_->WaitFor("Disqualify Name  1:")) << session_->Capture();
    const std::vector<std::pair<std::string, std::string>> names = {
        {"zo\xC3\xAB", "zo\xC3\xAB"},       // zoë
        {"M\xC3\xBCller", "M\xC3\xBCller"}, // Müller
        {"Pe\xC3\xB1"
         "a",
         "Pe\xC3\xB1"
         "a"},
        {"a\xE2\x82\xAC"
         "b",
         "ab      "}, // a€b
    };
    for (const auto& [typed, shown] : names) {
        session_->Send({"-l", typed});
        EXPECT_TRUE(session_->WaitFor(shown)) << session_->Capture();
        session_->Send({"Tab"});
    }
    EXPECT_TRUE(session_->WaitFor("PE\xC3\xB1"
                                  "A"))
        << session_->Capture();
    const std::string names_saved = SaveAndQuit("Disqualify Name  1:");
    ASSERT_EQ(names_saved.size(), kDefsBytes);
    const char* const stored[] = {"ZO\x89", "M\x81LLER",
                                  "PE\xA4"
                                  "A",
                                  "AB"};
    for (std::size_t i = 0; i < std::size(stored); ++i) {
        const std::string slot = names_saved.substr(128 + 25 * i, 25);
        EXPECT_EQ(slot.substr(0, slot.find('\0')), stored[i]) << "name " << i + 1;
    }

    // The return address: Print, Edit Return Address (the last option), the
    // lines, F10, Alt-S.
    ASSERT_TRUE(Start()) << session_->Capture();
    session_->Send({"Down", "Right", "Enter"});
    ASSERT_TRUE(session_->WaitFor("Return Address for Envelopes")) << session_->Capture();
    session_->Send({"Up", "Space"});
    const std::vector<std::string> lines = {"zo\xC3\xAB", "M\xC3\xBCller",
                                            "Pe\xC3\xB1"
                                            "a a\xE2\x82\xAC"
                                            "b"};
    for (const std::string& line : lines) {
        session_->Send({"-l", line});
        session_->Send({"Tab"});
    }
    EXPECT_TRUE(session_->WaitFor("Pe\xC3\xB1"
                                  "a ab "))
        << session_->Capture();
    EXPECT_TRUE(session_->WaitFor("M\xC3\xBCller")) << session_->Capture();
    session_->Send({"F10"});
    session_->Send({"M-s"});
    EXPECT_TRUE(session_->WaitGone("Return Address for Envelopes")) << session_->Capture();
    const std::string saved = Settings();
    session_->Escape();
    EXPECT_EQ(session_->WaitExit(), 0) << session_->Capture();
    ASSERT_EQ(saved.size(), kDefsBytes);
    const char* const address[] = {"zo\x89", "M\x81ller",
                                   "Pe\xA4"
                                   "a ab"};
    for (std::size_t i = 0; i < std::size(address); ++i) {
        const std::string slot = saved.substr(kReturnAddress + kReturnLine * i, kReturnLine);
        EXPECT_EQ(slot.substr(0, slot.find('\0')), address[i]) << "line " << i + 1;
    }
}

} // namespace
