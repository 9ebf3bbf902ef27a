// The print service through libcups. Each exchange opens its own connection
// with httpConnect2 (a bounded connect, where libcups' own reconnects wait up
// to 30 s) and a silence limit set with httpSetTimeout, whose callback ends
// the wait instead of letting it run on.
//
// libcups is loaded when the print service is first asked for, not with the
// program: it brings some thirty shared libraries (TLS, Kerberos, D-Bus,
// Avahi) that cost several megabytes and milliseconds at every start, and
// most runs never print. Its header gives the types of the functions, each
// looked up by name once. Without the library, or without one of them, the
// service counts as unreachable.
#include "cupsqueue.h"

#include <cups/cups.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <mutex>
#include <strings.h>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>

namespace {

// The functions of libcups this file calls.
#define LIBCUPS_FUNCTIONS(F)                                                                       \
    F(cupsAddOption)                                                                               \
    F(cupsDoRequest)                                                                               \
    F(cupsEncodeOptions2)                                                                          \
    F(cupsEncryption)                                                                              \
    F(cupsFreeDests)                                                                               \
    F(cupsFreeOptions)                                                                             \
    F(cupsGetNamedDest)                                                                            \
    F(cupsGetOption)                                                                               \
    F(cupsGetResponse)                                                                             \
    F(cupsLastError)                                                                               \
    F(cupsSendRequest)                                                                             \
    F(cupsServer)                                                                                  \
    F(cupsSetPasswordCB2)                                                                          \
    F(cupsSetServer)                                                                               \
    F(cupsUser)                                                                                    \
    F(cupsWriteRequestData)                                                                        \
    F(httpAssembleURIf)                                                                            \
    F(httpClose)                                                                                   \
    F(httpConnect2)                                                                                \
    F(httpGetFd)                                                                                   \
    F(httpSeparateURI)                                                                             \
    F(httpSetTimeout)                                                                              \
    F(ippAddString)                                                                                \
    F(ippAddStrings)                                                                               \
    F(ippDelete)                                                                                   \
    F(ippFirstAttribute)                                                                           \
    F(ippGetBoolean)                                                                               \
    F(ippGetGroupTag)                                                                              \
    F(ippGetInteger)                                                                               \
    F(ippGetName)                                                                                  \
    F(ippGetStatusCode)                                                                            \
    F(ippGetString)                                                                                \
    F(ippGetValueTag)                                                                              \
    F(ippNewRequest)                                                                               \
    F(ippNextAttribute)                                                                            \
    F(ippPort)

struct Libcups {
#define LIBCUPS_POINTER(name) decltype(&::name) name = nullptr;
    LIBCUPS_FUNCTIONS(LIBCUPS_POINTER)
#undef LIBCUPS_POINTER
};

constexpr const char* kLibcups = "libcups.so.2";

template <typename Function> bool Find(void* library, const char* name, Function* slot) {
    *slot = reinterpret_cast<Function>(::dlsym(library, name));
    return *slot != nullptr;
}

// Fills `functions` from the library `soname`; false, and `functions` as it
// was, when the library or one of its functions is missing.
bool Load(const char* soname, Libcups* functions) {
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    Libcups found;
    bool complete = true;
#define LIBCUPS_FIND(name) complete = Find(library, #name, &found.name) && complete;
    LIBCUPS_FUNCTIONS(LIBCUPS_FIND)
#undef LIBCUPS_FIND
    if (!complete) {
        ::dlclose(library);
        return false;
    }
    *functions = found;
    return true;
}

struct Loader {
    std::mutex mutex;
    const char* soname = kLibcups;
    bool tried = false;
    bool loaded = false;
    Libcups functions;
};
Loader loader;

// libcups, loaded by the first call, from whichever thread makes it (the
// look-up thread or the one that drives the screen); null when it cannot be
// had. Code that holds a connection finds it loaded: only it makes them.
const Libcups* Cups() {
    std::lock_guard<std::mutex> lock(loader.mutex);
    if (!loader.tried) {
        loader.loaded = Load(loader.soname, &loader.functions);
        loader.tried = true;
    }
    return loader.loaded ? &loader.functions : nullptr;
}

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
    ::shutdown(Cups()->httpGetFd(http), SHUT_RDWR);
    return 0;
}

