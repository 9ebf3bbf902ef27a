// The settings record and KEMBRILO.DEF: loading, creating, saving with
// rollback, and the printer-port globals.
#include "harness.h"

#include <sys/stat.h>

namespace {

// Exactly 80 characters with the padding, a full screen row. The tests compare it with the whole
// text of row 24, so the spaces at both ends count.
const std::string kError =
    "   ERROR:  Unable to write names to KEMBRILO.DEF.  Reloading original values.   ";

class SettingsTest : public ProgramTest {
  protected:
    // Runs after the base fixture and leaves definitions null. The load tests rely on this: a
    // failed first load must end with a null pointer and a live allocation count of 0, which a
    // record left over from startup would spoil.
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
        mem_release(definitions); // each test builds its own live record
        definitions = nullptr;
    }
    // A fatal assertion leaves only the function it stands in, so a failed load here marks the
    // test as failed but the calling test carries on.
    void LoadOrFail() { ASSERT_EQ(LoadDefinitions(), 0); }
    DEFS Live() const { return *definitions; }
};

} // namespace

// Pins the file layout with literal offsets and values, so a change to the record's fields or
// packing shows up here even if the defaults helper changes along with it.
TEST_F(SettingsTest, CreatesDefaultFileWithTheExactDefaultBytes) {
    // Status 50 means there is no file yet, so the create below starts from nothing and the size
    // of 1141 is entirely its own doing.
    ASSERT_EQ(LoadDefinitions(), 50);
    ASSERT_EQ(CreateDefaultDefsFile(), 0);
    const std::vector<uint8_t> file = ReadFile("KEMBRILO.DEF");
    ASSERT_EQ(file.size(), 1141u);

    // The 12 bytes are 11 characters and the terminating NUL. The next slot starts at 64, so the
    // first directory has 64 bytes in the file, however short its text.
    const std::string main_dir(reinterpret_cast<const char*>(file.data()), 12);
    EXPECT_EQ(main_dir, std::string("C:\\WILDCAT\\") + '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + 64), 17),
              std::string("C:\\WILDCAT\\DATA\\") + '\0');
    // Each letter takes two bytes: 0x59 is 'Y' and 0x4E is 'N', followed by a zero byte.
    const std::vector<uint8_t> flags01(file.begin() + 820, file.begin() + 824);
    EXPECT_EQ(flags01, (std::vector<uint8_t>{0x59, 0, 0x59, 0}));
    EXPECT_EQ(file[844], 0x4E);
    EXPECT_EQ(file[845], 0);
    EXPECT_EQ(file[858], 0x59);
    EXPECT_EQ(file[859], 0);
    const std::vector<uint8_t> fns(file.begin() + 880, file.begin() + 886);
    EXPECT_EQ(fns, (std::vector<uint8_t>{0x59, 0, 0x59, 0, 0x4E, 0}));
    // A 16-bit 1 with the low byte first. Everything after it, from byte 927 to the end, is zero
    // by default.
    EXPECT_EQ(file[925], 1);
    EXPECT_EQ(file[926], 0);
    for (std::size_t i = 927; i < 1141; ++i)
        ASSERT_EQ(file[i], 0) << "byte " << i;
    for (int line = 0; line < 8; ++line) {
        const std::size_t at = 380 + 55 * static_cast<std::size_t>(line);
        EXPECT_EQ(std::string(file.begin() + at, file.begin() + at + 54), std::string(54, ' '));
        EXPECT_EQ(file[at + 54], 0);
    }
    // Covers the bytes that have no check of their own above.
    EXPECT_EQ(file, RecordBytes(DefaultDefs()));
    EXPECT_EQ(prn_outport, 0x0378);
    EXPECT_EQ(prn_status, 0x0379);
    EXPECT_EQ(prn_strobe, 0x037A);
}

