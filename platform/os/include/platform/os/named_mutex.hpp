#pragma once
// A named mutex shared by every thread of every process of this user, with the platform's
// semantics: ownership belongs to a thread, the owner may wait again (it counts), only the owner
// may release, and a mutex whose owner went away while holding it (thread ended, process died,
// last handle closed) is handed to the next waiter as abandoned.
//
// It is a lock file (flock) in a private per-user folder; flock alone does not keep two threads of
// one process apart, so one in-process state per name sits in front of it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/error.hpp"

namespace platform::os {

enum class WaitStatus {
    Acquired,   // the caller owns the mutex
    Abandoned,  // the caller owns it; the previous owner went away while holding it
    Timeout,    // the wait ended without ownership
};

// "acquired", "abandoned", "timeout".
std::string_view to_string(WaitStatus status);

// The platform's numeric wait results, for texts that show them.
inline constexpr std::uint32_t kWaitObject0 = 0x0;
inline constexpr std::uint32_t kWaitAbandoned = 0x80;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr std::uint32_t wait_code(WaitStatus status) {
    switch (status) {
        case WaitStatus::Acquired: return kWaitObject0;
        case WaitStatus::Abandoned: return kWaitAbandoned;
        case WaitStatus::Timeout: return kWaitTimeout;
    }
    return kWaitFailed;
}

class NamedMutex {
public:
    static constexpr std::chrono::milliseconds kInfinite = std::chrono::milliseconds::max();

    // Creates the mutex, or opens it when it exists already; the caller does not own it yet.
    static std::expected<NamedMutex, SystemError> create(std::string_view name);

    NamedMutex(NamedMutex&&) noexcept;
    NamedMutex& operator=(NamedMutex&&) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    // Closing the last handle of this process while a thread owns the mutex abandons it.
    ~NamedMutex();

    const std::string& name() const;

    // Waits up to `timeout` (0 = try once, kInfinite = no limit) for ownership.
    std::expected<WaitStatus, SystemError> wait(std::chrono::milliseconds timeout);

    // Gives up one level of the calling thread's ownership. Fails when the caller is not the owner.
    std::expected<void, SystemError> release();

    struct State;

private:
    explicit NamedMutex(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The folder that holds the lock files: the one set below, else "ks-named-mutex" under
// $XDG_RUNTIME_DIR, else "/tmp/ks-named-mutex-<uid>". It must be a real folder of this user
// that nobody else can write to.
std::filesystem::path named_mutex_folder();

// Puts the lock files in `folder` from now on (nullopt restores the default), so that a test or a
// simulated session can keep its mutexes apart from other processes of the same user. Handles
// created before keep their file.
void set_named_mutex_folder(std::optional<std::filesystem::path> folder);

// The lock file's name for a mutex name: letters, digits, '.', '_' and '-' stand as they are,
// every other byte as %XX, between a fixed prefix and suffix, so that every name gives its own
// plain file inside the folder.
std::string named_mutex_file_name(std::string_view name);

}  // namespace platform::os
