// The real program searching a generated user file in an 80 x 25 terminal.
#include "kembrilo.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Rows count from zero. A row past the end of the capture gives an empty string, so a caller's
// find fails with a readable message instead of reading out of range.
std::string Row(const TmuxSession& s, std::size_t row) {
    const std::vector<std::string> lines = s.Lines();
    return row < lines.size() ? lines[row] : std::string();
}

} // namespace

TEST(SearchEndToEnd, SearchesGeneratedUsersIntoTheCapturedFile) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::filesystem::path data = dir.path() / "data";
    std::filesystem::create_directory(data);
    const std::string genusers = GENUSERS_BINARY;
    ASSERT_EQ(RunCommand(ShellQuote(genusers) + " " + ShellQuote((data / "ALLUSERS.DAT").string()) +
                         " 300 7"),
              0);
    ASSERT_EQ(RunCommand(ShellQuote(genusers) + " --defs " + ShellQuote(dir.path().string()) + " " +
                         ShellQuote(data.string() + "/")),
              0);

    // Drop every user whose name holds SMITH.
    std::string defs = ReadWholeFile(dir.path() / "KEMBRILO.DEF");
    // The patch below relies on the file being a raw image of DEFS, where offsetof gives the byte
    // position of a field.
    ASSERT_EQ(defs.size(), sizeof(DEFS));
    // Five bytes replace five bytes, so the size stays the same and every later field keeps its
    // offset.
    defs.replace(offsetof(DEFS, DisqualifyName), 5, "SMITH");
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // the program starts.
    std::ofstream(dir.path() / "KEMBRILO.DEF", std::ios::binary) << defs;

    const std::string users = ReadWholeFile(data / "ALLUSERS.DAT");
    ASSERT_EQ(users.size(), 300 * sizeof(TUserRec));
    std::string expected;
    int removed = 0;
    // Works out the expected capture independently: records without SMITH anywhere in the name,
    // byte for byte and in file order. The memcpy avoids reading a record through a pointer that
    // may be misaligned.
    for (std::size_t i = 0; i < 300; ++i) {
        TUserRec u;
        std::memcpy(&u, users.data() + i * sizeof u, sizeof u);
        if (field_text(u.UserName).find("SMITH") != std::string_view::npos)
            ++removed;
        else
            expected.append(users, i * sizeof u, sizeof u);
    }
    // With no match among the generated names, the test would pass without the filter removing
    // anything.
    ASSERT_GT(removed, 0);

    TmuxSession s(ProgramIn(dir.path()));
    std::string why;
    ASSERT_TRUE(s.WaitForMenu(&why)) << why;

    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Press a key to continue...")) << s.Capture();
    // The prompt blinks (its attribute has the blink bit); the counters do not.
    const std::string shown = s.CaptureWithAttributes();
    // These are byte offsets into text that includes escape sequences, and both must be found
    // before SgrStateAt can use them.
    const std::size_t prompt = shown.find("Press a key to continue...");
    const std::size_t label = shown.find("Names Compared:");
    ASSERT_NE(prompt, std::string::npos) << shown;
    ASSERT_NE(label, std::string::npos) << shown;
    EXPECT_NE(SgrStateAt(shown, prompt).attrs & kBlink, 0) << shown;
    EXPECT_EQ(SgrStateAt(shown, label).attrs & kBlink, 0) << shown;
    const std::string counters = Row(s, 11);
    EXPECT_NE(counters.find("Names Compared: 300 "), std::string::npos) << counters;
    // The counters must agree with the loop above: 4 removed would need "Names Listed: 296 ". The
    // trailing space keeps 296 from matching a longer number.
    EXPECT_NE(counters.find("Names Listed: " + std::to_string(300 - removed) + " "),
              std::string::npos)
        << counters;
    EXPECT_NE(counters.find("Names Removed: " + std::to_string(removed)), std::string::npos)
        << counters;
    // Read while the prompt still waits, so the records must already be in the file before the key
    // that ends the search.
    const std::string captured = ReadWholeFile(dir.path() / "CAPTURED.DAT");
    EXPECT_EQ(captured.size(), expected.size());
    EXPECT_TRUE(captured == expected) << "CAPTURED.DAT differs from the surviving records";
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "CAPTURED.DAT").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    s.Send({"Enter"}); // the key that ends the search; the menu comes back
    // Escape must not go out while the prompt is up, where it could count as the awaited key
    // instead of leaving the menu.
    ASSERT_TRUE(s.WaitGone("Press a key to continue...")) << s.Capture();
    s.Escape();
    EXPECT_EQ(s.WaitExit(), 0) << s.Capture() << s.Stderr();
}
