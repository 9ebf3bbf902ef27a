// Random input with fixed seeds: random user files into the search, random
// captured files into the output, random settings files into the loader and
// the screens. Each run is checked against a model of the documented rules
// written here, independently of the program's code; the sanitizer build
// catches any access outside a record or a slot.
#include "harness.h"
#include "record_model.h"
#include "test_robust.h"

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::size_t kRec = kUserBytes;
constexpr std::size_t kDefs = kDefsBytes;

// All test data of a seed comes from one generator, so the order of the calls is part of the data:
// an added or moved draw changes everything after it. The standard fixes the sequence of
// mt19937_64, and plain modulo is used instead of the library's distributions, whose results may
// differ between implementations.
class Random {
  public:
    explicit Random(uint64_t seed) : gen_(seed) {}
    // A bound of 0 gives 0 without a draw, which avoids a division by zero. Otherwise the result
    // is 0 to n - 1.
    unsigned Below(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(gen_() % n); }
    // True about once in one_in calls; Chance(2) is an even choice.
    bool Chance(unsigned one_in) { return Below(one_in) == 0; }
    uint8_t Byte() { return static_cast<uint8_t>(gen_()); }
    Bytes Fill(std::size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = Byte();
        return b;
    }
    // Characters from a small alphabet, so that filters actually hit.
    uint8_t From(std::string_view alphabet) {
        // The alphabet must not be empty, as index 0 is read in any case; RandomRecord tests for
        // that before calling.
        return static_cast<uint8_t>(alphabet[Below(static_cast<unsigned>(alphabet.size()))]);
    }

  private:
    std::mt19937_64 gen_;
};

// A record of random bytes whose length bytes lean towards the edges: 0, the
// capacity, one past it, 255.
Bytes RandomRecord(Random& r, std::string_view alphabet) {
    Bytes rec = r.Fill(kRec);
    for (const TextField& f : kUserTextFields) {
        // The first byte of a field is its length, so a field of width 26 holds at most 25
        // characters.
        const uint8_t cap = static_cast<uint8_t>(f.width - 1);
        const uint8_t choices[] = {
            0, 1, static_cast<uint8_t>(cap - 1), cap, static_cast<uint8_t>(cap + 1), 255, r.Byte()};
        // One field in four keeps the random length byte that Fill gave it.
        if (!r.Chance(4)) rec[f.offset] = choices[r.Below(7)];
        // With an empty alphabet the fields keep their raw random bytes, control characters and
        // NULs included.
        if (!alphabet.empty() && !r.Chance(5)) {
            // Starts at 1 to leave the length byte alone, and fills up to the capacity whatever
            // that length says.
            for (std::size_t i = 1; i < f.width; ++i)
                rec[f.offset + i] = r.From(alphabet);
        }
    }
    return rec;
}

// Gives 0 to max_records whole records, so an empty file is possible too.
Bytes RandomFile(Random& r, unsigned max_records, std::string_view alphabet) {
    Bytes file;
    const unsigned n = r.Below(max_records + 1);
    for (unsigned i = 0; i < n; ++i) {
        const Bytes rec = RandomRecord(r, alphabet);
        file.insert(file.end(), rec.begin(), rec.end());
    }
    // Half of the files get a tail of 0 to kRec - 1 bytes, which is never a whole record and must
    // not be counted as one.
    if (r.Chance(2)) {
        const Bytes tail = r.Fill(r.Below(kRec));
        file.insert(file.end(), tail.begin(), tail.end());
    }
    return file;
}

// A string slot: up to its NUL, or the whole slot when it has none.
std::string Slot(const char* slot, std::size_t size) {
    std::size_t n = 0;
    while (n < size && slot[n] != '\0')
        ++n;
    return std::string(slot, n);
}

// One slot in four is filled to its last byte and has no NUL. The others get at most N - 1
// characters, so the zeroing leaves a terminator: 24 characters at most in a slot of 25.
template <std::size_t N> void RandomSlot(Random& r, char (&slot)[N], std::string_view alphabet) {
    std::memset(slot, 0, N);
    const unsigned n = r.Chance(4) ? static_cast<unsigned>(N) : r.Below(N);
    for (unsigned i = 0; i < n; ++i)
        slot[i] = static_cast<char>(r.From(alphabet));
}

uint16_t RandomFlag(Random& r) {
    // Only the exact values 'Y' and 'N' mean something to the model. 0, the small y and 0x5900,
    // which has the Y in its high byte, are neither, and catch code that compares just one byte or
    // treats every non-zero value as yes.
    const uint16_t choices[] = {'Y', 'N', 'Y', 'N', 0, 'y', 0x5900, r.Byte()};
    return choices[r.Below(8)];
}

