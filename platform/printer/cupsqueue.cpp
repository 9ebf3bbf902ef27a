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
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <initializer_list>
#include <sstream>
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
    F(cupsLastErrorString)                                                                         \
    F(cupsParseOptions)                                                                            \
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
    F(ippGetCount)                                                                                 \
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

// Bytes of the job gathered before they go to the connection: libcups looks
// for an early answer of the server on every write, which is a system call
// too many for a byte at a time.
constexpr std::size_t kJobPieceBytes = 4096;
// A silent server is looked at every kSilenceStepMs: the wait for it ends
// once it has been silent for kCupsSilenceLimitMs in a row.
constexpr int kSilenceStepMs = 500;
constexpr int kSilencePatience = kCupsSilenceLimitMs / kSilenceStepMs - 1;
static_assert(kSilencePatience >= 1);
// printer-type bit of the server's default destination.
constexpr int kPrinterTypeDefault = 0x20000;
constexpr int kPrinterStateStopped = 5;

const char* NoPassword(const char*, http_t*, const char*, const char*, void*) {
    return nullptr;
}

// Called after each silence of kSilenceStepMs: 1 waits on, 0 ends the
// exchange. The connection is shut down as well: libcups would otherwise
// wait once more for each step of the exchange still to come. Each step of
// an exchange (a request, a chunk of the document, the answer) starts with
// the whole patience again.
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
    *patience = kSilencePatience;
    cups.cupsSetPasswordCB2(NoPassword, nullptr);
    cups.cupsSetServer(nullptr); // CUPS_SERVER and client.conf as they are now
    const char* server = cups.cupsServer();
    const int port = cups.ippPort(); // after cupsServer(), which may set it
    http_t* http = cups.httpConnect2(server, port, nullptr, AF_UNSPEC, cups.cupsEncryption(), 1,
                                     kCupsConnectTimeoutMs, nullptr);
    if (http != nullptr) cups.httpSetTimeout(http, kSilenceStepMs / 1000.0, StillPatient, patience);
    return http;
}

// Options of a destination that describe the queue rather than ask
// something of a job.
bool DescribesQueue(const char* name) {
    return std::strncmp(name, "printer-", 8) == 0 || std::strncmp(name, "marker-", 7) == 0 ||
           std::strcmp(name, "device-uri") == 0 || std::strcmp(name, "auth-info-required") == 0;
}

// Document formats of a queue that takes raw data only.
bool RawFormat(const char* format) {
    return std::strcmp(format, "application/octet-stream") == 0 ||
           std::strcmp(format, "application/vnd.cups-raw") == 0;
}

// What a raw queue is sent: data to pass on untouched, the one type that a
// device taking raw data only accepts besides application/octet-stream
// (which the scheduler would type, and filter, itself).
constexpr const char* kRawDocument = "application/vnd.cups-raw";

// The name of a make and model CUPS gives a queue without a driver.
constexpr const char* kRawModel = "Local Raw Printer";

// The names of the options that the lpoptions files (the system's, then the
// user's: ~/.cups/lpoptions) give the queue `queue`, on its "Dest" and
// "Default" lines without an instance. libcups merges them with the queue's
// own defaults and has no call for them alone; an envelope run needs to
// know whether the user chose a media.
std::vector<std::string> LpoptionsNames(const Libcups& cups, const std::string& queue) {
    std::vector<std::string> files;
    const char* root = std::getenv("CUPS_SERVERROOT");
    files.push_back(std::string(root != nullptr && *root != '\0' ? root : "/etc/cups") +
                    "/lpoptions");
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        files.push_back(std::string(home) + "/.cups/lpoptions");
    std::vector<std::string> names;
    for (const std::string& file : files) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string keyword, name;
            words >> keyword >> name;
            if ((::strcasecmp(keyword.c_str(), "Dest") != 0 &&
                 ::strcasecmp(keyword.c_str(), "Default") != 0) ||
                ::strcasecmp(name.c_str(), queue.c_str()) != 0)
                continue;
            std::string rest;
            std::getline(words, rest);
            cups_option_t* options = nullptr;
            const int count = cups.cupsParseOptions(rest.c_str(), 0, &options);
            for (int i = 0; i < count; ++i)
                names.emplace_back(options[i].name);
            cups.cupsFreeOptions(count, options);
        }
    }
    return names;
}