TEST_F(SettingsTest, ShortAndEmptyFilesLoadWithZeroesForTheMissingBytes) {
    // The sizes are chosen for their edges: an empty file, a single byte, a cut in the middle of a
    // string slot, 926, which splits the two-byte value at 925, and 1140, one byte short of a
    // record. None of them is a load error.
    for (std::size_t size : {0u, 1u, 100u, 926u, 1140u}) {
        std::vector<uint8_t> bytes = RecordBytes(DefaultDefs());
        bytes.resize(size);
        WriteFile("KEMBRILO.DEF", bytes);
        ASSERT_EQ(LoadDefinitions(), 0) << size;
        const std::vector<uint8_t> live = RecordBytes(*definitions);
        for (std::size_t i = 0; i < 1141; ++i) {
            const uint8_t expected = i < size ? bytes[i] : 0;
            // The loader keeps every string slot terminated; with the defaults
            // their last bytes are NUL anyway.
            ASSERT_EQ(live[i], expected) << "size " << size << " byte " << i;
        }
    }
}

TEST_F(SettingsTest, LongFileLoadsItsFirstRecordAndTheNextSaveCutsIt) {
    DEFS d = DefaultDefs();
    d.ReservedBlock[3] = 0xAB; // carried through unchanged
    std::vector<uint8_t> bytes = RecordBytes(d);
    bytes.resize(3000, 0x55);
    WriteFile("KEMBRILO.DEF", bytes);
    LoadOrFail();
    EXPECT_EQ(RecordBytes(*definitions), RecordBytes(d));

    // Nothing is edited between this copy and the save, so the file must come out as the same
    // record, only without the 1859 extra bytes.
    const DEFS opening = *definitions;
    SaveDefinitions(EditorKind::InPlace, &opening);
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(d));
}

TEST_F(SettingsTest, LoadFailuresReleaseTheRecord) {
    EXPECT_EQ(LoadDefinitions(), 50); // missing
    EXPECT_EQ(definitions, nullptr);
    EXPECT_EQ(memory.live, 0);

    WriteFile("KEMBRILO.DEF", RecordBytes(DefaultDefs()));
    // The file opens but cannot be read, which gives 60 instead of 50. The loader must then free
    // the record and also close the file.
    files.read_faults.push_back({"KEMBRILO.DEF", EIO});
    EXPECT_EQ(LoadDefinitions(), 60);
    EXPECT_EQ(definitions, nullptr);
    EXPECT_EQ(memory.live, 0);
    EXPECT_EQ(files.open_count(), 0);

    // Makes the very next allocation fail. The read fault is still set, so getting 40 and not 60
    // shows that the record is allocated before the file is read.
    memory.fail_at = memory.allocations + 1;
    EXPECT_EQ(LoadDefinitions(), 40);
}

// A reload must not give up the old record until the new one is in hand. The pointer stays the
// same, so code that holds it remains valid, and a live count of 1 shows that no second record
// leaks.
TEST_F(SettingsTest, FailedReloadKeepsTheLiveRecord) {
    WriteFile("KEMBRILO.DEF", RecordBytes(DefaultDefs()));
    LoadOrFail();
    DEFS* live = definitions;
    std::filesystem::remove(HomePath("KEMBRILO.DEF"));
    EXPECT_EQ(LoadDefinitions(), 50);
    EXPECT_EQ(definitions, live);
    EXPECT_EQ(RecordBytes(*definitions), RecordBytes(DefaultDefs()));
    EXPECT_EQ(memory.live, 1);
}

TEST_F(SettingsTest, StringSlotWithoutNulIsCutAtItsLastByte) {
    std::vector<uint8_t> bytes = RecordBytes(DefaultDefs());
    // Fills two 64-byte slots. The loader has to put a NUL over the last byte of each, giving
    // length 63; without it the first string would run on into the second.
    std::fill(bytes.begin(), bytes.begin() + 128, 'A'); // both directories, no NUL
    // Bytes 981 to 1140 are 160 bytes, five lines of 32, so each line is cut to 31 characters.
    std::fill(bytes.begin() + 981, bytes.end(), 'R');   // return address, no NULs
    WriteFile("KEMBRILO.DEF", bytes);
    LoadOrFail();
    EXPECT_EQ(std::strlen(definitions->WildcatMainDirectory), 63u);
    EXPECT_EQ(std::strlen(definitions->AllusersDatPath), 63u);
    for (auto& line : definitions->ReturnAddress)
        EXPECT_EQ(std::strlen(line), 31u);
}