http_t* Connect(const Libcups& cups, int* patience) {
    cups.cupsSetPasswordCB2(NoPassword, nullptr);
    cups.cupsSetServer(nullptr); // CUPS_SERVER and client.conf as they are now
    const char* server = cups.cupsServer();
    const int port = cups.ippPort(); // after cupsServer(), which may set it
    http_t* http = cups.httpConnect2(server, port, nullptr, AF_UNSPEC, cups.cupsEncryption(), 1,
                                     kCupsConnectTimeoutMs, nullptr);
    if (http != nullptr)
        cups.httpSetTimeout(http, kCupsAnswerTimeoutMs / 1000.0, StillPatient, patience);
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

void SetPrintServiceLibrary(const char* soname) {
    std::lock_guard<std::mutex> lock(loader.mutex);
    loader.soname = soname != nullptr ? soname : kLibcups;
    loader.tried = false;
}

QueueSnapshot QueryPrintQueues() {
    QueueSnapshot snapshot;
    const Libcups* library = Cups();
    if (library == nullptr) return snapshot;
    const Libcups& cups = *library;
    int patience = 0;
    http_t* http = Connect(cups, &patience);
    if (http == nullptr) return snapshot;

    static const char* const kAttributes[] = {"printer-name", "printer-state",
                                              "printer-is-accepting-jobs", "printer-type"};
    ipp_t* request = cups.ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                      cups.cupsUser());
    cups.ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                       static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    ipp_t* response = cups.cupsDoRequest(http, request, "/"); // frees the request
    if (response == nullptr) {
        cups.httpClose(http);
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
    for (ipp_attribute_t* a = cups.ippFirstAttribute(response);;
         a = cups.ippNextAttribute(response)) {
        const char* name = a != nullptr ? cups.ippGetName(a) : nullptr;
        if (a == nullptr || name == nullptr || cups.ippGetGroupTag(a) != IPP_TAG_PRINTER) {
            close_entry();
            if (a == nullptr) break;
            continue;
        }
        if (std::strcmp(name, "printer-name") == 0 && cups.ippGetValueTag(a) == IPP_TAG_NAME)
            queue.name = cups.ippGetString(a, 0, nullptr);
        else if (std::strcmp(name, "printer-state") == 0)
            state = cups.ippGetInteger(a, 0);
        else if (std::strcmp(name, "printer-is-accepting-jobs") == 0)
            accepting = cups.ippGetBoolean(a, 0) != 0;
        else if (std::strcmp(name, "printer-type") == 0)
            is_default = (cups.ippGetInteger(a, 0) & kPrinterTypeDefault) != 0;
    }
    cups.ippDelete(response);

    // LPDEST, PRINTER and the lpoptions files first, then the server's
    // default (which the list above already named, should that request
    // fail). A user's default the server does not know is no default.
    if (cups_dest_t* dest = cups.cupsGetNamedDest(http, nullptr, nullptr)) {
        snapshot.default_name = dest->name;
        cups.cupsFreeDests(1, dest);
    } else if (cups.cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
        snapshot.default_name = server_default;
    }
    cups.httpClose(http);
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
    return http_ != nullptr ? Cups()->httpGetFd(http_) : -1;
}

bool StreamedJob::start(const std::string& queue, const std::string& title) {
    abandon();
    const Libcups* library = Cups();
    if (library == nullptr) return false;
    const Libcups& cups = *library;
    patience_ = 0;
    http_ = Connect(cups, &patience_);
    if (http_ == nullptr) return false;

    // The destination with the user's options for it (lpoptions), as lp(1)
    // would send them.
    cups_dest_t* dest = cups.cupsGetNamedDest(http_, queue.c_str(), nullptr);
    if (dest == nullptr) {
        abandon();
        return false;
    }
    const char* supported =
        cups.cupsGetOption("printer-uri-supported", dest->num_options, dest->options);
    char uri[1024];
    if (supported != nullptr)
        std::snprintf(uri, sizeof uri, "%s", supported);
    else
        cups.httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                              cups.ippPort(), "/printers/%s", dest->name);
    char scheme[32], user[256], host[256], resource[1024];
    int port = 0;
    if (cups.httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, user, sizeof user,
                             host, sizeof host, &port, resource,
                             sizeof resource) < HTTP_URI_STATUS_OK) {
        cups.cupsFreeDests(1, dest);
        abandon();
        return false;
    }
    resource_ = resource;

    int num_options = 0;
    cups_option_t* options = nullptr;
    for (int i = 0; i < dest->num_options; ++i) {
        if (!DescribesQueue(dest->options[i].name))
            num_options = cups.cupsAddOption(dest->options[i].name, dest->options[i].value,
                                             num_options, &options);
    }
    cups.cupsFreeDests(1, dest);

    ipp_t* request = cups.ippNewRequest(IPP_OP_PRINT_JOB);
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                      cups.cupsUser());
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                      "text/plain");
    cups.cupsEncodeOptions2(request, num_options, options, IPP_TAG_OPERATION);
    cups.cupsEncodeOptions2(request, num_options, options, IPP_TAG_JOB);
    cups.cupsFreeOptions(num_options, options);

    const http_status_t status =
        cups.cupsSendRequest(http_, request, resource_.c_str(), CUPS_LENGTH_VARIABLE);
    cups.ippDelete(request);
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
    if (!pending_.empty() && Cups()->cupsWriteRequestData(
                                 http_, pending_.data(), pending_.size()) != HTTP_STATUS_CONTINUE) {
        abandon();
        return false;
    }
    pending_.clear();
    return true;
}

bool StreamedJob::finish() {
    if (http_ == nullptr || !flush()) return false;
    const Libcups& cups = *Cups(); // loaded: the job has a connection
    patience_ = kFinishPatience;
    ipp_t* response = cups.cupsGetResponse(http_, resource_.c_str());
    const bool taken =
        response != nullptr && cups.ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE;
    cups.ippDelete(response);
    cups.httpClose(http_);
    http_ = nullptr;
    return taken;
}

void StreamedJob::abandon() {
    if (http_ == nullptr) return;
    // Closing the connection without the document's last chunk: the server
    // throws the incomplete request away.
    Cups()->httpClose(http_);
    http_ = nullptr;
    pending_.clear();
}
