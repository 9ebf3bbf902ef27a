// The program's globals as a fresh process holds them before start-up, for
// the tests and fuzz targets that run program code many times in one
// process. A new global of the program is reset here, and only here.
#pragma once

#include "kembrilo.h"

#include <string_view>

// Sets HomeDirectory to `home` (which ends in a separator), forgets every
// buffer without releasing it, and leaves colour video memory and the colour
// attributes in place. Returns false when `home` does not fit.
inline bool ResetProgramGlobals(std::string_view home) {
    const bool fits = BuildPath(HomeDirectory, home, "");
    DefFile[0] = CapturedPath[0] = TextOutputFile[0] = '\0';
    definitions = nullptr;
    failed_file[0] = '\0';
    data_chunk = output_chunk = nullptr;
    rec_to_check = rec_to_place = nullptr;
    menu_choice = 1;
    insert = 0;
    PerformPrintFlag = 0;
    prn_outport = prn_status = prn_strobe = 0;
    origvmode = origvpage = 0;
    scr_address = video_memory_colour();
    SetColourAttributes();
    return fits;
}