// --- the search ------------------------------------------------------------------

constexpr std::string_view kNameAlphabet = "AB";
// The blank matters because the ZIP lines are joined with blanks, so a ZIP that contains one can
// match across two lines.
constexpr std::string_view kZipAlphabet = "12 ";

// Whether the record passes the filters, by the documented rules.
bool Passes(const DEFS& d, const uint8_t* rec) {
    const std::string name = FieldText(rec, kUserName);
    for (const auto& entry : d.DisqualifyName) {
        const std::string e = Slot(entry, 25);
        // An unused entry has to be skipped: an empty string is found in every name and would
        // reject every record.
        if (!e.empty() && name.find(e) != std::string::npos) return false;
    }
    const std::string zip = FieldText(rec, kZip);
    const uint16_t flag = d.ZIPFlag.get();
    // Any flag other than 1 and 2 turns the ZIP filter off; the name filter above has already been
    // applied by then.
    if (flag != 1 && flag != 2) return true;
    std::string joined;
    // The lines are searched as one string. Lines "12" and "1" give "12 1 ", so the ZIP "2 1"
    // counts as listed although no single line holds it.
    for (const auto& line : flag == 1 ? d.ZIPInclude : d.ZIPExclude)
        joined += Slot(line, 55) + " ";
    // An empty ZIP counts as not listed, so it fails the include filter and passes the exclude
    // filter.
    const bool listed = !zip.empty() && joined.find(zip) != std::string::npos;
    return flag == 1 ? listed : !listed;
}

class FuzzTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        StartScreens();
        std::filesystem::create_directory(home_ / "bbs");
    }
    // The search needs both buffers, a print run only data_chunk. Each call is paired with
    // FreeChunks, which also nulls the pointers so that no stale one reaches the next run.
    void Chunks(bool both) {
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        if (both) output_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
    }
    void FreeChunks() {
        mem_release(data_chunk);
        mem_release(output_chunk);
        data_chunk = output_chunk = nullptr;
    }
    // Reads 11 cells of the counter row and keeps the leading digits. If all 11 are digits,
    // find_first_not_of returns npos and the whole text is kept.
    std::string Counter(int col) const {
        const std::string s = Text(11, col, 11);
        return s.substr(0, s.find_first_not_of("0123456789"));
    }
    // Prints `file` as CAPTURED.DAT with the live settings and expects
    // CAPTURED.TXT, and the printer's bytes when it prints, as the record
    // model gives them.
    void ExpectPrintedAsModelled(const Bytes& file, bool printer);
};

TEST_F(FuzzTest, RandomUserFilesAndFilters) {
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed);
        DEFS& d = *definitions;
        d = DefaultDefs();
        const std::string dir = (home_ / "bbs").string() + "/";
        // The directory is copied without a NUL, so the slot is zeroed first; the path has to be
        // shorter than the 64 bytes for a terminator to remain.
        std::memset(d.AllusersDatPath, 0, 64);
        std::memcpy(d.AllusersDatPath, dir.data(), dir.size());
        for (auto& entry : d.DisqualifyName) {
            std::memset(entry, 0, 25);
            if (r.Chance(3)) RandomSlot(r, entry, kNameAlphabet);
        }
        // 1 and 2 appear twice to favour the runs that filter. 0, 3, 7 and 0xFFFF must all behave
        // as no ZIP filter.
        const uint16_t zip_flags[] = {0, 1, 2, 1, 2, 3, 7, 0xFFFF, r.Byte()};
        d.ZIPFlag.set(zip_flags[r.Below(9)]);
        for (auto& line : d.ZIPInclude)
            RandomSlot(r, line, kZipAlphabet);
        for (auto& line : d.ZIPExclude)
            RandomSlot(r, line, kZipAlphabet);

        // One alphabet serves all text fields of the file, so a run has either names that the name
        // entries can hit or ZIPs that the ZIP lines can hit.
        const Bytes file = RandomFile(r, 40, r.Chance(2) ? kNameAlphabet : kZipAlphabet);
        const std::string path = HomePath("bbs/ALLUSERS.DAT").string();
        // A file left by the previous seed would hide a search that creates none.
        std::filesystem::remove(HomePath("CAPTURED.DAT"));
        // Half of the runs read a file that another writer is still filling,
        // in pieces of random size.
        GrowingFiles growing(&files, path);
        const bool grows = r.Chance(2);
        if (grows) {
            WriteFile("bbs/ALLUSERS.DAT", {});
            growing.pending = file;
            for (std::size_t left = file.size(); left > 0;) {
                // A piece has 1 byte to three records, so the cuts mostly fall inside a record and
                // the search has to put it together from several reads. The pieces add up to
                // exactly the file's size.
                const std::size_t piece = std::min<std::size_t>(left, 1 + r.Below(3 * kRec));
                growing.pieces.push_back(piece);
                left -= piece;
            }
            Platform p = platform_current();
            p.files = &growing;
            platform_use(p);
            scr_address = video_memory_colour();
        } else {
            WriteFile("bbs/ALLUSERS.DAT", file);
        }

        Bytes expected;
        // The division drops a partial record at the end, which must appear neither in the
        // counters nor in the output.
        const std::size_t whole = file.size() / kRec;
        for (std::size_t i = 0; i < whole; ++i) {
            const uint8_t* rec = file.data() + i * kRec;
            if (Passes(d, rec)) expected.insert(expected.end(), rec, rec + kRec);
        }

        WorkInputScreen();
        Chunks(true);
        Keys({KB_SPACE});
        ASSERT_EQ(PerformSearch(), kStatusOk);
        // The capture file depends on whether records were read, not on whether any passed: with
        // records that all fail the filters it exists and is empty.
        EXPECT_EQ(FileExists("CAPTURED.DAT"), whole > 0);
        EXPECT_EQ(ReadFile("CAPTURED.DAT"), expected);
        EXPECT_EQ(Counter(19), std::to_string(whole));
        EXPECT_EQ(Counter(43), std::to_string(expected.size() / kRec));
        EXPECT_EQ(Counter(68), std::to_string(whole - expected.size() / kRec));
        EXPECT_EQ(files.open_count(), 0);
        FreeChunks();
        // The platform still points to growing, which is local to this pass of the loop, so the
        // usual files go back in before it is destroyed.
        if (grows) {
            Platform p = platform_current();
            p.files = &files;
            platform_use(p);
            scr_address = video_memory_colour();
        }
    }
}