bool Named(const std::vector<std::string>& names, std::initializer_list<const char*> wanted) {
    for (const std::string& n : names) {
        for (const char* w : wanted) {
            if (::strcasecmp(n.c_str(), w) == 0) return true;
        }
    }
    return false;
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

QueueSnapshot QueryPrintQueues(const std::function<void(const QueueSnapshot&)>& queues_known) {
    QueueSnapshot snapshot;
    const Libcups* library = Cups();
    if (library == nullptr) return snapshot;
    const Libcups& cups = *library;
    int patience = 0;
    http_t* http = Connect(cups, &patience);
    if (http == nullptr) return snapshot;

    static const char* const kAttributes[] = {
        "printer-name", "printer-state",          "printer-is-accepting-jobs",
        "printer-type", "printer-make-and-model", "document-format-supported"};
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
    bool raw_model = false;
    bool raw_formats_only = false;
    auto close_entry = [&] {
        if (!queue.name.empty()) {
            queue.ready = accepting && state != kPrinterStateStopped;
            queue.raw = raw_model || raw_formats_only;
            if (is_default) server_default = queue.name;
            snapshot.queues.push_back(queue);
        }
        queue = {};
        accepting = true;
        state = 0;
        is_default = false;
        raw_model = false;
        raw_formats_only = false;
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
        else if (std::strcmp(name, "printer-make-and-model") == 0) {
            const char* model = cups.ippGetString(a, 0, nullptr);
            raw_model = model != nullptr && std::strcmp(model, kRawModel) == 0;
        } else if (std::strcmp(name, "document-format-supported") == 0) {
            raw_formats_only = true;
            for (int i = 0; i < cups.ippGetCount(a); ++i) {
                const char* format = cups.ippGetString(a, i, nullptr);
                if (format == nullptr || !RawFormat(format)) raw_formats_only = false;
            }
        }
    }
    cups.ippDelete(response);
    if (queues_known) {
        snapshot.default_known = false;
        queues_known(snapshot);
        snapshot.default_known = true;
    }

    // LPDEST, PRINTER and the lpoptions files first, then the server's
    // default (which the list above already named, should that request
    // fail). A user's default the server does not know is no default.
    patience = kSilencePatience;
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

void QueueWatcher::look() {
    std::lock_guard<std::mutex> lock(mutex_);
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
    fresh_ = false;
    if (busy_ || wanted_) return; // the look under way counts
    wanted_ = true;
    changed_.notify_all();
}

bool QueueWatcher::looking() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wanted_ || busy_ || fresh_;
}

std::optional<QueueSnapshot> QueueWatcher::answer(unsigned wait_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (no_thread_ && wanted_) {
        wanted_ = false;
        lock.unlock();
        return QueryPrintQueues();
    }
    if (wanted_ || busy_) changed_.wait(lock, [&] { return loaded_ || stopping_; });
    changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return fresh_; });
    if (!fresh_) return std::nullopt;
    fresh_ = false;
    return latest_;
}

void QueueWatcher::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return wanted_ || stopping_; });
        if (stopping_) return;
        wanted_ = false;
        busy_ = true;
        lock.unlock();
        Cups();
        lock.lock();
        loaded_ = true;
        changed_.notify_all();
        lock.unlock();
        // The queues as soon as they are known; then the whole answer.
        const auto publish = [&](const QueueSnapshot& snapshot) {
            std::lock_guard<std::mutex> relock(mutex_);
            latest_ = snapshot;
            fresh_ = true;
            changed_.notify_all();
        };
        QueueSnapshot snapshot = QueryPrintQueues(publish);
        publish(snapshot);
        lock.lock();
        busy_ = false;
    }
}

StreamedJob::~StreamedJob() {
    abandon();
}

int StreamedJob::socket() const {
    return http_ != nullptr ? Cups()->httpGetFd(http_) : -1;
}

