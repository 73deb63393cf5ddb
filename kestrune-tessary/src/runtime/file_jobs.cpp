/*
 * Runs file jobs on one shared thread, started by whichever function here is called first.
 */
#include "kestrune_tessary/runtime/file_jobs.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include "platform/os/thread.hpp"
#include "ks_base/panic.hpp"

namespace kestrune_tessary::runtime {

namespace {

platform::os::JobThread& file_jobs() {
    // Never destroyed: a job may still be running when static destruction begins.
    static platform::os::JobThread* jobs = [] {
        auto started = platform::os::JobThread::start(
            "ks-file-jobs", [](std::function<void()>& job) { ks_base::catch_at_entry("kestrune_tessary file jobs", job); });
        // Throwing leaves the static uninitialised, so the next call tries to start the thread
        // again.
        if (!started) throw std::system_error(started.error().code, std::generic_category(), "file jobs");
        return started->release();
    }();
    return *jobs;
}

}  // namespace

// Calling this early makes a failed start throw here instead of at the first job.
void start_file_jobs() { (void)file_jobs(); }

void run_file_job(std::function<void()> job) { file_jobs().submit(std::move(job)); }

void drain_file_jobs() { file_jobs().drain(); }

platform::os::JobThread::Counts file_job_counts() { return file_jobs().counts(); }

}  // namespace kestrune_tessary::runtime