// --- the output ----------------------------------------------------------------------

// A field's text as printed: by its length byte, up to a NUL inside it.
std::string Printed(const uint8_t* rec, TextField f) {
    const std::string s = FieldText(rec, f);
    return s.substr(0, s.find('\0'));
}

// The text of one record by the documented layout; false when the record
// gives no output.
bool RecordModel(const DEFS& d, const uint8_t* rec, std::string& t) {
    auto yes = [](const le16& f) { return f.get() == 'Y'; };
    // Not the opposite of yes: a flag of 0 or 'y' is neither, and the tests below depend on which
    // of the two is asked.
    auto no = [](const le16& f) { return f.get() == 'N'; };
    const bool env = yes(d.PrintFunctions[3]);
    const bool labels = yes(d.PrintFunctions[0]);
    auto text = [&](int i) {
        return Printed(rec, {kPrintFields[i].offset, kPrintFields[i].width});
    };
    t.clear();
    // A record is dropped only for an envelope with flag 4 exactly 'N' and one of the fields 2, 3,
    // 5, 6 or 7 empty. A text that starts with a NUL counts as empty here, since Printed cuts at
    // it.
    if (env && no(d.PrintFunctions[4]) &&
        (text(2).empty() || text(3).empty() || text(5).empty() || text(6).empty() ||
         text(7).empty()))
        return false;
    const std::string tabs = env ? "\t\t\t\t" : "";
    if (env) {
        // A slot of 32 bytes prints at most 31 characters, even when it has no NUL at all.
        for (const auto& line : d.ReturnAddress)
            t += Slot(line, 32).substr(0, 31) + "\n";
        t += "\n\n\n\n\n";
    }
    bool city_done = false;
    for (int i = 0; i < 20; ++i) {
        // An envelope ignores the print flags and takes the fields 0 to 7.
        const bool selected = env ? i <= 7 : yes(d.PrintFlags[i]);
        if (!selected) continue;
        const std::string label = labels ? kPrintFields[i].label : "";
        if (i == 15) {
            // This field is not text but the signed number in the first four bytes of the record,
            // copied out because the record bytes need not be aligned.
            int32_t status;
            std::memcpy(&status, rec, 4); // the test hosts are little-endian
            t += label + " " + std::to_string(status) + "\n";
        } else if (i >= 5 && i <= 8 && env) {
            // Field 5 writes the whole city line, so 6 and 7 add nothing. City "Rome", state "NY"
            // and ZIP "1" give "Rome, NY 1 " and then field 8; an empty part takes its separator
            // with it.
            if (city_done) continue;
            const std::string city = text(5), state = text(6), zip = text(7);
            t += tabs + city + (city.empty() ? "" : ", ") + state + (state.empty() ? "" : " ") +
                 zip + (zip.empty() ? "" : " ") + text(8) + "\n\n\n\f";
            city_done = true;
        } else if (kPrintFields[i].copies == 5) {
            const PrintField& f = kPrintFields[i];
            // The copies lie one after the other, f.width bytes apart, and each prints its own
            // line even when it is empty.
            for (std::size_t k = 0; k < f.copies; ++k)
                t += label + tabs + Printed(rec, {f.offset + k * f.width, f.width}) + "\n";
        } else if (env && (i == 0 || i == 1 || i == 3 || i == 4) && text(i).empty()) {
            // An envelope leaves no gap for these empty fields. Field 2 is not among them and
            // prints its line even when empty.
            continue;
        } else {
            t += label + tabs + text(i) + "\n";
        }
    }
    // The envelope text has already ended with a form feed, so only the other layout separates its
    // records with blank lines.
    if (!env) t += "\n\n";
    return true;
}

