#include "platform/os/named_mutex.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/env.hpp"
#include "platform/os/files.hpp"

namespace platform::os {

using Clock = std::chrono::steady_clock;

// One per lock file and process, shared by every handle of this process that names it.
struct NamedMutex::State {
    std::string name;
    std::filesystem::path path;
    int fd = -1;

    std::mutex m;
    std::condition_variable cv;
    // The owning thread, or the thread that is trying to take the file lock.
    std::optional<std::thread::id> owner;
    bool file_locked = false;
    unsigned recursion = 0;

    ~State();
    // Gives the mutex up without clearing the owner marker, so the next acquirer, in this
    // process or another, learns that it was abandoned. Caller holds `m`.
    void abandon_locked();
};

namespace {

constexpr std::string_view kFilePrefix = "mutex-";
constexpr std::string_view kFileSuffix = ".lock";

SystemError error_from(int code, std::string_view what) {
    return SystemError{code, fmt::format("{}: {}", what, std::strerror(code))};
}

struct Registry {
    std::mutex m;
    std::map<std::filesystem::path, std::weak_ptr<NamedMutex::State>> states;
    std::optional<std::filesystem::path> folder_override;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// A lock file's write meets what any write of the platform's meets (a full disk, a test's fault).
ssize_t write_lock_file(int fd, const std::filesystem::path& path, std::string_view text, off_t at) {
    if (const int fault = write_fault_for(path); fault != 0) {
        errno = fault;
        return -1;
    }
    return ::pwrite(fd, text.data(), text.size(), at);
}

// Handles do not survive fork: the child's inherited descriptors share the parent's file lock,
// so the child forgets them and opens its own files.
void forget_states_in_child() {
    auto& r = registry();
    for (auto& [path, weak] : r.states) {
        if (auto s = weak.lock()) {
            if (s->fd >= 0) ::close(s->fd);  // the parent's lock stays: it keeps its own descriptor
            s->fd = -1;
            s->owner.reset();
            s->file_locked = false;
            s->recursion = 0;
        }
    }
    r.states.clear();
    r.m.unlock();
}

void install_fork_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork([] { registry().m.lock(); }, [] { registry().m.unlock(); },
                         forget_states_in_child);
    });
}

// The mutexes the current thread owns; whatever it still owns when it ends is abandoned.
struct OwnedByThread {
    std::thread::id self = std::this_thread::get_id();
    std::vector<std::weak_ptr<NamedMutex::State>> owned;

    void add(const std::shared_ptr<NamedMutex::State>& s) {
        std::erase_if(owned, [&](const auto& w) { return w.expired() || w.lock() == s; });
        owned.push_back(s);
    }

    ~OwnedByThread() {
        for (auto& w : owned) {
            if (auto s = w.lock()) {
                std::lock_guard lock(s->m);
                if (s->owner == self && s->file_locked) s->abandon_locked();
            }
        }
    }
};

thread_local OwnedByThread t_owned;

// The folder must be ours and closed to others: a lock file that someone else can replace would
// let them hold or fake our mutexes.
std::expected<void, SystemError> check_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(error_from(errno, fmt::format("cannot create {}", folder.string())));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return std::unexpected(error_from(errno, fmt::format("cannot inspect {}", folder.string())));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(error_from(ENOTDIR, fmt::format("{} is not a folder", folder.string())));
    if (st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(error_from(
            EACCES, fmt::format("{} belongs to another user or others may write to it", folder.string())));
    return {};
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    if (timeout == NamedMutex::kInfinite) return Clock::time_point::max();
    if (timeout.count() <= 0) return Clock::now();
    auto now = Clock::now();
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    return timeout >= room ? Clock::time_point::max() : now + timeout;
}

}  // namespace

NamedMutex::State::~State() {
    if (file_locked) abandon_locked();
    if (fd >= 0) ::close(fd);
}

void NamedMutex::State::abandon_locked() {
    ::flock(fd, LOCK_UN);
    file_locked = false;
    recursion = 0;
    owner.reset();
    cv.notify_all();
}

std::string_view to_string(WaitStatus status) {
    switch (status) {
        case WaitStatus::Acquired: return "acquired";
        case WaitStatus::Abandoned: return "abandoned";
        case WaitStatus::Timeout: return "timeout";
    }
    return "unknown";
}

std::string named_mutex_file_name(std::string_view name) {
    std::string out(kFilePrefix);
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == '-';
        if (plain) out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    out += kFileSuffix;
    return out;
}

std::filesystem::path named_mutex_folder() {
    {
        auto& r = registry();
        std::lock_guard lock(r.m);
        if (r.folder_override) return *r.folder_override;
    }
    if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/')
        return std::filesystem::path(*runtime) / "ks-named-mutex";
    return std::filesystem::path("/tmp") / fmt::format("ks-named-mutex-{}", ::getuid());
}

