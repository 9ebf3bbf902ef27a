// The print service through libcups. Each exchange opens its own connection
// with httpConnect2 (a bounded connect, where libcups' own reconnects wait up
// to 30 s) and a silence limit set with httpSetTimeout, whose callback ends
// the wait instead of letting it run on.
#include "cupsqueue.h"

#include <cups/cups.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>

namespace {

// Bytes gathered before they go to the connection: libcups looks for an
// early answer of the server on every write, which is a system call too many
// for a byte at a time.
constexpr std::size_t kChunkBytes = 4096;
// Silences of kCupsAnswerTimeoutMs the server may take to confirm a finished
// job, beyond the first.
constexpr int kFinishPatience = 3;
// printer-type bit of the server's default destination.
constexpr int kPrinterTypeDefault = 0x20000;
constexpr int kPrinterStateStopped = 5;

const char* NoPassword(const char*, http_t*, const char*, const char*, void*) {
    return nullptr;
}

// Called after each silence: 1 waits on, 0 ends the exchange. The
// connection is shut down as well: libcups would otherwise wait once more
// for each step of the exchange still to come.
int StillPatient(http_t* http, void* data) {
    int* patience = static_cast<int*>(data);
    if (*patience > 0) {
        --*patience;
        return 1;
    }
    ::shutdown(httpGetFd(http), SHUT_RDWR);
    return 0;
}

http_t* Connect(int* patience) {
    cupsSetPasswordCB2(NoPassword, nullptr);
    cupsSetServer(nullptr); // CUPS_SERVER and client.conf as they are now
    const char* server = cupsServer();
    const int port = ippPort(); // after cupsServer(), which may set it
    http_t* http = httpConnect2(server, port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                kCupsConnectTimeoutMs, nullptr);
    if (http != nullptr)
        httpSetTimeout(http, kCupsAnswerTimeoutMs / 1000.0, StillPatient, patience);
    return http;
}

// Options of a destination that describe the queue rather than ask
// something of a job.
bool DescribesQueue(const char* name) {
    return std::strncmp(name, "printer-", 8) == 0 || std::strncmp(name, "marker-", 7) == 0 ||
           std::strcmp(name, "device-uri") == 0 || std::strcmp(name, "auth-info-required") == 0;
}

} // namespace

const QueueSnapshot::Queue* QueueSnapshot::find(std::string_view name) const {
    for (const Queue& q : queues) {
        if (q.name.size() == name.size() &&
            ::strncasecmp(q.name.data(), name.data(), name.size()) == 0)
            return &q;
    }
    return nullptr;
}

QueueSnapshot QueryPrintQueues() {
    QueueSnapshot snapshot;
    int patience = 0;
    http_t* http = Connect(&patience);
    if (http == nullptr) return snapshot;

    static const char* const kAttributes[] = {"printer-name", "printer-state",
                                              "printer-is-accepting-jobs", "printer-type"};
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    ipp_t* response = cupsDoRequest(http, request, "/"); // frees the request
    if (response == nullptr) {
        httpClose(http);
        return snapshot;
    }
    snapshot.reachable = true; // a server without queues answers not-found

    std::string server_default;
    QueueSnapshot::Queue queue;
    bool accepting = true;
    int state = 0;
    bool is_default = false;
    auto close_entry = [&] {
        if (!queue.name.empty()) {
            queue.ready = accepting && state != kPrinterStateStopped;
            if (is_default) server_default = queue.name;
            snapshot.queues.push_back(queue);
        }
        queue = {};
        accepting = true;
        state = 0;
        is_default = false;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response);; a = ippNextAttribute(response)) {
        const char* name = a != nullptr ? ippGetName(a) : nullptr;
        if (a == nullptr || name == nullptr || ippGetGroupTag(a) != IPP_TAG_PRINTER) {
            close_entry();
            if (a == nullptr) break;
            continue;
        }
        if (std::strcmp(name, "printer-name") == 0 && ippGetValueTag(a) == IPP_TAG_NAME)
            queue.name = ippGetString(a, 0, nullptr);
        else if (std::strcmp(name, "printer-state") == 0)
            state = ippGetInteger(a, 0);
        else if (std::strcmp(name, "printer-is-accepting-jobs") == 0)
            accepting = ippGetBoolean(a, 0) != 0;
        else if (std::strcmp(name, "printer-type") == 0)
            is_default = (ippGetInteger(a, 0) & kPrinterTypeDefault) != 0;
    }
    ippDelete(response);

    // LPDEST, PRINTER and the lpoptions files first, then the server's
    // default (which the list above already named, should that request
    // fail). A user's default the server does not know is no default.
    if (cups_dest_t* dest = cupsGetNamedDest(http, nullptr, nullptr)) {
        snapshot.default_name = dest->name;
        cupsFreeDests(1, dest);
    } else if (cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
        snapshot.default_name = server_default;
    }
    httpClose(http);
    return snapshot;
}

