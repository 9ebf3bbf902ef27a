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
// reached, or the job of the run was lost.
//
// The service is asked when a run begins. Until it has answered, every port
// reads busy (bytes written are held on the data lines, nothing is lost),
// each status read waiting up to kQueueAnswerWaitMs for the answer once
// libcups is loaded: a server that is slow to answer is a busy printer, and
// the driver's busy time-out decides when to ask the user. A port with a
// queue of its name or a device goes by the list of queues as soon as it
// has come; one that only the default queue would serve waits for the
// default as well. During the run the queues are
// looked at again at most once every kQueueRecheckMs (kUnreachableRecheckMs
// after the service could not be reached), in the background: the port
// goes by the last answer until the next one has come.
//
// One print run is one job: opened when the first byte of the run is offered
// (the status read that follows its data write) and handed to the queue at
// the end of the run, with the bytes exactly as they were strobed (a queue
// with a driver gets them as UTF-8, see StreamedJob). The queue serving a
// port is kept for the rest of the run once its job is open. Bytes outside a
// print run are not taken: the port reads busy.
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
    // How long one status read waits for the run's first answer.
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
    void begin_print_run(const char* title, PrintRunKind kind) override;
    // Hands every open job to its queue; false when a queue did not take
    // one (it refused it, or the job was lost during the run).
    bool end_print_run() override;

    // The queue serving the port at `base` now; empty when none does.
    std::string queue_of(uint16_t base);
    // Waits at most `wait_ms` for the run's first look at the queues to
    // answer in full; true once it has. From then on the ports go by what
    // the service said.
    bool await_first_answer(unsigned wait_ms);

  private:
    // Pending: the service has not answered yet.
    enum class Source { None, Parallel, Queue, Pending };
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
    // The last answer of the service; null until this run's first.
    const QueueSnapshot* queues();
    void take(QueueSnapshot answer);
    Source route(Port& p, std::string* queue);
    bool queue_ready(const Port& p, const std::string& queue);
    uint8_t status(Port& p, const std::string& queue);

    PortIO* parallel_;
    std::function<bool(uint16_t)> parallel_present_;
    std::function<uint64_t()> now_ms_;
    std::array<Port, 3> ports_;
    QueueWatcher watcher_;
    QueueSnapshot snapshot_;
    bool answered_ = false; // this run's first look has answered
    uint64_t next_query_ms_ = 0;
    bool in_run_ = false;
    std::string title_;
    PrintRunKind kind_ = PrintRunKind::Listing;
};