void set_named_mutex_folder(std::optional<std::filesystem::path> folder) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    r.folder_override = std::move(folder);
}

std::expected<NamedMutex, SystemError> NamedMutex::create(std::string_view name) {
    if (name.empty()) return std::unexpected(error_from(EINVAL, "a named mutex needs a name"));
    install_fork_handlers();
    auto folder = named_mutex_folder();
    if (auto ok = check_folder(folder); !ok) return std::unexpected(ok.error());
    auto path = folder / named_mutex_file_name(name);

    auto& r = registry();
    std::lock_guard lock(r.m);
    if (auto it = r.states.find(path); it != r.states.end()) {
        if (auto existing = it->second.lock()) return NamedMutex(std::move(existing));
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(error_from(errno, fmt::format("cannot open {}", path.string())));
    auto state = std::make_shared<State>();
    state->name = std::string(name);
    state->path = path;
    state->fd = fd;
    std::erase_if(r.states, [](const auto& entry) { return entry.second.expired(); });
    r.states[path] = state;
    return NamedMutex(std::move(state));
}

NamedMutex::NamedMutex(std::shared_ptr<State> state) : state_(std::move(state)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() = default;

const std::string& NamedMutex::name() const { return state_->name; }

std::expected<WaitStatus, SystemError> NamedMutex::wait(std::chrono::milliseconds timeout) {
    State& s = *state_;
    const auto me = std::this_thread::get_id();
    const auto deadline = deadline_after(timeout);

    std::unique_lock lock(s.m);
    if (s.fd < 0) return std::unexpected(error_from(EBADF, "the mutex handle is no longer valid"));
    if (s.owner == me && s.file_locked) {
        ++s.recursion;
        return WaitStatus::Acquired;
    }
    auto free_here = [&] { return !s.owner.has_value() || s.fd < 0; };
    if (deadline == Clock::time_point::max()) s.cv.wait(lock, free_here);
    else if (!s.cv.wait_until(lock, deadline, free_here)) return WaitStatus::Timeout;
    if (s.fd < 0) return std::unexpected(error_from(EBADF, "the mutex handle is no longer valid"));

    // This thread now stands first in this process; the file lock keeps other processes out. It
    // cannot wait on flock with a timeout, so it polls.
    s.owner = me;
    const int fd = s.fd;
    lock.unlock();

    auto give_up = [&]() {
        std::lock_guard relock(s.m);
        s.owner.reset();
        s.cv.notify_all();
    };
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        int code = errno;
        if (code == EINTR) continue;
        if (code != EWOULDBLOCK) {
            give_up();
            return std::unexpected(error_from(code, fmt::format("cannot lock {}", s.path.string())));
        }
        auto now = Clock::now();
        if (now >= deadline) {
            give_up();
            return WaitStatus::Timeout;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }

    // A marker left in the file means the last owner never released it. Each step names itself
    // when it fails: a full disk refuses the owner's mark, not the lock.
    auto fail = [&](int code, std::string_view step) -> std::expected<WaitStatus, SystemError> {
        ::flock(fd, LOCK_UN);
        give_up();
        return std::unexpected(error_from(code, fmt::format("cannot {} {}", step, s.path.string())));
    };
    char marker[64];
    const ssize_t n = ::pread(fd, marker, sizeof marker, 0);
    if (n < 0) return fail(errno, "read the owner's mark in");
    if (::ftruncate(fd, 0) != 0) return fail(errno, "clear the owner's mark in");
    const std::string mine = fmt::format("{}\n", ::getpid());
    if (const ssize_t written = write_lock_file(fd, s.path, mine, 0); written != static_cast<ssize_t>(mine.size())) {
        // A short write sets no error of its own.
        return fail(written < 0 ? errno : EIO, "write the owner's mark to");
    }

    lock.lock();
    s.file_locked = true;
    s.recursion = 1;
    lock.unlock();
    t_owned.add(state_);
    return n > 0 ? WaitStatus::Abandoned : WaitStatus::Acquired;
}

std::expected<void, SystemError> NamedMutex::release() {
    State& s = *state_;
    std::lock_guard lock(s.m);
    if (s.owner != std::this_thread::get_id() || !s.file_locked)
        return std::unexpected(SystemError{EPERM, "Attempt to release mutex not owned by caller."});
    if (--s.recursion > 0) return {};
    // Clearing the marker is what tells the next owner this was a clean release.
    int cleared = ::ftruncate(s.fd, 0);
    int code = errno;
    ::flock(s.fd, LOCK_UN);
    s.file_locked = false;
    s.owner.reset();
    s.cv.notify_all();
    if (cleared != 0) return std::unexpected(error_from(code, fmt::format("cannot clear {}", s.path.string())));
    return {};
}

}  // namespace platform::os
