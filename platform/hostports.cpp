// Parallel-port registers on Linux.
#include "backend.h"

namespace {

// No port is reachable: the status register reads as a floating bus.
class HostPorts final : public PortIO {
  public:
    uint8_t in(uint16_t) override { return 0xFF; }
    void out(uint16_t, uint8_t) override {}
};

} // namespace

PortIO* host_ports() {
    static HostPorts ports;
    return &ports;
}
