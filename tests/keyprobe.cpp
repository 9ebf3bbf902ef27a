// A probe for the end-to-end tests of the terminal console: opens the real
// display, shows "ready", and writes the BIOS code of every key it reads to
// standard output, one "%04X" line each, until it reads 'q'. Exit code 0, or
// 10 when the display is refused. Ctrl-B shows a block cursor at row 2,
// column 5, Ctrl-U an underline cursor there, Ctrl-X hides the cursor, Ctrl-G
// sounds the bell. A key read that leaves the program's locale other than
// the C locale prints "LOCALE" instead of the code.
#include "backend.h"
#include "pc.h"

#include <clocale>
#include <cstdio>
#include <locale.h>
#include <cstring>

int main() {
    platform_use_host();
    int mode = 0;
    int page = 0;
    bios_get_video_mode(&mode, &page);
    if (mode != kVideoModeBw80 && mode != kVideoModeColour80 && mode != kVideoModeMono80) return 10;
    uint8_t* screen = mode == kVideoModeMono80 ? video_memory_mono() : video_memory_colour();
    const char* text = "ready";
    for (std::size_t i = 0; i < std::strlen(text); ++i) {
        screen[i * 2] = static_cast<uint8_t>(text[i]);
        screen[i * 2 + 1] = 0x07;
    }
    for (;;) {
        const uint16_t key = bios_read_key();
        const bool c_locale = uselocale(static_cast<locale_t>(0)) == LC_GLOBAL_LOCALE &&
                              std::strcmp(std::setlocale(LC_CTYPE, nullptr), "C") == 0;
        if (c_locale)
            std::printf("%04X\n", key);
        else
            std::printf("LOCALE\n");
        std::fflush(stdout);
        if (key == 0x1071) break;
        if (key == 0x3002) { // Ctrl-B
            bios_set_cursor_shape(4, 7);
            bios_set_cursor_pos(0, 2, 5);
        } else if (key == 0x1615) { // Ctrl-U
            bios_set_cursor_shape(6, 7);
            bios_set_cursor_pos(0, 2, 5);
        } else if (key == 0x2207) { // Ctrl-G
            console_beep();
        } else if (key == 0x2D18) { // Ctrl-X
            bios_set_cursor_shape(0x26, 7);
        }
    }
    video_shutdown();
    return 0;
}
