#include "printerports.h"
#include "signals.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <utility>

namespace {

constexpr uint8_t kFloatingBus = 0xFF;

// The sockets of the open jobs, for the fatal-signal handlers: shutting one
// down tells the server at once that its request will not be completed, so
// the job is dropped even while the ending process still writes its core.
volatile sig_atomic_t job_sockets[3] = {-1, -1, -1};

void DropOpenJobs() {
    for (const volatile sig_atomic_t& fd : job_sockets) {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
}

} // namespace

PrinterPorts::PrinterPorts(PortIO* parallel, std::function<bool(uint16_t)> parallel_present,
                           std::function<uint64_t()> now_ms)
    : parallel_(parallel), parallel_present_(std::move(parallel_present)),
      now_ms_(std::move(now_ms)) {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        ports_[i].base = kPrinterPortBases[i];
        ports_[i].name = kPrinterPortNames[i];
    }
    [[maybe_unused]] static const bool dropped_on_signals = AddFatalSignalCleanup(DropOpenJobs);
}

PrinterPorts::~PrinterPorts() {
    // An unfinished job is dropped, never handed on half made.
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        job_sockets[i] = -1;
        ports_[i].job.abandon();
    }
}

PrinterPorts::Port* PrinterPorts::port_of(uint16_t port, unsigned* offset) {
    for (Port& p : ports_) {
        if (port >= p.base && port <= p.base + 2) {
            *offset = port - p.base;
            return &p;
        }
    }
    return nullptr;
}

void PrinterPorts::take(QueueSnapshot answer) {
    // A later look's queues come before its default: until that follows,
    // the default of the last look stands.
    if (!answer.default_known && answered_ && snapshot_.default_known) {
        answer.default_name = snapshot_.default_name;
        answer.default_known = true;
    }
    snapshot_ = std::move(answer);
    answered_ = true;
    if (snapshot_.default_known)
        next_query_ms_ =
            now_ms_() + (snapshot_.reachable ? kQueueRecheckMs : kUnreachableRecheckMs);
}

const QueueSnapshot* PrinterPorts::queues() {
    if (!answered_) {
        if (!watcher_.looking()) watcher_.look();
        if (std::optional<QueueSnapshot> answer = watcher_.answer(kQueueAnswerWaitMs))
            take(std::move(*answer));
        if (!answered_) return nullptr;
    } else if (watcher_.looking()) {
        if (std::optional<QueueSnapshot> answer = watcher_.answer(0)) take(std::move(*answer));
    } else if (now_ms_() >= next_query_ms_) {
        watcher_.look();
    }
    return &snapshot_;
}

bool PrinterPorts::await_first_answer(unsigned wait_ms) {
    const uint64_t until = now_ms_() + wait_ms;
    for (;;) {
        const QueueSnapshot* snapshot = queues();
        if (snapshot != nullptr && snapshot->default_known) return true;
        if (now_ms_() >= until) return false;
        if (snapshot != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PrinterPorts::Source PrinterPorts::route(Port& p, std::string* queue) {
    if (p.job.active() || p.job_lost) {
        *queue = p.job_queue;
        return Source::Queue;
    }
    const QueueSnapshot* snapshot = queues();
    if (snapshot == nullptr) return Source::Pending;
    if (const QueueSnapshot::Queue* named = snapshot->find(p.name)) {
        *queue = named->name;
        return Source::Queue;
    }
    if (parallel_present_(p.base)) return Source::Parallel;
    if (!snapshot->default_known) return Source::Pending;
    if (const QueueSnapshot::Queue* fallback = snapshot->find(snapshot->default_name)) {
        *queue = fallback->name;
        return Source::Queue;
    }
    return Source::None;
}

bool PrinterPorts::queue_ready(const Port& p, const std::string& queue) {
    if (!in_run_ || p.job_lost) return false;
    const QueueSnapshot* snapshot = queues();
    const QueueSnapshot::Queue* q = snapshot != nullptr ? snapshot->find(queue) : nullptr;
    return snapshot != nullptr && snapshot->reachable && q != nullptr && q->ready;
}

uint8_t PrinterPorts::status(Port& p, const std::string& queue) {
    if (!queue_ready(p, queue)) return kStatusBusy;
    if (p.offered && !p.job.active()) {
        // The first byte of the run is offered: the job opens now, so that a
        // queue that cannot take one reads busy before the byte is strobed.
        // After a refusal the next attempt waits as a new look would.
        if (now_ms_() < p.start_again_ms) return kStatusBusy;
        const QueueSnapshot::Queue* q = snapshot_.find(queue);
        if (!p.job.start({queue, title_, q != nullptr && q->raw, kind_})) {
            p.start_again_ms = now_ms_() + kQueueRecheckMs;
            return kStatusBusy;
        }
        p.job_queue = queue;
        job_sockets[&p - ports_.data()] = p.job.socket();
    }
    return kStatusReady;
}

std::string PrinterPorts::queue_of(uint16_t base) {
    unsigned offset = 0;
    Port* p = port_of(base, &offset);
    std::string queue;
    if (p != nullptr && route(*p, &queue) == Source::Queue) return queue;
    return {};
}

uint8_t PrinterPorts::in(uint16_t port) {
    unsigned offset = 0;
    Port* p = port_of(port, &offset);
    if (p == nullptr) return kFloatingBus;
    std::string queue;
    const Source source = route(*p, &queue);
    switch (source) {
    case Source::None: return kFloatingBus;
    case Source::Parallel: return parallel_->in(port);
    case Source::Queue:
    case Source::Pending: break;
    }
    if (offset == 0) return p->data;
    if (offset == 2) return p->control;
    if (source == Source::Pending) return kStatusBusy;
    return status(*p, queue);
}

void PrinterPorts::out(uint16_t port, uint8_t value) {
    unsigned offset = 0;
    Port* p = port_of(port, &offset);
    if (p == nullptr) return;
    // The data lines hold their byte whatever serves the port now: a byte
    // written while the queues could not be asked is the one the strobe
    // prints once a queue serves the port.
    if (offset == 0) {
        p->data = value;
        if (in_run_) p->offered = true;
    }
    std::string queue;
    switch (route(*p, &queue)) {
    case Source::None: return;
    case Source::Parallel: parallel_->out(port, value); return;
    case Source::Queue: break;
    case Source::Pending:
        if (offset == 2) p->control = value; // no job yet: nothing to print
        return;
    }
    if (offset == 2) {
        const bool strobe =
            (value & kPortControlStrobe) != 0 && (p->control & kPortControlStrobe) == 0;
        p->control = value;
        // The printer latches the data lines when STROBE goes active.
        if (strobe && p->job.active()) {
            const char byte = static_cast<char>(p->data);
            if (!p->job.write(&byte, 1)) {
                job_sockets[p - ports_.data()] = -1;
                p->job_lost = true;
            }
        }
    }
}

void PrinterPorts::begin_print_run(const char* title, PrintRunKind kind) {
    end_print_run();
    in_run_ = true;
    title_ = title != nullptr ? title : "";
    kind_ = kind;
    // The run starts with a fresh look at the queues, asked for at once.
    answered_ = false;
    watcher_.look();
}

bool PrinterPorts::end_print_run() {
    bool taken = true;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        Port& p = ports_[i];
        if (p.job.active()) {
            job_sockets[i] = -1;
            if (!p.job.finish()) taken = false;
        }
        if (p.job_lost) taken = false;
        p.offered = false;
        p.job_lost = false;
        p.start_again_ms = 0;
        p.job_queue.clear();
    }
    in_run_ = false;
    return taken;
}
