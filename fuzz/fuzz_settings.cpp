// Any bytes as KEMBRILO.DEF: the loader, then every settings screen opened on
// the record and left with Esc (and N to the save question), or with Alt-S
// when the input's last byte says so.
#include "fuzz_platform.h"

#include "../tests/record_model.h"

#include <algorithm>
#include <cstring>

// Runs one input through load and screens in a fixed order: the platform double is rebuilt, the
// bytes become the settings file, the loaded record is compared with a separate model, and five
// screens then run in turn on that same record. Because `fp` is static, the reassignment is what
// keeps files, descriptors and the live-block count of one input out of the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static FuzzPlatform fp;
    fp = FuzzPlatform();
    fp.Install();

    const Bytes file(data, data + size);
    fp.files.files["/H/KEMBRILO.DEF"] = file;
    Check(LoadDefinitions() == kStatusOk, "a settings file of any length loads");

    const Bytes expected = LoadedSettings(file);
    Check(std::memcmp(definitions, expected.data(), kDefsSize) == 0,
          "the record is the file's first 1141 bytes, zero-filled, every slot terminated");
    // Choices 1 to 3 pass whatever the ports hold; 0, 4 or 65535 must leave all three at zero.
    const uint16_t choice = definitions->PrinterAddress.get();
    Check((choice >= 1 && choice <= 3) || (prn_outport == 0 && prn_status == 0 && prn_strobe == 0),
          "an invalid printer choice leaves no port");

    using Screen = int (*)();
    const Screen screens[] = {ConfigureSystem, NameRemoval, ZipCodeQualify, PrintFieldSelect,
                              PrintResults};
    // The low four bits decide: a last byte of 0x30 saves, 0x31 leaves with Esc, and an empty
    // input never saves.
    const bool save = size > 0 && (data[size - 1] & 0x0F) == 0;
    for (const Screen screen : screens) {
        DEFS live;
        // Taken anew for each screen, since an earlier one may have changed the record.
        std::memcpy(&live, definitions, sizeof live);
        // An earlier screen's save may have replaced the file, and the comparison below needs the
        // input's own bytes.
        fp.files.files["/H/KEMBRILO.DEF"] = file;
        WorkInputScreen();
        // With no scripted keys left, the console falls back to Esc and N by turns.
        fp.console.keys.clear();
        if (save) fp.console.keys = {KB_ALT_S};
        data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
        screen();
        const Bytes& stored = fp.files.files["/H/KEMBRILO.DEF"];
        if (save) {
            // The size is fixed whatever was loaded: a 10-byte input file is 1141 bytes after a
            // save.
            Check(stored.size() == kDefsSize &&
                      std::memcmp(stored.data(), definitions, kDefsSize) == 0,
                  "a save stores the whole live record");
        } else {
            Check(std::memcmp(&live, definitions, sizeof live) == 0,
                  "Esc and N leave the live record as it was");
            Check(stored == file, "Esc and N write nothing");
        }
        Check(fp.files.files.count("/H/KEMBRILO.$$$") == 0, "no temporary file is left");
        Check(fp.files.open_count() == 0, "every file is closed");
        mem_release(data_chunk);
        data_chunk = nullptr;
    }

    mem_release(definitions);
    definitions = nullptr;
    // The chunk and the record are already released, so a count above zero means that the loader
    // or a screen kept a block.
    Check(fp.memory.live == 0, "every buffer is released");
    return 0;
}
