// The PC services of a benchmark run without a terminal: the machine's files,
// clock and heap, the given console, and no printer port.
#pragma once

#include "backend.h"
#include "kembrilo.h"

class NoPorts final : public PortIO {
  public:
    uint8_t in(uint16_t) override { return 0xFF; }
    void out(uint16_t, uint8_t) override {}
};

// Installs the adapters and leaves the screen state start-up would leave.
inline void UseHeadlessPlatform(Console* console) {
    static NoPorts ports;
    Platform p;
    p.console = console;
    p.files = host_files();
    p.ports = &ports;
    p.clock = host_clock();
    p.memory = host_memory();
    platform_use(p);
    bios_get_video_mode(&origvmode, &origvpage);
    scr_address = video_memory_colour();
    SetColourAttributes();
}