bool StreamedJob::start(const JobRequest& job) {
    abandon();
    stopped_ = false;
    said_.clear();
    const Libcups* library = Cups();
    if (library == nullptr) {
        said_ = std::string("the print service's library ") + kLibcups + " cannot be loaded";
        return false;
    }
    const Libcups& cups = *library;
    http_ = Connect(cups, &patience_);
    if (http_ == nullptr) {
        said_ = std::string("the print server ") + cups.cupsServer() + " does not answer";
        return false;
    }

    // The destination with the user's options for it (lpoptions), as lp(1)
    // would send them.
    cups_dest_t* dest = cups.cupsGetNamedDest(http_, job.queue.c_str(), nullptr);
    if (dest == nullptr) {
        fail();
        return false;
    }
    const char* state = cups.cupsGetOption("printer-state", dest->num_options, dest->options);
    stopped_ = state != nullptr && std::atoi(state) == kPrinterStateStopped;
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
        fail("the queue's address cannot be read");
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
    // The paper the document is for, unless the user chose the paper: a
    // tool's document names its own; the program's envelopes on a queue that
    // makes pages are one #10 envelope a page, the address along its length.
    std::string media = job.media;
    bool landscape = false;
    if (job.document == JobDocument::PrinterStream) {
        const bool envelopes = !job.raw && job.kind == PrintRunKind::Envelopes;
        media = envelopes ? kMediaEnvelope10 : "";
        landscape = envelopes;
    }
    const std::vector<std::string> chosen = media.empty() && !job.actual_size
                                                ? std::vector<std::string>{}
                                                : LpoptionsNames(cups, job.queue);
    if (!media.empty() && !Named(chosen, {"media", "PageSize", "media-col"})) {
        num_options = cups.cupsAddOption("media", media.c_str(), num_options, &options);
        if (landscape && !Named(chosen, {"orientation-requested", "landscape"}))
            num_options = cups.cupsAddOption("orientation-requested", "4", num_options, &options);
    }
    if (job.actual_size && !Named(chosen, {"print-scaling", "fit-to-page", "scaling"}))
        num_options = cups.cupsAddOption("print-scaling", "none", num_options, &options);
    utf8_ = job.document == JobDocument::PrinterStream && !job.raw;
    const char* format = "text/plain;charset=utf-8";
    if (job.document == JobDocument::Pdf)
        format = "application/pdf";
    else if (job.document == JobDocument::PrinterStream && job.raw)
        format = kRawDocument;
    // Given as an option: cupsEncodeOptions2 adds a document-format of its
    // own (application/octet-stream) unless the options name one.
    num_options = cups.cupsAddOption("document-format", format, num_options, &options);

    ipp_t* request = cups.ippNewRequest(IPP_OP_PRINT_JOB);
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                      cups.cupsUser());
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                      job.title.c_str());
    cups.cupsEncodeOptions2(request, num_options, options, IPP_TAG_OPERATION);
    cups.cupsEncodeOptions2(request, num_options, options, IPP_TAG_JOB);
    cups.cupsFreeOptions(num_options, options);

    patience_ = kSilencePatience;
    const http_status_t status =
        cups.cupsSendRequest(http_, request, resource_.c_str(), CUPS_LENGTH_VARIABLE);
    cups.ippDelete(request);
    if (status != HTTP_STATUS_CONTINUE) {
        fail();
        return false;
    }
    pending_.clear();
    pending_.reserve(kJobPieceBytes + 3);
    return true;
}

void StreamedJob::fail(const char* why) {
    if (why != nullptr) {
        said_ = why;
    } else {
        const char* said = Cups()->cupsLastErrorString();
        said_ = said != nullptr && *said != '\0' ? said : "the print server gave no answer";
    }
    abandon();
}

bool StreamedJob::write(const char* bytes, std::size_t count) {
    if (http_ == nullptr) return false;
    if (utf8_) {
        for (std::size_t i = 0; i < count; ++i) {
            char encoded[3];
            pending_.append(
                encoded, static_cast<std::size_t>(Cp437ToUtf8(static_cast<uint8_t>(bytes[i]),
                                                              encoded, Cp437Controls::AsControls)));
        }
    } else {
        pending_.append(bytes, count);
    }
    return pending_.size() < kJobPieceBytes || flush();
}

bool StreamedJob::flush() {
    patience_ = kSilencePatience;
    if (!pending_.empty() && Cups()->cupsWriteRequestData(
                                 http_, pending_.data(), pending_.size()) != HTTP_STATUS_CONTINUE) {
        fail();
        return false;
    }
    pending_.clear();
    return true;
}

bool StreamedJob::finish() {
    if (http_ == nullptr || !flush()) return false;
    const Libcups& cups = *Cups(); // loaded: the job has a connection
    patience_ = kSilencePatience;
    ipp_t* response = cups.cupsGetResponse(http_, resource_.c_str());
    const bool taken =
        response != nullptr && cups.ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE;
    cups.ippDelete(response);
    if (!taken) {
        fail();
        return false;
    }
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
