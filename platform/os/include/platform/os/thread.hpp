#pragma once
// The client's own worker threads, as the scheduler is to treat them.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/error.hpp"

namespace platform::os {

// Marks the calling thread as background work: woken (by a message to send, by data arriving, by
// a job handed to it), it waits for a free core, or for the running thread's turn to end, rather
// than taking the core from the thread that runs the game's frame. It still gets its full share
// of the CPU over time. For the client's worker threads, never for a thread the host's frame runs
// on.
std::expected<void, SystemError> mark_background_thread();

// Whether the calling thread is marked so.
bool is_background_thread();

// The longest thread name the system keeps, in bytes; a longer one is cut to it.
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread, as a crash report, a debugger or `top -H` shows it. On Windows the
// name is the thread's description; here it is the kernel's name of the thread (`comm`).
void name_this_thread(std::string_view name);

// The calling thread's name as the system holds it (empty when it cannot be read).
std::string this_thread_name();

// A thread that is background work from its first instruction: started from a frame, it does not
// take the frame's core either. It carries `name` from its first instruction too (and a thread it
// starts inherits the name until it names itself). Joined by its destructor unless detached.
class BackgroundThread {
public:
    BackgroundThread() = default;
    static std::expected<BackgroundThread, SystemError> start(std::string_view name, std::function<void()> body);

    BackgroundThread(BackgroundThread&& other) noexcept;
    BackgroundThread& operator=(BackgroundThread&& other) noexcept;
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;
    ~BackgroundThread();

    bool joinable() const { return handle_.has_value(); }
    void join();
    void detach();

private:
    std::optional<pthread_t> handle_;
};

// Starts `body` on a detached background thread of its own, created by a launcher thread kept
// for the process: creating a thread maps its stack and clones the caller, which on some systems
// takes a good share of a frame, so a frame hands the body over instead. When no thread can be
// created, `failed` runs in its place (on the launcher's thread, or on the caller's when the
// launcher itself could not start).
void launch_detached(std::string_view name, std::function<void()> body,
                     std::function<void(const SystemError&)> failed);

// Starts the launcher's thread now, off the frame; later calls do nothing.
void start_thread_launcher();

// Waking a sleeping worker costs the waking thread a system call, and on a virtual machine an
// interrupt to another core: some 5-30 us each. A frame that hands work to several sleeping workers
// at once (an item's arrival: its print to render, its log line, the save state, the reconciler's
// store) would pay for each of them. So while a `FrameWakes` lives on a thread, the wakes it asks
// for are owed, and the frame's end hands them all to one waker thread with a single wake (none
// when it owes nothing, or while the waker is still awake); the waker makes them off the frame.
// That one wake still costs a frame 40-60 us on a busy guest, and the frame that asks is most
// often the one that did most (an item polled, granted and stored): a frame that has run
// `kDearFrame` by its end leaves its hand-over to the next frame's end, on any thread, which makes
// it however long that frame ran. That frame may never come (a hang, a loading screen, the
// process's end): the waker then makes the wakes `kLeftWakeLimit` after the dear frame's end, woken
// by a timer the frame sets, which costs it a system call but no wake-up; so the waker's sleep has
// a time limit only while such a hand-over waits. Off a frame every wake is made at once. The
// game's frames (the client's task and its overlay) hold one.
inline constexpr std::chrono::microseconds kDearFrame{100};
// About one frame of the game (60 a second): the next frame's end comes first when the game runs.
inline constexpr std::chrono::milliseconds kLeftWakeLimit{17};
// Work comes in runs (an item sync, a find's answer, a flood of prints): woken within this long of
// its last wakes, the waker stays awake until that long has passed without a hand-over, looking
// for one every `kWakerLook`. A frame that hands work over meanwhile pays no wake at all; its
// wakes wait a look at most, less than a frame. A lone hand-over (the idle game's few) leaves the
// waker asleep as before, and a run's end costs it a dozen timed wake-ups.
inline constexpr std::chrono::milliseconds kWakerLinger{50};
inline constexpr std::chrono::milliseconds kWakerLook{4};

class FrameWakes {
public:
    FrameWakes();
    ~FrameWakes();
    FrameWakes(const FrameWakes&) = delete;
    FrameWakes& operator=(const FrameWakes&) = delete;
};

// Starts the waker's thread now, off the frame; later calls do nothing.
void start_frame_waker();

// Test support: how long a frame may run before its end leaves the hand-over to the next frame.
void set_dear_frame(std::chrono::nanoseconds dear);
// Test support: how long after a dear frame's end the waker makes the wakes it left.
void set_left_wake_limit(std::chrono::nanoseconds limit);
// Test support: how long the waker stays awake after it made wakes, and whether it sleeps now.
void set_waker_linger(std::chrono::nanoseconds linger);
bool frame_waker_asleep();

// Wakes a sleeping worker through `wake`, at once or owed (see FrameWakes). `worker` tells the
// workers apart: one already owed a wake is not owed a second.
void wake_worker(const void* worker, std::function<void()> wake);

// Makes every owed wake now. Whoever waits for a worker's work calls this first, so that nothing
// waits for the waker.
void make_owed_wakes();

// A worker that goes away: its owed wake, if any, is dropped, and none is being made for it once
// this returns.
void forget_owed_wake(const void* worker);

// The wakes owed now, and the wakes the calling thread has made so far, of workers or of the
// waker (test support and figures).
std::size_t owed_wakes();
std::size_t wakes_made_here();

// A named background thread that runs the jobs handed to it one at a time, in the order handed.
// Between jobs it sleeps until one is handed over: nothing wakes it on a timer, so an idle client
// keeps no core awake. Handing a job to the sleeping thread costs the caller one wake-up (a system
// call; on a frame it may be owed, see FrameWakes); handing one while it is busy costs none. The destructor wakes the thread and joins it
// once the jobs already handed have run: never destroy one on a frame.
class JobThread {
public:
    using Job = std::function<void()>;
    // Runs one job on the thread (a guard around it, for instance); `job()` when not given.
    using Runner = std::function<void(Job&)>;

    // What the thread has done so far.
    struct Counts {
        std::uint64_t jobs = 0;        // jobs run
        std::uint64_t wakes = 0;       // wake-ups a hand-over or the stop asked for
        std::uint64_t idle_wakes = 0;  // times it woke with nothing to do and no stop asked
    };

    static std::expected<std::unique_ptr<JobThread>, SystemError> start(std::string_view name, Runner runner = {});
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    void submit(Job job);
    // Waits until every job handed so far has run.
    void drain();
    Counts counts() const;
    // Whether the thread sleeps, waiting for a job (test support).
    bool asleep() const;

private:
    explicit JobThread(Runner runner) : runner_(std::move(runner)) {}
    void run();

    Runner runner_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> pending_;
    bool running_ = false;
    bool sleeping_ = false;
    bool stopping_ = false;
    Counts counts_;
    BackgroundThread thread_;
};

}  // namespace platform::os
