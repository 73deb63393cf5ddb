#include "blocking_pool.hpp"

#include "tessary_rs/client/client.hpp"

#include "platform/os/thread.hpp"
#include "ks_base/panic.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <thread>

namespace tessary_rs::client {

namespace detail {
namespace {

// Jobs handed over and not finished yet.
std::atomic<std::size_t> g_unfinished{0};

boost::asio::thread_pool& pool() {
    // Never destroyed: jobs may still be running when static destruction begins.
    static boost::asio::thread_pool* pool = new boost::asio::thread_pool(2);
    return *pool;
}

}  // namespace

namespace {

// Jobs a frame handed over whose post is owed: posting to a pool whose threads sleep wakes one.
struct HeldJobs {
    std::mutex mutex;
    std::vector<std::function<void()>> jobs;
};

HeldJobs& held_jobs() {
    static auto* held = new HeldJobs;
    return *held;
}

void post_now(std::function<void()> job) {
    boost::asio::post(pool(), [job = std::move(job)] {
        // The pool's threads read what the socket's reader hands them while frames run: they wait
        // for a free core rather than take the frame's (see mark_background_thread).
        static thread_local const bool marked = platform::os::mark_background_thread().has_value();
        (void)marked;
        // A broken invariant in a job is reported by the panic hook; the job's one-shot sender
        // is dropped with it, and its receiver sees the channel closed.
        ks_base::catch_at_entry("tessary_rs blocking pool", job);
        g_unfinished.fetch_sub(1);
    });
}

void post_held() {
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(held_jobs().mutex);
        jobs.swap(held_jobs().jobs);
    }
    for (auto& job : jobs) post_now(std::move(job));
}

}  // namespace

void run_blocking(std::function<void()> job) {
    g_unfinished.fetch_add(1);
    bool first = false;
    {
        std::lock_guard lock(held_jobs().mutex);
        held_jobs().jobs.push_back(std::move(job));
        first = held_jobs().jobs.size() == 1;
    }
    // Jobs held already go out with the wake that is owed for them.
    if (first) platform::os::wake_worker(&held_jobs(), post_held);
}

}  // namespace detail

void wait_for_blocking_jobs() {
    while (detail::g_unfinished.load() != 0) {
        platform::os::make_owed_wakes();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void start_blocking_pool() {
    // A new thread takes its scheduling class from the thread that creates it. Started from a
    // background thread, the pool's threads are background threads before their first job, so
    // the wake-up of that job never preempts the frame that posted it.
    // The pool's threads take their name from the thread that creates them, too.
    auto starter = platform::os::BackgroundThread::start("ks-pool", [] { (void)detail::pool(); });
    if (starter) {
        starter->join();
    } else {
        (void)detail::pool();
    }
    // The connection attempt's thread is made by the launcher; its own thread is made here, as is
    // the waker's, which makes the wakes the frames owe.
    platform::os::start_thread_launcher();
    platform::os::start_frame_waker();
}

}  // namespace tessary_rs::client
