#include "platform/os/thread.hpp"

#include "platform/os/fault.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::os {

// SCHED_BATCH is the normal time-sharing class with one difference: a thread of it that wakes up
// never preempts the thread running on the core it lands on; it runs when that thread's slice
// ends, when it sleeps, or on another core. Without it a worker woken by the frame (a send wakes
// the socket's reader) took the frame's core at once, and so could the peer that worker wrote to,
// and the frame waited for both.
std::expected<void, SystemError> mark_background_thread() {
    sched_param param{};
    param.sched_priority = 0;
    if (const int rc = ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param); rc != 0) {
        return std::unexpected(SystemError{rc, std::strerror(rc)});
    }
    return {};
}

bool is_background_thread() {
    int policy = 0;
    sched_param param{};
    return ::pthread_getschedparam(::pthread_self(), &policy, &param) == 0 && policy == SCHED_BATCH;
}

void name_this_thread(std::string_view name) {
    char cut[kThreadNameMax + 1] = {};
    name.copy(cut, std::min(name.size(), kThreadNameMax));
    (void)::pthread_setname_np(::pthread_self(), cut);
}

std::string this_thread_name() {
    char name[kThreadNameMax + 1] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

namespace {

struct Body {
    std::string name;
    std::function<void()> run;
};

void* run_body(void* arg) {
    const std::unique_ptr<Body> body(static_cast<Body*>(arg));
    name_this_thread(body->name);
    ensure_alternate_signal_stack();
    // Where the class could not be given at the start (see below), the thread takes it itself.
    if (!is_background_thread()) (void)mark_background_thread();
    body->run();
    return nullptr;
}

}  // namespace

std::expected<BackgroundThread, SystemError> BackgroundThread::start(std::string_view name, std::function<void()> body) {
    auto owned = std::make_unique<Body>(Body{std::string(name), std::move(body)});
    pthread_attr_t attr;
    if (const int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(SystemError{rc, std::strerror(rc)});
    sched_param param{};
    param.sched_priority = 0;
    const bool explicit_class = ::pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
                                ::pthread_attr_setschedpolicy(&attr, SCHED_BATCH) == 0 &&
                                ::pthread_attr_setschedparam(&attr, &param) == 0;
    pthread_t handle{};
    int rc = ::pthread_create(&handle, explicit_class ? &attr : nullptr, run_body, owned.get());
    // A system that refuses the class at creation still starts the thread, which then marks itself.
    if (rc == EPERM && explicit_class) rc = ::pthread_create(&handle, nullptr, run_body, owned.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(SystemError{rc, std::strerror(rc)});
    owned.release();  // the thread's now
    BackgroundThread thread;
    thread.handle_ = handle;
    return thread;
}

BackgroundThread::BackgroundThread(BackgroundThread&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}

BackgroundThread& BackgroundThread::operator=(BackgroundThread&& other) noexcept {
    if (this != &other) {
        if (handle_) join();
        handle_ = std::exchange(other.handle_, std::nullopt);
    }
    return *this;
}

BackgroundThread::~BackgroundThread() {
    if (handle_) join();
}

void BackgroundThread::join() {
    if (!handle_) return;
    ::pthread_join(*handle_, nullptr);
    handle_.reset();
}

void BackgroundThread::detach() {
    if (!handle_) return;
    ::pthread_detach(*handle_);
    handle_.reset();
}

namespace {

struct Launch {
    std::string name;
    std::function<void()> body;
    std::function<void(const SystemError&)> failed;
};

// Starts `body` on a detached thread of its own named `name`; false when none could be started.
bool start_detached(std::string_view name, std::function<void()> body) {
    auto started = BackgroundThread::start(name, std::move(body));
    if (!started) return false;
    started->detach();
    return true;
}

void start_or_fail(Launch launch) {
    auto started = BackgroundThread::start(launch.name, std::move(launch.body));
    if (started) {
        started->detach();
    } else if (launch.failed) {
        launch.failed(started.error());
    }
}

// Never destroyed: a launch may be asked for while static destruction runs.
class Launcher {
public:
    static Launcher& instance() {
        static auto* launcher = new Launcher;
        return *launcher;
    }

    void launch(Launch launch) {
        if (!running_) {
            start_or_fail(std::move(launch));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(launch));
        }
        wake_.notify_one();
    }

private:
    Launcher() { running_ = start_detached("ks-launcher", [this] { run(); }); }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Launch next = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            start_or_fail(std::move(next));
            lock.lock();
        }
    }

    bool running_ = false;  // set once, before any launch can read it
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Launch> queue_;
};

}  // namespace