void FuzzTest::ExpectPrintedAsModelled(const Bytes& file, bool printer) {
    WriteFile("CAPTURED.DAT", file);
    // The same text is expected in two forms: with bare line feeds at the printer and with CR LF
    // pairs in the file.
    std::string text, printed, stored;
    for (std::size_t i = 0; i < file.size() / kRec; ++i) {
        if (!RecordModel(*definitions, file.data() + i * kRec, text)) continue;
        printed += text;
        stored += CrLf(text);
    }

    ports.log.clear();
    ports.status_values = {0xDF};
    Chunks(false);
    ASSERT_EQ(PrintCapturedRecords(), kStatusOk);
    const Bytes txt = ReadFile("CAPTURED.TXT");
    EXPECT_EQ(std::string(txt.begin(), txt.end()), stored);
    // The printer took exactly the text with bare line feeds.
    std::string took;
    // Only writes to the data port of the first printer carry text; the status reads and the
    // writes to other ports are left out.
    for (const auto& access : ports.log)
        if (access.write && access.port == 0x378) took += static_cast<char>(access.value);
    EXPECT_EQ(took, printer ? printed : "");
    EXPECT_EQ(files.open_count(), 0);
    FreeChunks();
}

TEST_F(FuzzTest, RandomCapturedFilesAndPrintOptions) {
    for (uint64_t seed = 1001; seed <= 1300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed);
        DEFS& d = *definitions;
        d = DefaultDefs();
        for (auto& f : d.PrintFlags)
            f.set(RandomFlag(r));
        for (auto& f : d.PrintFunctions)
            f.set(RandomFlag(r));
        for (auto& line : d.ReturnAddress) {
            const Bytes b = r.Fill(32);
            std::memcpy(line, b.data(), 32);
            // One line in three keeps its raw bytes and may have no NUL; the others get one at a
            // random place.
            if (!r.Chance(3)) line[r.Below(32)] = '\0';
        }
        // Only an exact 'N' sends the text to the printer; with any other value the port must
        // receive nothing.
        const bool printer = d.PrintFunctions[kFnFileOnly].get() == 'N';
        const DEFS before = d;

        // Printer runs use fewer records because each byte printed adds to the port log. Line
        // feeds in the alphabet put some inside fields too, where the file must also get CR LF.
        const Bytes file = RandomFile(r, printer ? 6 : 30, r.Chance(2) ? "" : "AB\n\t");
        ExpectPrintedAsModelled(file, printer);
        EXPECT_EQ(std::memcmp(&before, definitions, sizeof(DEFS)), 0)
            << "the envelope field set never outlives the run";
    }
}

// The same across the blocks a print run reads and formats side by side:
// files of a block less one record, a block, a block and one, and several
// blocks and some, each with random settings, to the file and to the printer.
TEST_F(FuzzTest, RandomCapturedFilesAcrossPrintBlocks) {
    // The counts lie around the block size so that an off-by-one error at a block's edge loses,
    // repeats or reorders a record; the last count also ends in a partly filled block.
    constexpr unsigned kBlock = kPrintBlockRecords;
    const unsigned counts[] = {kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 37};
    uint64_t seed = 2001;
    for (const unsigned count : counts) {
        for (const bool printer : {false, true}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(count) +
                         " records" + (printer ? ", printer" : ""));
            Random r(seed++);
            DEFS& d = *definitions;
            d = DefaultDefs();
            for (auto& f : d.PrintFlags)
                f.set(RandomFlag(r));
            for (auto& f : d.PrintFunctions)
                f.set(RandomFlag(r));
            // Replaces the random flag set above, so that each count runs exactly once with the
            // printer and once without.
            d.PrintFunctions[kFnFileOnly].set(printer ? 'N' : 'Y');
            for (auto& line : d.ReturnAddress)
                RandomSlot(r, line, "R\n\t");

            Bytes file;
            for (unsigned i = 0; i < count; ++i) {
                const Bytes rec = RandomRecord(r, r.Chance(2) ? "" : "AB\n\r\t");
                file.insert(file.end(), rec.begin(), rec.end());
            }
            ExpectPrintedAsModelled(file, printer);
        }
    }
}

