// The console on the controlling terminal (ncursesw).
#include "backend.h"

namespace {

// A console without state: drawing and beeping do nothing, each key read returns 0x011B at once,
// and callers share one instance.
class TerminalConsole final : public Console {
  public:
    int open_display() override { return 1; }
    void present(const uint8_t*, const CursorState&) override {}
    uint16_t read_key() override { return 0x011B; }
    void close_display() override {}
    void beep() override {}
};

} // namespace

Console* host_console() {
    static TerminalConsole console;
    return &console;
}
