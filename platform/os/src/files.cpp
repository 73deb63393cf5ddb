#include "platform/os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::os {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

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
    const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times.data()) != 0) return fail(last_error());
    if (::fsync(out.get()) != 0) return fail(last_error());
    if (::close(out.release()) != 0) {
        auto e = last_error();
        ::unlink(to.c_str());
        return std::unexpected(std::move(e));
    }
    return total;
}

}  // namespace platform::os