// --- the settings file and the screens ------------------------------------------------

Bytes RandomSettingsFile(Random& r) {
    Bytes bytes;
    if (r.Chance(2)) {
        bytes = RecordBytes(DefaultDefs());
        // Changes 1 to 30 bytes of valid settings; the same byte may be hit twice. This gets past
        // checks that wholly random files would mostly fail.
        for (unsigned n = 1 + r.Below(30); n > 0; --n)
            bytes[r.Below(kDefs)] = r.Byte();
    } else {
        bytes = r.Fill(kDefs);
    }
    // Empty, one byte, shorter than the record, exact, or 1 to 900 bytes too long. All the draws
    // are made whichever size is chosen.
    const std::size_t sizes[] = {0,     1,     r.Below(kDefs),          r.Below(kDefs),
                                 kDefs, kDefs, kDefs + 1 + r.Below(900)};
    const std::size_t size = sizes[r.Below(7)];
    if (size > kDefs) {
        const Bytes more = r.Fill(size - kDefs);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    // Only ever cuts: a longer file has already been filled up to its size with random bytes.
    bytes.resize(size);
    return bytes;
}

TEST_F(FuzzTest, RandomSettingsFilesThroughEveryScreen) {
    using Screen = int (*)();
    const Screen screens[] = {ConfigureSystem, NameRemoval, ZipCodeQualify, PrintFieldSelect,
                              PrintResults};
    for (uint64_t seed = 2001; seed <= 2250; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed);
        const Bytes file = RandomSettingsFile(r);
        WriteFile("KEMBRILO.DEF", file);
        std::filesystem::remove(HomePath("CAPTURED.DAT"));

        ASSERT_EQ(LoadDefinitions(), kStatusOk);
        const Bytes expected = LoadedSettings(file);
        // LoadedSettings gives the record expected for a file of any length, and the live record
        // must match it byte for byte.
        ASSERT_EQ(RecordBytes(*definitions), expected);
        // The address is stored low byte first: 02 00 means 2 and selects 0x278. Values outside 1
        // to 3 select no port, and then the strobe port must be 0 too.
        const uint16_t address = static_cast<uint16_t>(expected[kPrinterAddressOffset] |
                                                       expected[kPrinterAddressOffset + 1] << 8);
        const uint16_t bases[] = {0, 0x378, 0x278, 0x3BC};
        const uint16_t base = address >= 1 && address <= 3 ? bases[address] : 0;
        EXPECT_EQ(prn_outport, base);
        EXPECT_EQ(prn_strobe, base == 0 ? 0 : base + 2);

        for (const Screen screen : screens) {
            // Taken anew for each screen, as an earlier one may have changed the live settings
            // before saving.
            const DEFS live = *definitions;
            const bool save = r.Chance(4);
            // A save by the previous screen replaced the file, so the random one is put back for
            // the comparison below.
            WriteFile("KEMBRILO.DEF", file);
            WorkInputScreen();
            // Screens differ in how many of the queued keys they read; leftovers must not steer
            // the next one.
            console.keys.clear();
            if (save)
                Keys({KB_ALT_S});
            else
                Keys({KB_ESC, KB_N, KB_ESC, KB_N});
            data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes)); // as the menu does
            screen();
            if (save) {
                // The save stores the whole live record, whatever it holds.
                EXPECT_EQ(ReadFile("KEMBRILO.DEF"), RecordBytes(*definitions));
            } else {
                // Leaving without a save must restore the live settings and keep the file as it
                // was, even one that is too short or too long.
                EXPECT_EQ(std::memcmp(&live, definitions, sizeof(DEFS)), 0);
                EXPECT_EQ(ReadFile("KEMBRILO.DEF"), file);
            }
            // The temporary file must be gone on both paths, whether the screen saved or not.
            EXPECT_FALSE(FileExists("KEMBRILO.$$$"));
            EXPECT_EQ(files.open_count(), 0);
            mem_release(data_chunk);
            data_chunk = nullptr;
        }
        console.keys.clear();
    }
}

} // namespace