// For choices 1 to 3 the status port is the data port plus 1 and the control port is plus 2. Any
// other choice must give zero for all three, so the offsets must not be added to an empty base.
TEST_F(SettingsTest, PrinterAddressGivesThePortGlobals) {
    struct Case {
        uint16_t address;
        uint16_t data, status, control;
    } cases[] = {
        {1, 0x0378, 0x0379, 0x037A},
        {2, 0x0278, 0x0279, 0x027A},
        {3, 0x03BC, 0x03BD, 0x03BE},
        // No valid choice: no port at all, never 0, 1 and 2.
        {0, 0, 0, 0},
        {9, 0, 0, 0},
        {0x0100, 0, 0, 0},
    };
    for (const Case& c : cases) {
        DEFS d = DefaultDefs();
        // 0x0100 is the case for byte order: with its bytes swapped, or with only the high byte
        // read, it would pass for the valid choice 1.
        d.PrinterAddress.set(c.address);
        WriteFile("KEMBRILO.DEF", RecordBytes(d));
        // Preset to a real port, so the cases that expect 0 pass only if the load clears the old
        // value.
        prn_outport = 0x0378;
        LoadOrFail();
        EXPECT_EQ(prn_outport, c.data) << c.address;
        EXPECT_EQ(prn_status, c.status) << c.address;
        EXPECT_EQ(prn_strobe, c.control) << c.address;
    }
}

TEST_F(SettingsTest, CreateOverwritesAnUnreadableFileFromItsFirstByte) {
    std::vector<uint8_t> old(1500, 0x77);
    WriteFile("KEMBRILO.DEF", old);
    files.read_faults.push_back({"KEMBRILO.DEF", EIO});
    ASSERT_EQ(LoadDefinitions(), 60);
    files.read_faults.clear();
    ASSERT_EQ(CreateDefaultDefsFile(), 0);
    const std::vector<uint8_t> file = ReadFile("KEMBRILO.DEF");
    // Create writes 1141 bytes over the start of the old file and leaves the other 359 as they
    // were. That does no harm, since a load takes only the first record.
    ASSERT_EQ(file.size(), 1500u); // not truncated
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 1141), RecordBytes(DefaultDefs()));
    EXPECT_EQ(file[1141], 0x77);
}

TEST_F(SettingsTest, CreateFailures) {
    // A write error: status 70, nothing left in memory, and no settings file
    // left behind, which the next start would load as an all-zero record.
    files.write_faults.push_back({"KEMBRILO.DEF", ENOSPC});
    EXPECT_EQ(CreateDefaultDefsFile(), 70);
    EXPECT_EQ(definitions, nullptr);
    EXPECT_EQ(memory.live, 0);
    // The cause has to survive the clean-up: releasing the record and removing the file must not
    // change errno.
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(FileExists("KEMBRILO.DEF"));

    // A short write is as bad as an error: the file does not hold the record.
    files.write_faults = {{"KEMBRILO.DEF", 0, 0, 100}};
    EXPECT_EQ(CreateDefaultDefsFile(), 70);
    EXPECT_EQ(definitions, nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(FileExists("KEMBRILO.DEF"));

    // A settings file that was there before is not the program's to delete.
    WriteFile("KEMBRILO.DEF", std::vector<uint8_t>(1500, 0x77));
    // The old content can only survive this if create opens an existing file without truncating
    // it.
    files.write_faults = {{"KEMBRILO.DEF", ENOSPC}};
    EXPECT_EQ(CreateDefaultDefsFile(), 70);
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), std::vector<uint8_t>(1500, 0x77));

    files.write_faults.clear();
    memory.fail_at = memory.allocations + 1;
    EXPECT_EQ(CreateDefaultDefsFile(), 40);
}

// Failing to open the file is not fatal, unlike failing to write it: create returns 0, keeps the
// default record live and sets the ports, so the program can run without a settings file.
TEST_F(SettingsTest, CreateWithoutAWritableFileRunsOnTheDefaults) {
    files.open_faults.push_back({"KEMBRILO.DEF", EACCES});
    // Zeroed so that 0x0378 below can only come from the create.
    prn_outport = prn_status = prn_strobe = 0;
    ASSERT_EQ(CreateDefaultDefsFile(), 0);
    ASSERT_NE(definitions, nullptr);
    EXPECT_EQ(RecordBytes(*definitions), RecordBytes(DefaultDefs()));
    EXPECT_EQ(prn_outport, 0x0378);
    EXPECT_FALSE(FileExists("KEMBRILO.DEF"));
}

