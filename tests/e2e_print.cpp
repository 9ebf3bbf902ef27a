// The real program in an 80 x 25 terminal: a search, then a listing and
// envelopes printed to file.
#include "kembrilo.h"
#include "record_model.h"
#include "records.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A few users by hand, for a tree whose user file generator writes nothing.
std::string HandWrittenUsers() {
    struct Person {
        const char *name, *company, *address1, *city, *state, *zip;
    } people[] = {
        {"JOHN SMITH", "Acme Widgets", "12 Oak Lane", "Springfield", "IL", "62701"},
        {"MARY JONES", "", "7 Pine Rd", "Dayton", "OH", "45402"},
        {"NO ADDRESS", "", "", "", "", ""},
    };
    std::string bytes;
    for (const Person& p : people) {
        TUserRec u;
        std::memset(&u, 0, sizeof u);
        SetText(u.UserName, p.name);
        SetText(u.Company, p.company);
        SetText(u.Address1, p.address1);
        SetText(u.City, p.city);
        SetText(u.State, p.state);
        SetText(u.Zip, p.zip);
        bytes.append(reinterpret_cast<const char*>(&u), sizeof u);
    }
    return bytes;
}

std::vector<TUserRec> Records(const std::string& bytes) {
    std::vector<TUserRec> users(bytes.size() / sizeof(TUserRec));
    std::memcpy(users.data(), bytes.data(), users.size() * sizeof(TUserRec));
    return users;
}

// What the listing of Name, Address 1, City, State and Zip with labels holds.
std::string ExpectedListing(const std::vector<TUserRec>& users) {
    std::string text;
    for (const TUserRec& u : users) {
        text += "          Name: " + std::string(field_text(u.UserName)) + "\n";
        text += "     Address 1: " + std::string(field_text(u.Address1)) + "\n";
        text += "          City: " + std::string(field_text(u.City)) + "\n";
        text += "         State: " + std::string(field_text(u.State)) + "\n";
        text += "           Zip: " + std::string(field_text(u.Zip)) + "\n\n\n";
    }
    return CrLf(text);
}

// The envelopes of the users with a complete address.
std::string ExpectedEnvelopes(const std::vector<TUserRec>& users, const std::string& sender) {
    std::string text;
    const std::string tabs = "\t\t\t\t";
    for (const TUserRec& u : users) {
        if (std::string(field_text(u.UserName)).empty() ||
            std::string(field_text(u.Address1)).empty() ||
            std::string(field_text(u.City)).empty() || std::string(field_text(u.State)).empty() ||
            std::string(field_text(u.Zip)).empty())
            continue;
        text += sender + "\n\n\n\n\n" + "\n\n\n\n\n";
        if (!std::string(field_text(u.Company)).empty())
            text += tabs + std::string(field_text(u.Company)) + "\n";
        if (!std::string(field_text(u.Title)).empty())
            text += tabs + std::string(field_text(u.Title)) + "\n";
        text += tabs + std::string(field_text(u.UserName)) + "\n";
        text += tabs + std::string(field_text(u.Address1)) + "\n";
        if (!std::string(field_text(u.Address2)).empty())
            text += tabs + std::string(field_text(u.Address2)) + "\n";
        text += tabs + std::string(field_text(u.City)) + ", " + std::string(field_text(u.State)) +
                " " + std::string(field_text(u.Zip)) + " " + std::string(field_text(u.Country)) +
                "\n\n\n\f";
    }
    return CrLf(text);
}

