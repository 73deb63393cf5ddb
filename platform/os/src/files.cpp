/*
 * Writes and copies whole files so that a reported error does not leave a half-written file under
 * the final name. An atomic write goes through TemporaryFile: create opens a uniquely named file
 * beside the target, write fills it, close optionally syncs it, and put_in_place renames it over
 * the target; a temporary not put in place is unlinked by the destructor. Copies create the
 * destination directly and unlink it on error. Leftovers of ended processes are recognised by the
 * pid in their names. An installable fault, shared through globals, can make TemporaryFile::write
 * fail on demand.
 */
#include "platform/os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace platform::os {

namespace {

// Sole owner of a descriptor: with two owners the same number would be closed twice, and the
// second close could hit a file opened since. A negative value means it owns nothing.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor does not repeat a close that the caller makes itself.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

// Returns the number of bytes copied. O_EXCL makes an existing destination an error, and that
// return comes before fail can run, so the file already there is not unlinked.
std::expected<std::uint64_t, SystemError> copy_file_keeping_time(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(SystemError{EISDIR, "the source is not a regular file"});

    // Readable by its owner alone until it has the source's permissions: a save only its owner may
    // read must not be readable by others through its copy, not even for a moment.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return std::unexpected(last_error());
    // The argument is built before the body runs, so last_error() still reads the errno of the
    // failed call and not one left by close or unlink.
    const auto fail = [&](SystemError e) {
        ::close(out.release());
        ::unlink(to.c_str());
        return std::unexpected(std::move(e));
    };

    std::uint64_t total = 0;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) break;
        // write may take fewer bytes than asked: with n = 65536 and a first write of 4096, the
        // next starts at offset 4096 for the remaining 61440.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(last_error());
            }
            done += w;
        }
        total += static_cast<std::uint64_t>(n);
    }
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) return fail(last_error());
    // Set after the last write, since a write would move the modification time to now; the fsync
    // below then covers times and permissions too.
    const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times.data()) != 0) return fail(last_error());
    if (::fsync(out.get()) != 0) return fail(last_error());
    // close can still report a delayed write error, so its failure also removes the copy.
    if (::close(out.release()) != 0) {
        auto e = last_error();
        ::unlink(to.c_str());
        return std::unexpected(std::move(e));
    }
    return total;
}

namespace {

std::atomic<unsigned> g_temporary_serial{0};

// The write seam: an atomic flag keeps the check free while no fault is installed.
std::atomic<bool> g_write_fault_set{false};
std::mutex g_write_fault_mutex;
std::shared_ptr<const WriteFault> g_write_fault;

}  // namespace

// Returns the error code to simulate for a write to the target, or 0 for none. The fault is copied
// under the lock but called after its release, so it may itself call set_write_fault, and it stays
// alive if another thread replaces it meanwhile.
int write_fault_for(const std::filesystem::path& target) {
    if (!g_write_fault_set.load(std::memory_order_acquire)) return 0;
    std::shared_ptr<const WriteFault> fault;
    {
        std::lock_guard lock(g_write_fault_mutex);
        fault = g_write_fault;
    }
    return fault && *fault ? (*fault)(target) : 0;
}

namespace {

SystemError error_of(int code) { return SystemError{code, std::strerror(code)}; }

// The rename itself reaches the disk with the folder's entry.
void flush_folder_of(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// "<pid>-<serial>" of a temporary's name, as this layer makes them; the pid when it is one.
std::optional<long> temporary_pid(std::string_view middle) {
    // For "123-7" the dash is at 3 and the result is 123; "-7" and "123-" are refused here because
    // one side is empty.
    const auto dash = middle.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size()) return std::nullopt;
    long pid = 0;
    auto [end, ec] = std::from_chars(middle.data(), middle.data() + dash, pid);
    // Requiring end to sit on the dash rejects "12x-7", and ec catches a number too large for
    // long.
    if (ec != std::errc() || end != middle.data() + dash || pid <= 0) return std::nullopt;
    const std::string_view serial = middle.substr(dash + 1);
    for (const char c : serial) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return pid;
}

}  // namespace