void launch_detached(std::string_view name, std::function<void()> body,
                     std::function<void(const SystemError&)> failed) {
    Launcher::instance().launch(Launch{std::string(name), std::move(body), std::move(failed)});
}

void start_thread_launcher() { (void)Launcher::instance(); }

namespace {

struct OwedWake {
    const void* worker;
    std::function<void()> wake;
};

struct OwedWakes {
    std::mutex mutex;
    std::deque<OwedWake> owed;
    // Held while wakes are made, so that a worker going away never has its wake made after it.
    std::mutex making;
};

OwedWakes& owed_wake_list() {
    // Never destroyed: a worker may hand over work while static destruction runs.
    static auto* list = new OwedWakes;
    return *list;
}

thread_local int t_frame_depth = 0;
thread_local bool t_frame_owes = false;
thread_local std::size_t t_wakes_made = 0;
thread_local std::chrono::steady_clock::time_point t_frame_began;
// A dear frame left its hand-over to the next frame's end, on whichever thread that frame runs:
// the task's frames go on while the overlay's stop, and the other way round.
std::atomic<bool> g_hand_over_left{false};

std::atomic<std::chrono::steady_clock::rep> g_linger{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kWakerLinger).count()};

std::atomic<std::chrono::steady_clock::rep> g_dear_frame{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDearFrame).count()};

std::atomic<std::chrono::steady_clock::rep> g_left_wake_limit{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLeftWakeLimit).count()};

// The oldest owed wake, taken off the list (none when nothing is owed).
std::function<void()> take_oldest_owed() {
    auto& list = owed_wake_list();
    std::lock_guard lock(list.mutex);
    if (list.owed.empty()) return {};
    auto wake = std::move(list.owed.front().wake);
    list.owed.pop_front();
    return wake;
}

// Makes the wakes the frames owe, off the frames: the end of a frame that owes any wakes it once
// (a busy waker looks again before it sleeps). A dear frame's end wakes nobody: an awake waker
// takes its hand-over at its next look, and a sleeping one is woken by a timer the frame sets,
// `kLeftWakeLimit` on, unless another frame's end comes first. So the waker's sleep is bounded
// only while a wake is owed, and an idle game's waker sleeps on with no timer. Never destroyed,
// like the launcher.
class Waker {
public:
    static Waker& instance() {
        static auto* waker = new Waker;
        return *waker;
    }

    // False when there is no waker's thread: the caller makes the wakes itself.
    bool signal() {
        if (!running_) return false;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            signalled_ = true;
            wake = std::exchange(sleeping_, false);
        }
        if (wake) {
            ++t_wakes_made;
            poke();
        }
        return true;
    }

    // A dear frame's hand-over, made with no wake-up: setting the timer is a system call that
    // wakes nobody now. False when there is no waker's thread.
    bool leave() {
        if (!running_) return false;
        {
            std::lock_guard lock(mutex_);
            if (!sleeping_) {
                signalled_ = true;
                return true;
            }
        }
        if (!timer_set_.exchange(true, std::memory_order_acq_rel)) {
            const auto limit = std::chrono::steady_clock::duration(g_left_wake_limit.load(std::memory_order_relaxed));
            set_timer(std::max<std::chrono::steady_clock::duration>(limit, std::chrono::nanoseconds(1)));
        }
        return true;
    }

    // Test support: a changed linger is looked at by a waker that lingers now.
    void nudge() {
        std::lock_guard lock(mutex_);
        wake_.notify_one();
    }

    bool asleep() {
        std::lock_guard lock(mutex_);
        return sleeping_ && !signalled_;
    }