DEFS Settings(const std::string& data_dir) {
    DEFS d;
    std::memset(&d, 0, sizeof d);
    std::memcpy(d.WildcatMainDirectory, "C:\\WILDCAT\\", 11);
    std::memcpy(d.AllusersDatPath, data_dir.data(), data_dir.size());
    for (auto& line : d.ZIPInclude)
        std::memset(line, ' ', 54);
    for (auto& line : d.ZIPExclude)
        std::memset(line, ' ', 54);
    for (int i = 0; i < 30; ++i) // Name, Address 1, City, State, Zip
        d.PrintFlags[i].set(i == 2 || i == 3 || (i >= 5 && i <= 7) ? 'Y' : 'N');
    for (int i = 0; i < 16; ++i)
        d.PrintFunctions[i].set(i <= 1 ? 'Y' : 'N');
    std::memcpy(d.PrintFileName, "CAPTURED.TXT", 12);
    d.PrinterAddress.set(1);
    return d;
}

} // namespace

TEST(PrintEndToEnd, ListingAndEnvelopesToFile) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::filesystem::path data = dir.path() / "data";
    std::filesystem::create_directory(data);
    const std::filesystem::path allusers = data / "ALLUSERS.DAT";
    RunCommand(ShellQuote(GENUSERS_BINARY) + " " + ShellQuote(allusers.string()) + " 60 11");
    if (!std::filesystem::exists(allusers) || std::filesystem::file_size(allusers) == 0)
        std::ofstream(allusers, std::ios::binary) << HandWrittenUsers();
    const std::string user_bytes = ReadWholeFile(allusers);
    const std::vector<TUserRec> users = Records(user_bytes);
    ASSERT_FALSE(users.empty());

    const DEFS settings = Settings(data.string() + "/");
    std::ofstream(dir.path() / "KEMBRILO.DEF", std::ios::binary)
        .write(reinterpret_cast<const char*>(&settings), sizeof settings);

    TmuxSession s(ProgramIn(dir.path()));
    std::string why;
    ASSERT_TRUE(s.WaitForMenu(&why)) << why;

    // Search: nothing is filtered, every user is captured.
    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Press a key to continue...")) << s.Capture();
    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitGone("Press a key to continue...")) << s.Capture();
    ASSERT_EQ(ReadWholeFile(dir.path() / "CAPTURED.DAT"), user_bytes);

    // Print (the cell below and right of Perform Search), Alt-S: saved, and
    // the listing runs at once.
    s.Send({"Down"});
    s.Send({"Right"});
    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Return Address for Envelopes")) << s.Capture();
    s.Send({"M-s"});
    ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << s.Capture();
    const std::string listing = ReadWholeFile(dir.path() / "CAPTURED.TXT");
    EXPECT_EQ(listing, ExpectedListing(users));

    // Envelopes on (Print Field Names goes off), a return address, Alt-S.
    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Return Address for Envelopes")) << s.Capture();
    s.Send({"Down"});
    s.Send({"Down"});
    s.Send({"Down"});
    s.Send({"Space"});
    s.Send({"Down"});
    s.Send({"Down"});
    s.Send({"Space"});
    s.Send({"-l", "Norve BBS"});
    s.Send({"F10"});
    ASSERT_TRUE(s.WaitFor("Norve BBS")) << s.Capture();
    s.Send({"M-s"});
    ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << s.Capture();
    EXPECT_EQ(ReadWholeFile(dir.path() / "CAPTURED.TXT"), ExpectedEnvelopes(users, "Norve BBS"));

    // The saved options: envelopes, the return address, the envelope fields.
    const std::string def = ReadWholeFile(dir.path() / "KEMBRILO.DEF");
    ASSERT_EQ(def.size(), sizeof(DEFS));
    DEFS stored;
    std::memcpy(&stored, def.data(), sizeof stored);
    EXPECT_EQ(stored.PrintFunctions[kFnFieldNames].get(), 'N');
    EXPECT_EQ(stored.PrintFunctions[kFnEnvelopes].get(), 'Y');
    EXPECT_STREQ(stored.ReturnAddress[0], "Norve BBS");
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(stored.PrintFlags[i].get(), i <= 7 ? 'Y' : 'N') << i;

    s.Escape();
    EXPECT_EQ(s.WaitExit(), 0) << s.Capture() << s.Stderr();
}
