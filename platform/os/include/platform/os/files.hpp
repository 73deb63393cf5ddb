#pragma once
// File operations the client needs beyond the standard library's.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/os/error.hpp"

namespace platform::os {

// Copies the regular file `from` to `to` (which must not exist) and gives the copy the source's
// permissions and last-write time; the data is flushed before the call returns. Returns the bytes copied. A
// failed copy leaves no file at `to`.
std::expected<std::uint64_t, SystemError> copy_file_keeping_time(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to);

// ---- files put in place whole ----------------------------------------------------------------
//
// Every file the client writes goes through here: the text goes to a new file beside the target,
// under a name unique to the process and the write ("<name>.<pid>-<serial>.tmp"), created with
// O_EXCL|O_NOFOLLOW (a link or file planted under that name is never opened, let alone written
// through), flushed, and renamed over the target (a link standing at the target is replaced, not
// followed), after which the folder is flushed too. A reader sees the old file or the new one,
// never a torn one, and a failed write leaves the target as it was and no temporary behind.

// The temporary file of one write, until it is put in place (the destructor removes it otherwise).
class TemporaryFile {
public:
    // A new file beside `target`. With `mode`, it is created readable by its owner alone and then
    // given `mode` (a file that must stay private never shows to others in between); otherwise it
    // takes the process's default permissions.
    static std::expected<TemporaryFile, SystemError> create(const std::filesystem::path& target,
                                                            std::optional<unsigned> mode = std::nullopt);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& target() const { return target_; }
    // The open descriptor (-1 once closed), for a writer that streams into it.
    int fd() const { return fd_; }

    // Writes all of `bytes` (an interrupted write goes on; one that makes no progress fails).
    std::expected<void, SystemError> write(std::string_view bytes);
    // Flushes the data to the disk (unless `durable` is false) and closes the file.
    std::expected<void, SystemError> close(bool durable = true);
    // Closes it when still open, renames it over the target and flushes the folder. On failure
    // the temporary is removed and the target is left as it was.
    std::expected<void, SystemError> put_in_place(bool durable = true);

private:
    TemporaryFile(std::filesystem::path target, std::filesystem::path path, int fd)
        : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
};

// Why a whole-file write failed: making and writing the temporary file, or renaming it.
struct AtomicWriteFailure {
    enum class Step : std::uint8_t { Write, Rename };
    Step step = Step::Write;
    std::filesystem::path temporary;
    SystemError error;
};

struct AtomicWriteOptions {
    std::optional<unsigned> mode;  // as for TemporaryFile::create
    // Flushed to the disk before the rename, and the folder after it. Only a file whose loss in a
    // crash costs nothing (a window layout) is written without.
    bool durable = true;
};

// Puts `text` under `target` whole, on the calling thread.
std::expected<void, AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                              std::string_view text,
                                                              const AtomicWriteOptions& options = {});

// Removes the temporaries of writes of `target` that never finished: "<name>.<pid>-<serial>.tmp"
// of processes that are gone, and "<name>.tmp", the fixed name older builds wrote through. A link
// found there is removed itself, never what it points at. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

// What a write meets on its way to the disk: given the target of the write, an errno value that
// the write fails with, as a full or failing disk makes it fail (ENOSPC, EIO), or 0 to write.
// The process has one, checked before every write of a temporary; none by default. A test installs
// one to stand in for such a disk; an empty function removes it.
using WriteFault = std::function<int(const std::filesystem::path& target)>;
void set_write_fault(WriteFault fault);
// What the installed one says of a write of `target` (0 when none is installed). The platform's
// other writes to files of their own (the named mutexes' lock files) ask it too.
int write_fault_for(const std::filesystem::path& target);

}  // namespace platform::os