private:
    Waker() {
        poke_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        // Without either, the frames make their wakes themselves.
        if (poke_fd_ < 0 || timer_fd_ < 0) return;
        running_ = start_detached("ks-wakes", [this] { run(); });
    }

    void poke() {
        const std::uint64_t one = 1;
        while (::write(poke_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // A zero time disarms the timer.
    void set_timer(std::chrono::steady_clock::duration after) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        (void)::timerfd_settime(timer_fd_, 0, &when, nullptr);
    }

    // Sleeps until poked or until the timer runs out; true when it ran out.
    bool sleep() {
        pollfd fds[2] = {{poke_fd_, POLLIN, 0}, {timer_fd_, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        std::uint64_t count = 0;
        if ((fds[0].revents & POLLIN) != 0) (void)::read(poke_fd_, &count, sizeof count);
        if ((fds[1].revents & POLLIN) == 0) return false;
        return ::read(timer_fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!signalled_) {
                sleeping_ = true;
                lock.unlock();
                const bool ran_out = sleep();
                lock.lock();
                if (ran_out) {
                    // A dear frame's hand-over that no frame's end made: the waker makes it.
                    timer_set_.store(false, std::memory_order_release);
                    sleeping_ = false;
                    signalled_ = true;
                }
            }
            sleeping_ = false;
            // A frame's end came before the timer a dear frame set: it is not needed any more.
            if (timer_set_.exchange(false, std::memory_order_acq_rel)) set_timer({});
            // A wake within a linger of the last is a run's: the waker then lingers. Awake, it
            // needs no wake: a frame that hands work over meanwhile sets the flag and makes no
            // system call, and the waker finds it at its next look.
            const auto linger = std::chrono::steady_clock::duration(g_linger.load(std::memory_order_relaxed));
            const bool lingers = std::chrono::steady_clock::now() - last_made_ < linger;
            while (signalled_) {
                signalled_ = false;
                lock.unlock();
                make_owed_wakes();
                lock.lock();
                last_made_ = std::chrono::steady_clock::now();
                while (lingers && !signalled_) {
                    const auto now = std::chrono::steady_clock::now();
                    const auto end = last_made_ + std::chrono::steady_clock::duration(g_linger.load(std::memory_order_relaxed));
                    if (now >= end) break;
                    wake_.wait_until(lock, std::min(end, now + kWakerLook));
                }
            }
        }
    }

    bool running_ = false;  // set once, before any frame can read it
    int poke_fd_ = -1;
    int timer_fd_ = -1;
    std::atomic<bool> timer_set_{false};
    std::mutex mutex_;
    std::condition_variable wake_;  // the linger's looks
    bool signalled_ = false;
    bool sleeping_ = false;
    std::chrono::steady_clock::time_point last_made_{};  // when the waker last made wakes
};

}  // namespace

void start_frame_waker() { (void)Waker::instance(); }

FrameWakes::FrameWakes() {
    if (t_frame_depth++ == 0) t_frame_began = std::chrono::steady_clock::now();
}

FrameWakes::~FrameWakes() {
    if (--t_frame_depth != 0) return;
    const bool left = g_hand_over_left.load(std::memory_order_acquire);
    if (!t_frame_owes && !left) return;
    if (!left) {
        const auto dear = std::chrono::steady_clock::duration(g_dear_frame.load(std::memory_order_relaxed));
        if (std::chrono::steady_clock::now() - t_frame_began >= dear) {
            t_frame_owes = false;
            g_hand_over_left.store(true, std::memory_order_release);
            // The next frame may never come (a hang, a loading screen, the process's end): the
            // waker is told without a wake-up, and makes the wakes if that frame is late.
            if (owed_wakes() != 0 && !Waker::instance().leave()) make_owed_wakes();
            return;
        }
    }
    t_frame_owes = false;
    g_hand_over_left.store(false, std::memory_order_relaxed);
    // A waiter may have made them meanwhile: the waker is not woken for nothing.
    if (owed_wakes() == 0) return;
    if (!Waker::instance().signal()) make_owed_wakes();
}

void set_waker_linger(std::chrono::nanoseconds linger) {
    g_linger.store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(linger).count(),
                   std::memory_order_relaxed);
    Waker::instance().nudge();
}