// --- saving ------------------------------------------------------------------

class SaveTest : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        stored = DefaultDefs();
        // A marker in a block no edit touches. It lies at file byte 927 + 10 = 937, where a later
        // test looks for it.
        stored.ReservedBlock[10] = 0x5A;
        WriteFile("KEMBRILO.DEF", RecordBytes(stored));
        LoadOrFail();
        edited = stored;
        // Six bytes are the five letters and their NUL; the rest of the slot keeps its default
        // content.
        std::memcpy(edited.DisqualifyName[0], "SMITH", 6);
        edited.PrinterAddress.set(2);
    }
    // Runs a save of the given kind with the edits in the right record.
    void Save(EditorKind kind) {
        // The second argument of SaveDefinitions changes its meaning with the kind. In place, the
        // live record already holds the edits and the argument is the copy to go back to; for a
        // copy, the argument holds the edits and the live record is still the old one.
        if (kind == EditorKind::InPlace) {
            // Must be taken before the live record is overwritten, or there would be nothing to
            // roll back to.
            const DEFS opening = *definitions;
            *definitions = edited;
            SaveDefinitions(kind, &opening);
        } else {
            SaveDefinitions(kind, &edited);
        }
    }
    // stored is what the file holds at the start and what a failed save must return to; edited is
    // what a successful save must leave in both the file and memory.
    DEFS stored, edited;
};

TEST_F(SaveTest, SuccessfulSaveStoresTheEditedRecordForBothKinds) {
    for (EditorKind kind : {EditorKind::InPlace, EditorKind::Copy}) {
        // Put back for each kind. Otherwise the second pass would find the edits of the first
        // already in the file and would pass even if the save did nothing.
        WriteFile("KEMBRILO.DEF", RecordBytes(stored));
        *definitions = stored;
        Save(kind);
        EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(edited));
        EXPECT_EQ(RecordBytes(*definitions), RecordBytes(edited));
        EXPECT_FALSE(FileExists("KEMBRILO.$$$"));
        // The save pauses only to show an error.
        EXPECT_TRUE(clock.delays.empty());
    }
}

// Every save that cannot be done, from a settings file that cannot be opened
// to one that cannot be replaced, is shown and rolled back alike.
TEST_F(SaveTest, FailedSaveShowsTheErrorLineAndRollsBack) {
    struct Fault {
        const char* what;
        std::vector<FaultyFiles::Fault> writes, renames, opens;
    } faults[] = {
        {"write error", {{"KEMBRILO.$$$", ENOSPC}}, {}, {}},
        {"short write", {{"KEMBRILO.$$$", 0, 0, 41}}, {}, {}},
        {"rename error", {}, {{"KEMBRILO.DEF", EIO}}, {}},
        {"settings file refused", {}, {}, {{"KEMBRILO.DEF", EACCES}}},
        {"temporary file refused", {}, {}, {{"KEMBRILO.$$$", ENOSPC}}},
    };
    std::string during;
    uint8_t during_attr = 0;
    // The message is on screen only during the pause, and the row is blank again by the time the
    // save returns, so it has to be captured from inside the delay.
    clock.on_delay = [&](unsigned) {
        during = RowText(24);
        during_attr = AttrAt(24, 0);
    };
    for (const Fault& f : faults) {
        for (EditorKind kind : {EditorKind::InPlace, EditorKind::Copy}) {
            files.write_faults = f.writes;
            files.rename_faults = f.renames;
            files.open_faults = f.opens;
            clock.delays.clear();
            during.clear();
            *definitions = stored;
            Save(kind);
            EXPECT_EQ(during, kError) << f.what;
            EXPECT_EQ(during_attr, 0x4E) << f.what;
            EXPECT_EQ(clock.delays, std::vector<unsigned>{5000}) << f.what;
            EXPECT_EQ(RowText(24), std::string(80, ' ')) << f.what; // blanked afterwards
            EXPECT_EQ(AttrAt(24, 0), 0x70) << f.what;
            EXPECT_EQ(RecordBytes(*definitions), RecordBytes(stored)) << f.what;
            // The new record goes to KEMBRILO.$$$ first and replaces the settings file by a
            // rename, so a failure at any of these steps leaves the old file whole.
            EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(stored)) << f.what;
            EXPECT_FALSE(FileExists("KEMBRILO.$$$")) << f.what;
        }
    }
}

