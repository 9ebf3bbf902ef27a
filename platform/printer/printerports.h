// The PC printer ports of this machine: each one served by a print queue of
// CUPS or by a parallel-port device, in this order of preference:
//   1. the queue named like the port ("Prn1", "Prn2", "Prn3", in any case),
//      the sysop's explicit choice;
//   2. the ppdev device at the port's base address;
//   3. the user's or the server's default queue;
//   4. nothing: the registers read as an absent port's (0xFF).
//
// A port served by a queue is a virtual printer. A data write sets the data
// lines, a strobe takes the byte they carry into the run's print job. The
// status register reads ready while the queue accepts jobs and is not
// stopped, busy while it is stopped, refuses jobs, the service cannot be
// reached, or the job of the run was lost. The service is asked at the start
// of a run and then at most once every kQueueRecheckMs (kUnreachableRecheckMs
// after it did not answer), never once per byte; a look that has no answer
// within kQueueAnswerWaitMs counts as no answer.
//
// One print run is one job: opened when the first byte of the run is offered
// (the status read that follows its data write) and handed to the queue at
// the end of the run, with the bytes exactly as they were strobed. The queue
// serving a port is kept for the rest of the run once its job is open. Bytes
// outside a print run are not taken: the port reads busy.
#pragma once

#include "cupsqueue.h"
#include "hostports.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

class PrinterPorts final : public PortIO {
  public:
    static constexpr uint64_t kQueueRecheckMs = 1000;
    static constexpr uint64_t kUnreachableRecheckMs = 3000;
    // How long a look at the queues may hold the screen.
    static constexpr unsigned kQueueAnswerWaitMs = 500;
    // The status byte of a ready printer (not busy, no acknowledge, paper,
    // selected, no error) and of a busy one.
    static constexpr uint8_t kStatusReady = 0xFF & ~kPortStatusPaperOut;
    static constexpr uint8_t kStatusBusy = kStatusReady & ~kPortStatusNotBusy;
    static_assert(kStatusReady == 0xDF && kStatusBusy == 0x5F);

    // `parallel` serves the ports no queue takes by name; `now_ms` is a
    // monotonic clock.
    PrinterPorts(PortIO* parallel, std::function<bool(uint16_t base)> parallel_present,
                 std::function<uint64_t()> now_ms);
    ~PrinterPorts() override;
    PrinterPorts(const PrinterPorts&) = delete;
    PrinterPorts& operator=(const PrinterPorts&) = delete;

    uint8_t in(uint16_t port) override;
    void out(uint16_t port, uint8_t value) override;
    void begin_print_run(const char* title) override;
    // Hands every open job to its queue.
    void end_print_run() override;

    // The queue serving the port at `base` now; empty when none does.
    std::string queue_of(uint16_t base);

  private:
    enum class Source { None, Parallel, Queue };
    struct Port {
        uint16_t base = 0;
        const char* name = "";
        uint8_t data = 0;
        uint8_t control = kPortControlInit | kPortControlSelectIn;
        bool offered = false; // a byte was written since the run began
        bool job_lost = false;
        uint64_t start_again_ms = 0; // no new job before this, after a refusal
        std::string job_queue;       // the queue of the open job
        StreamedJob job;
    };

    Port* port_of(uint16_t port, unsigned* offset);
    const QueueSnapshot& queues();
    Source route(Port& p, std::string* queue);
    bool queue_ready(const Port& p, const std::string& queue);
    uint8_t status(Port& p, const std::string& queue);

    PortIO* parallel_;
    std::function<bool(uint16_t)> parallel_present_;
    std::function<uint64_t()> now_ms_;
    std::array<Port, 3> ports_;
    QueueWatcher watcher_;
    QueueSnapshot snapshot_;
    bool snapshot_taken_ = false;
    uint64_t next_query_ms_ = 0;
    bool in_run_ = false;
    std::string title_;
};
