#pragma once
// The client's own worker threads, as the scheduler is to treat them.

#include <pthread.h>

#include <expected>
#include <functional>
#include <optional>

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

// A thread that is background work from its first instruction: started from a frame, it does not
// take the frame's core either. Joined by its destructor unless detached.
class BackgroundThread {
public:
    BackgroundThread() = default;
    static std::expected<BackgroundThread, SystemError> start(std::function<void()> body);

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
void launch_detached(std::function<void()> body, std::function<void(const SystemError&)> failed);

// Starts the launcher's thread now, off the frame; later calls do nothing.
void start_thread_launcher();

}  // namespace platform::os
