// The search on any input: the first 1141 bytes are the settings record (its
// directory is replaced), the rest is ALLUSERS.DAT. The byte after the
// settings also sets how fast the file grows while it is read.
#include "fuzz_platform.h"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static FuzzPlatform fp;
    fp = FuzzPlatform();
    fp.Install();

    DEFS d;
    std::memset(&d, 0, sizeof d);
    if (size > 0) std::memcpy(&d, data, std::min(size, kDefsSize));
    std::memset(d.AllusersDatPath, 0, sizeof d.AllusersDatPath);
    std::memcpy(d.AllusersDatPath, "/D/", 3);
    definitions = &d;

    const Bytes users(size > kDefsSize ? data + kDefsSize : data + size, data + size);
    fp.files.files["/D/ALLUSERS.DAT"] = users;
    if (!users.empty() && (users[0] & 1)) {
        fp.files.growing_path = "/D/ALLUSERS.DAT";
        fp.files.growth = 1 + users[0] * 23u;
    }
    fp.files.files["/H/CAPTURED.DAT"] = Bytes(5, 0x55); // from an earlier run

    data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
    output_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
    fp.console.keys = {KB_SPACE};
    const int status = PerformSearch();
    Check(status == kStatusOk, "the search of a readable file ends with status 0");
    Check(fp.console.keys.empty(), "the search reads its one key");

    // CAPTURED.DAT: whole records of ALLUSERS.DAT, unchanged, in file order.
    const std::size_t whole = users.size() / kRecordSize;
    const auto it = fp.files.files.find("/H/CAPTURED.DAT");
    Check((it != fp.files.files.end()) == (whole > 0),
          "CAPTURED.DAT exists exactly when the user file held a whole record");
    if (it != fp.files.files.end()) {
        const Bytes& captured = it->second;
        Check(captured.size() % kRecordSize == 0, "CAPTURED.DAT holds whole records");
        std::size_t next = 0;
        for (std::size_t k = 0; k < captured.size() / kRecordSize; ++k) {
            const uint8_t* rec = captured.data() + k * kRecordSize;
            while (next < whole &&
                   std::memcmp(users.data() + next * kRecordSize, rec, kRecordSize) != 0)
                ++next;
            Check(next < whole, "every captured record is a user record, in file order");
            ++next;
        }
    }
    Check(fp.files.open_count() == 0, "both files are closed");

    mem_release(data_chunk);
    mem_release(output_chunk);
    data_chunk = output_chunk = nullptr;
    definitions = nullptr;
    Check(fp.memory.live == 0, "every buffer is released");
    return 0;
}
