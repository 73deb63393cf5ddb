#include "platform/os/thread.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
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

namespace {

void* run_body(void* arg) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    // Where the class could not be given at the start (see below), the thread takes it itself.
    if (!is_background_thread()) (void)mark_background_thread();
    (*body)();
    return nullptr;
}

}  // namespace

std::expected<BackgroundThread, SystemError> BackgroundThread::start(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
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

}  // namespace platform::os