// The name is the target plus ".pid-serial.tmp", which keeps the temporary in the target's folder,
// where rename can reach the target without crossing file systems. Each attempt draws a new
// serial; an error other than EEXIST ends the search at once.
std::expected<TemporaryFile, SystemError> TemporaryFile::create(const std::filesystem::path& target,
                                                                std::optional<unsigned> mode) {
    // A name another process or write already holds (or one planted there) is passed over.
    constexpr int kAttempts = 16;
    SystemError last{EEXIST, std::strerror(EEXIST)};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::filesystem::path path = target;
        path += fmt::format(".{}-{}.tmp", ::getpid(), g_temporary_serial.fetch_add(1, std::memory_order_relaxed));
        // With a mode given the file starts as 0600 and gets its mode from fchmod, which ignores
        // the umask; without one, 0666 is reduced by the umask as usual.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0666);
        if (fd < 0) {
            last = last_error();
            if (last.code == EEXIST) continue;
            return std::unexpected(std::move(last));
        }
        // A file system without modes refuses this; the file then stays private, never more open.
        if (mode) (void)::fchmod(fd, static_cast<mode_t>(*mode));
        return TemporaryFile(target, std::move(path), fd);
    }
    return std::unexpected(std::move(last));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
    // A moved-from path may keep its text, and then the old object's destructor would unlink the
    // file the new one owns.
    other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        // The temporary held so far goes first; once its path is overwritten nothing could delete
        // it.
        discard();
        target_ = std::move(other.target_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        other.path_.clear();
    }
    return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

// A non-empty path_ marks a file that still has to be removed. Both members are reset, so repeated
// calls do nothing.
void TemporaryFile::discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

std::expected<void, SystemError> TemporaryFile::write(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(error_of(EBADF));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Asked before each write call, so a fault can strike between two parts of one text. Empty
        // input never gets here.
        if (const int fault = write_fault_for(target_); fault != 0) return std::unexpected(error_of(fault));
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return std::unexpected(error_of(EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// A second call finds fd_ at -1 and succeeds. If fsync fails, the descriptor stays open for
// discard to close.
std::expected<void, SystemError> TemporaryFile::close(bool durable) {
    if (fd_ < 0) return {};
    if (durable && ::fsync(fd_) != 0) return std::unexpected(last_error());
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(last_error());
    return {};
}

// Works once per temporary: an empty path_, left by a move, a discard or an earlier placement,
// gives EBADF.
std::expected<void, SystemError> TemporaryFile::put_in_place(bool durable) {
    if (path_.empty()) return std::unexpected(error_of(EBADF));
    if (auto closed = close(durable); !closed) {
        discard();
        return closed;
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
        auto error = last_error();
        discard();
        return std::unexpected(std::move(error));
    }
    path_.clear();  // the target's name holds it now
    if (durable) flush_folder_of(target_);
    return {};
}

std::expected<void, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                              std::string_view text,
                                                              const AtomicWriteOptions& options) {
    auto file = TemporaryFile::create(target, options.mode);
    if (!file) return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Step::Write, {}, std::move(file.error())});
    // Copied now because put_in_place clears path_, while a failure must still name the temporary.
    const std::filesystem::path temporary = file->path();
    auto written = file->write(text);
    // Closing here reports a sync or close error as a Write failure. put_in_place then finds no
    // descriptor, and durable adds only the folder flush there.
    if (written) written = file->close(options.durable);
    if (!written) return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Step::Write, temporary, std::move(written.error())});
    if (auto placed = file->put_in_place(options.durable); !placed) {
        return std::unexpected(AtomicWriteFailure{AtomicWriteFailure::Step::Rename, temporary, std::move(placed.error())});
    }
    return {};
}

// Returns how many files were unlinked. For the target save.dat it considers save.dat.tmp, whoever
// made it, and names such as save.dat.123-7.tmp whose process 123 is gone.
std::size_t remove_stale_temporaries(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string fixed = target.filename().string() + ".tmp";
    const std::string prefix = target.filename().string() + ".";
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        bool stale = name == fixed;
        if (!stale) {
            // Being longer than the fixed name ensures that prefix and ".tmp" do not overlap, so
            // the length below cannot wrap: save.dat.123-7.tmp gives 18 - 9 - 4 = 5, the middle
            // "123-7".
            if (!name.starts_with(prefix) || !name.ends_with(".tmp") || name.size() <= fixed.size()) continue;
            const std::string_view middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
            const auto pid = temporary_pid(middle);
            // A write of this process, or of another one still running, may be under way.
            stale = pid && *pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(*pid), 0) != 0 &&
                    errno == ESRCH;
        }
        if (!stale) continue;
        std::error_code status_ec;
        // The link itself is examined, so a symbolic link to a folder is unlinked as a link while
        // a real folder is left alone.
        const auto status = it->symlink_status(status_ec);
        if (status_ec || std::filesystem::is_directory(status)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

// An empty function removes the fault. The flag changes under the same lock as the pointer, so
// concurrent callers cannot leave the two disagreeing.
void set_write_fault(WriteFault fault) {
    std::lock_guard lock(g_write_fault_mutex);
    const bool set = static_cast<bool>(fault);
    g_write_fault = set ? std::make_shared<const WriteFault>(std::move(fault)) : nullptr;
    g_write_fault_set.store(set, std::memory_order_release);
}

}  // namespace platform::os