bool frame_waker_asleep() { return Waker::instance().asleep(); }

void set_left_wake_limit(std::chrono::nanoseconds limit) {
    g_left_wake_limit.store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit).count(),
                            std::memory_order_relaxed);
}

void set_dear_frame(std::chrono::nanoseconds dear) {
    g_dear_frame.store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(dear).count(),
                       std::memory_order_relaxed);
}

void wake_worker(const void* worker, std::function<void()> wake) {
    if (t_frame_depth == 0) {
        ++t_wakes_made;
        wake();
        return;
    }
    auto& list = owed_wake_list();
    std::lock_guard lock(list.mutex);
    for (const auto& o : list.owed) {
        // Owed already, by this frame or by one whose end will hand it to the waker.
        if (o.worker == worker) return;
    }
    list.owed.push_back(OwedWake{worker, std::move(wake)});
    t_frame_owes = true;
}

void make_owed_wakes() {
    std::lock_guard making(owed_wake_list().making);
    while (auto wake = take_oldest_owed()) {
        ++t_wakes_made;
        wake();
    }
}

void forget_owed_wake(const void* worker) {
    auto& list = owed_wake_list();
    std::lock_guard making(list.making);
    std::lock_guard lock(list.mutex);
    std::erase_if(list.owed, [&](const OwedWake& o) { return o.worker == worker; });
}

std::size_t owed_wakes() {
    auto& list = owed_wake_list();
    std::lock_guard lock(list.mutex);
    return list.owed.size();
}

std::size_t wakes_made_here() { return t_wakes_made; }

std::expected<std::unique_ptr<JobThread>, SystemError> JobThread::start(std::string_view name, Runner runner) {
    std::unique_ptr<JobThread> jobs(new JobThread(std::move(runner)));
    auto started = BackgroundThread::start(name, [raw = jobs.get()] { raw->run(); });
    if (!started) return std::unexpected(started.error());
    jobs->thread_ = std::move(*started);
    return jobs;
}

JobThread::~JobThread() {
    forget_owed_wake(this);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (std::exchange(sleeping_, false)) ++counts_.wakes;
    }
    wake_.notify_one();
    thread_.join();
}

void JobThread::submit(Job job) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(job));
        // Only a sleeping thread is woken: a busy one looks at the queue before it sleeps again.
        wake = std::exchange(sleeping_, false);
        if (wake) ++counts_.wakes;
    }
    if (wake) wake_worker(this, [this] { wake_.notify_one(); });
}

void JobThread::drain() {
    make_owed_wakes();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return pending_.empty() && !running_; });
}

bool JobThread::asleep() const {
    std::lock_guard lock(mutex_);
    return sleeping_;
}

JobThread::Counts JobThread::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void JobThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (pending_.empty() && !stopping_) {
            sleeping_ = true;
            wake_.wait(lock);
            // Whoever woke the thread cleared the flag; one still set is a wake-up nobody asked for.
            if (sleeping_) {
                ++counts_.idle_wakes;
                sleeping_ = false;
            }
        }
        if (pending_.empty()) return;  // stopping, every job handed has run
        Job job = std::move(pending_.front());
        pending_.pop_front();
        running_ = true;
        lock.unlock();
        if (runner_) {
            runner_(job);
        } else {
            job();
        }
        job = nullptr;
        lock.lock();
        running_ = false;
        ++counts_.jobs;
        if (pending_.empty()) idle_.notify_all();
    }
}

}  // namespace platform::os
