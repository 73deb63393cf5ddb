#include "kestrune_tessary/core/file_jobs.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/os/thread.hpp"
#include "shared/panic.hpp"

namespace kestrune_tessary::core {

namespace {

class FileJobs {
public:
    static FileJobs& instance() {
        // Never destroyed: a job may still be running when static destruction begins.
        static FileJobs* jobs = new FileJobs();
        return *jobs;
    }

    void drain() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return pending_.empty() && !running_; });
    }

    void submit(std::function<void()> job) {
        // The worker looks at the queue by itself: waking a sleeping thread would cost the frame
        // that hands the job over a system call, tens of microseconds on a virtualised host.
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(job));
    }

private:
    FileJobs() {
        auto thread = platform::os::BackgroundThread::start([this] { run(); });
        if (!thread) throw std::system_error(thread.error().code, std::generic_category(), "file jobs");
        thread->detach();
    }

    // After a job the worker looks at the queue every kPollEvery for kLingerFor, then every
    // kIdlePoll. Jobs come in runs: the connection's hands a few over within a second or two (the
    // save file read ahead of the slot data's application, the update check at its end).
    static constexpr std::chrono::milliseconds kPollEvery{1};
    static constexpr std::chrono::milliseconds kLingerFor{2000};
    static constexpr std::chrono::milliseconds kIdlePoll{25};

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                const auto has_work = [&] { return !pending_.empty(); };
                const auto linger_until = std::chrono::steady_clock::now() + kLingerFor;
                while (!has_work()) {
                    wake_.wait_for(lock, std::chrono::steady_clock::now() < linger_until ? kPollEvery : kIdlePoll);
                }
                job = std::move(pending_.front());
                pending_.pop_front();
                running_ = true;
            }
            shared::catch_at_entry("kestrune_tessary file jobs", job);
            job = nullptr;
            {
                std::lock_guard lock(mutex_);
                running_ = false;
            }
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // only timed waits: nothing on a frame wakes the thread
    std::condition_variable idle_;
    bool running_ = false;
    std::deque<std::function<void()>> pending_;
};

}  // namespace

void start_file_jobs() { (void)FileJobs::instance(); }

void run_file_job(std::function<void()> job) { FileJobs::instance().submit(std::move(job)); }

void drain_file_jobs() { FileJobs::instance().drain(); }

}  // namespace kestrune_tessary::core