// The file layer gathers the record in its buffer: the same failures, met
// by the system calls under it, end the same way.
class SettingsUnderBuffersTest : public SaveTest {
  protected:
    // Set in the constructor because that runs before SetUp, so the whole fixture works with the
    // faults at the lower level.
    SettingsUnderBuffersTest() { faults_below_buffers = true; }
};

// A buffered write can report success and fail only when the buffer is flushed or the file is
// closed. Create and save must therefore check those results too before they count the record as
// stored.
TEST_F(SettingsUnderBuffersTest, WriteFailuresTheBufferHidFailTheSameWay) {
    const struct {
        const char* what;
        int error;
        int short_by;
    } cases[] = {{"write error", ENOSPC, 0}, {"short write", 0, 41}};
    std::string during;
    clock.on_delay = [&](unsigned) { during = RowText(24); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With no file beforehand, create makes a new one and so has to delete it again after the
        // failure.
        std::filesystem::remove(HomePath("KEMBRILO.DEF"));
        files.write_faults = {{"KEMBRILO.DEF", c.error, 0, c.short_by}};
        mem_release(definitions);
        definitions = nullptr;
        // Cleared so that ENOSPC must come from this call. The short write supplies no error code
        // of its own, and the value could otherwise be left over from the first pass.
        errno = 0;
        EXPECT_EQ(CreateDefaultDefsFile(), 70);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(definitions, nullptr);
        EXPECT_FALSE(FileExists("KEMBRILO.DEF"));

        WriteFile("KEMBRILO.DEF", RecordBytes(stored));
        files.write_faults.clear();
        // The failed create left no live record, and the rollback check below needs one.
        LoadOrFail();
        files.write_faults = {{"KEMBRILO.$$$", c.error, 0, c.short_by}};
        during.clear();
        Save(EditorKind::Copy);
        EXPECT_EQ(during, kError);
        EXPECT_EQ(RecordBytes(*definitions), RecordBytes(stored));
        EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(stored));
        EXPECT_FALSE(FileExists("KEMBRILO.$$$"));
    }
}

TEST_F(SaveTest, SaveKeepsTheReservedBlockAndTheFileMode) {
    // The rename puts a new file in place of the old one, so the old file's mode is lost unless
    // the save carries it over.
    ASSERT_EQ(::chmod(HomePath("KEMBRILO.DEF").c_str(), 0640), 0);
    Save(EditorKind::Copy);
    EXPECT_EQ(ReadFile("KEMBRILO.DEF")[937], 0x5A);
    struct stat st {};
    ASSERT_EQ(::stat(HomePath("KEMBRILO.DEF").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SaveTest, SaveWithoutASettingsFileCreatesItOrLeavesNothing) {
    std::filesystem::remove(HomePath("KEMBRILO.DEF"));
    // A missing settings file is no error for a save, unlike one that exists but cannot be opened.
    Save(EditorKind::Copy);
    EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(edited));

    // A failed save must not leave an empty settings file behind, which would
    // load as an all-zero record at the next start.
    std::filesystem::remove(HomePath("KEMBRILO.DEF"));
    files.write_faults = {{"KEMBRILO.$$$", ENOSPC}};
    Save(EditorKind::Copy);
    EXPECT_FALSE(FileExists("KEMBRILO.DEF"));
    EXPECT_FALSE(FileExists("KEMBRILO.$$$"));

    // Nor does a save into a directory where nothing can be created.
    files.write_faults.clear();
    files.open_faults = {{"KEMBRILO.$$$", EACCES}};
    // The failed save just before has already recorded a delay, and the check below expects
    // exactly one.
    clock.delays.clear();
    Save(EditorKind::Copy);
    EXPECT_FALSE(FileExists("KEMBRILO.DEF"));
    EXPECT_EQ(clock.delays, std::vector<unsigned>{5000}); // and says so
}
