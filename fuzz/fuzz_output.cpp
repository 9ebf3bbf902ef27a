// The listing and envelope output on any input: the first 1141 bytes are the
// settings record (printer port 1), the rest is CAPTURED.DAT.
#include "fuzz_platform.h"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static FuzzPlatform fp;
    fp = FuzzPlatform();
    fp.Install();

    definitions = static_cast<DEFS*>(mem_zalloc(sizeof(DEFS)));
    if (size > 0) std::memcpy(definitions, data, std::min(size, kDefsSize));
    definitions->PrinterAddress.set(1);
    ApplyPrinterAddress();
    DEFS before;
    std::memcpy(&before, definitions, sizeof before);

    const Bytes captured(size > kDefsSize ? data + kDefsSize : data + size, data + size);
    fp.files.files["/H/CAPTURED.DAT"] = captured;
    fp.files.files["/H/CAPTURED.TXT"] = Bytes(3, 'x'); // from an earlier run

    data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
    const int status = PrintCapturedRecords();
    Check(status == kStatusOk, "the output of a readable CAPTURED.DAT ends with status 0");
    Check(std::memcmp(&before, definitions, sizeof before) == 0,
          "the settings in memory are those of before the run");
    Check(fp.files.files.count("/H/CAPTURED.DAT") == 1 &&
              fp.files.files["/H/CAPTURED.DAT"] == captured,
          "CAPTURED.DAT is only read");

    const Bytes& txt = fp.files.files["/H/CAPTURED.TXT"];
    const bool printer = definitions->PrintFunctions[kFnFileOnly].get() == kFlagNo;
    // The file is opened in text mode; the in-memory files store it as given,
    // so the file and the printer receive the same bytes.
    if (printer)
        Check(std::string(txt.begin(), txt.end()) == fp.ports.printed,
              "the printer gets exactly the text of the file");
    else
        Check(fp.ports.printed.empty(), "file only sends nothing to the printer");
    if (captured.size() < kRecordSize)
        Check(txt.empty(), "without a whole record the listing is empty");
    Check(fp.files.open_count() == 0, "both files are closed");

    mem_release(data_chunk);
    data_chunk = nullptr;
    mem_release(definitions);
    definitions = nullptr;
    Check(fp.memory.live == 0, "every buffer is released");
    return 0;
}
