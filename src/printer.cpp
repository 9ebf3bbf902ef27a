// The parallel-port printer driver and its retry box.
#include "kembrilo.h"

#include <string>

namespace {

constexpr uint8_t kStatusMask = kPortStatusNotBusy | kPortStatusNoAck | kPortStatusPaperOut;
constexpr uint8_t kStatusReady = kPortStatusNotBusy | kPortStatusNoAck; // and paper present
constexpr uint8_t kStrobeIdle = kPortControlInit | kPortControlSelectIn;
constexpr uint8_t kStrobeActive = kStrobeIdle | kPortControlStrobe;
static_assert(kStatusMask == 0xE0 && kStatusReady == 0xC0);
static_assert(kStrobeIdle == 0x0C && kStrobeActive == 0x0D);
constexpr uint64_t kBusyMs = 3000; // give up once the clock moved on by this much

bool Ready(uint8_t status) {
    return (status & kStatusMask) == kStatusReady;
}

// True when the port globals name one of the three printer ports. A settings
// record without a valid printer choice leaves them at 0; such a printer is
// never ready and no port is touched for it.
bool PortConfigured() {
    for (const uint16_t base : kPrinterPortBases) {
        if (prn_outport == base && prn_status == base + kPortStatusOffset &&
            prn_strobe == base + kPortControlOffset)
            return true;
    }
    return false;
}

// A box edge: a corner, 20 horizontal lines, a corner.
std::string Line(char left, char right) {
    return left + Repeat(kBoxHorizontal, 20) + right;
}

} // namespace

// Sends one byte: 0 when the printer took it, 1 when it did not become ready
// within about three seconds (the byte was then not strobed).
int Print(int c) {
    if (!PortConfigured()) return 1;

    port_out(prn_outport, static_cast<uint8_t>(c & 0xFF));
    if (!Ready(port_in(prn_status))) {
        const uint64_t start = clock_monotonic_ms();
        for (;;) {
            if (Ready(port_in(prn_status))) break;
            const uint64_t finish = clock_monotonic_ms();
            if (finish - start >= kBusyMs) break;
        }
    }
    if (!Ready(port_in(prn_status))) return 1;
    port_out(prn_strobe, kStrobeActive);
    port_out(prn_strobe, kStrobeIdle);
    return 0;
}

// Asks whether to try the printer again: 1 try again, 0 give up.
int TryPrintAgain() {
    const int row = 10;
    const int col = 30;
    ScrPrintf(row, col, Line(kBoxTopLeft, kBoxTopRight).c_str(), attr_RDYL);
    ScrPrintf(row + 1, col, "\xB3 Printer Not Ready! \xB3", attr_RDYL);
    ScrPrintf(row + 2, col, "\xB3     Try Again?     \xB3", attr_RDYL);
    ScrPrintf(row + 3, col, "\xB3     (Y/n/esc)?     \xB3", attr_RDYL);
    ScrPrintf(row + 4, col, Line(kBoxBottomLeft, kBoxBottomRight).c_str(), attr_RDYL);
    for (int r = row + 1; r <= row + 4; ++r)
        ShadowCell(r, col + 22);
    for (int c = col + 1; c <= col + 22; ++c)
        ShadowCell(row + 5, c);

    console_beep();

    const int result = AskYesNo();
    ReplaceAskToPrintBox();
    return result;
}

// Paints the "Data is Ready!" box (without its shadow) and the cells of the
// print options screen that the retry box and its shadow covered.
void ReplaceAskToPrintBox() {
    ScrPrintf(9, 29, Line(kBoxTopLeft, kBoxTopRight).c_str(), attr_CYYL);
    ScrPrintf(10, 29, "\xB3   Data is Ready!   \xB3", attr_CYYL);
    ScrPrintf(10, 51, "\xC4", attr_BLW);
    ScrPrintf(11, 29, "\xB3       Print?       \xB3", attr_CYYL);
    ScrPrintf(11, 51, "  ", attr_BLLCY);
    ScrPrintf(12, 29, "\xB3     (Y/n/esc)?     \xB3", attr_CYYL);
    ScrPrintf(12, 51, "  ", attr_BLLCY);
    ScrPrintf(13, 29, Line(kBoxBottomLeft, kBoxBottomRight).c_str(), attr_CYYL);
    ScrPrintf(13, 51, "  ", attr_BLLCY);
    ScrPrintf(14, 29, std::string(25, ' ').c_str(), attr_BLLCY);
    ScrPrintf(15, 29, "           Return Address", attr_BLLCY);
}