QueueWatcher::~QueueWatcher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

QueueSnapshot QueueWatcher::ask(unsigned wait_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!worker_.joinable() && !no_thread_) {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            no_thread_ = true;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (no_thread_) {
        lock.unlock();
        return QueryPrintQueues();
    }
    const uint64_t before = answers_;
    if (!looking_) {
        wanted_ = true;
        changed_.notify_all();
    }
    if (changed_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                          [&] { return answers_ > before; }))
        return latest_;
    return {};
}

void QueueWatcher::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return wanted_ || stopping_; });
        if (stopping_) return;
        wanted_ = false;
        looking_ = true;
        lock.unlock();
        QueueSnapshot snapshot = QueryPrintQueues();
        lock.lock();
        latest_ = std::move(snapshot);
        ++answers_;
        looking_ = false;
        changed_.notify_all();
    }
}

StreamedJob::~StreamedJob() {
    abandon();
}

int StreamedJob::socket() const {
    return http_ != nullptr ? httpGetFd(http_) : -1;
}

bool StreamedJob::start(const std::string& queue, const std::string& title) {
    abandon();
    patience_ = 0;
    http_ = Connect(&patience_);
    if (http_ == nullptr) return false;

    // The destination with the user's options for it (lpoptions), as lp(1)
    // would send them.
    cups_dest_t* dest = cupsGetNamedDest(http_, queue.c_str(), nullptr);
    if (dest == nullptr) {
        abandon();
        return false;
    }
    const char* supported =
        cupsGetOption("printer-uri-supported", dest->num_options, dest->options);
    char uri[1024];
    if (supported != nullptr)
        std::snprintf(uri, sizeof uri, "%s", supported);
    else
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                         ippPort(), "/printers/%s", dest->name);
    char scheme[32], user[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, user, sizeof user, host,
                        sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
        cupsFreeDests(1, dest);
        abandon();
        return false;
    }
    resource_ = resource;

    int num_options = 0;
    cups_option_t* options = nullptr;
    for (int i = 0; i < dest->num_options; ++i) {
        if (!DescribesQueue(dest->options[i].name))
            num_options =
                cupsAddOption(dest->options[i].name, dest->options[i].value, num_options, &options);
    }
    cupsFreeDests(1, dest);

    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "text/plain");
    cupsEncodeOptions2(request, num_options, options, IPP_TAG_OPERATION);
    cupsEncodeOptions2(request, num_options, options, IPP_TAG_JOB);
    cupsFreeOptions(num_options, options);

    const http_status_t status =
        cupsSendRequest(http_, request, resource_.c_str(), CUPS_LENGTH_VARIABLE);
    ippDelete(request);
    if (status != HTTP_STATUS_CONTINUE) {
        abandon();
        return false;
    }
    pending_.clear();
    pending_.reserve(kChunkBytes);
    return true;
}

bool StreamedJob::write(const char* bytes, std::size_t count) {
    if (http_ == nullptr) return false;
    pending_.append(bytes, count);
    return pending_.size() < kChunkBytes || flush();
}

bool StreamedJob::flush() {
    if (!pending_.empty() &&
        cupsWriteRequestData(http_, pending_.data(), pending_.size()) != HTTP_STATUS_CONTINUE) {
        abandon();
        return false;
    }
    pending_.clear();
    return true;
}

bool StreamedJob::finish() {
    if (http_ == nullptr || !flush()) return false;
    patience_ = kFinishPatience;
    ipp_t* response = cupsGetResponse(http_, resource_.c_str());
    const bool taken =
        response != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE;
    ippDelete(response);
    httpClose(http_);
    http_ = nullptr;
    return taken;
}

void StreamedJob::abandon() {
    if (http_ == nullptr) return;
    // Closing the connection without the document's last chunk: the server
    // throws the incomplete request away.
    httpClose(http_);
    http_ = nullptr;
    pending_.clear();
}
