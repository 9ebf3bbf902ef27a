// The print jobs of the command-line tools: one StreamedJob, its document as
// the tool made it.
#include "cupsqueue.h"
#include "pc.h"

#include <cerrno>

namespace {

// Gives the tools a print job behind an integer handle: opening fills a request and starts the one
// static job, and the handle is the constant 1. Writing and finishing need that job active, or
// they fail with EBADF. When the job itself reports failure, its message is copied to a second
// static string, errno becomes EIO and the result is -1.
constexpr int kToolJob = 1;

StreamedJob& ToolJob() {
    static StreamedJob job;
    return job;
}

// What print_job_said gives: kept after the job is gone.
std::string& Said() {
    static std::string said;
    return said;
}

bool Known(int job) {
    if (job == kToolJob && ToolJob().active()) return true;
    errno = EBADF;
    return false;
}

} // namespace

int print_job_open(const PrintJobDetails& details) {
    JobRequest request;
    request.queue = details.queue != nullptr ? details.queue : "";
    request.title = details.title != nullptr ? details.title : "";
    request.document =
        details.document == PrintDocument::Pdf ? JobDocument::Pdf : JobDocument::Utf8Text;
    request.media = details.media != nullptr ? details.media : "";
    request.actual_size = details.actual_size;
    if (!ToolJob().start(request)) {
        Said() = ToolJob().said();
        errno = EIO;
        return -1;
    }
    return kToolJob;
}

int print_job_write(int job, const void* buf, std::size_t count) {
    if (!Known(job)) return -1;
    if (ToolJob().write(static_cast<const char*>(buf), count)) return 0;
    Said() = ToolJob().said();
    errno = EIO;
    return -1;
}

int print_job_finish(int job, bool* queue_stopped) {
    if (!Known(job)) return -1;
    // Read before finish(), so the caller has the answer even when finishing fails.
    if (queue_stopped != nullptr) *queue_stopped = ToolJob().queue_stopped();
    if (ToolJob().finish()) return 0;
    Said() = ToolJob().said();
    errno = EIO;
    return -1;
}

void print_job_abandon(int job) {
    if (job == kToolJob) ToolJob().abandon();
}

const char* print_job_said() {
    // The pointer holds until the next failure replaces the text; a success does not clear it.
    return Said().c_str();
}
