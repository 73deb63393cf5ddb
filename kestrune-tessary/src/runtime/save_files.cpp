#include "kestrune_tessary/runtime/save_files.hpp"

#include "platform/os/thread.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrune_tessary::runtime {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_writes_handed{0};

std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// Writes `text` to `temporary` and flushes it to the disk, so that the rename that follows can
// never put an empty or torn file under the real name.
std::expected<void, std::error_code> write_flushed(const fs::path& temporary, std::string_view text) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    auto fail = [&](std::error_code error) {
        ::close(fd);
        return std::unexpected(error);
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n == 0 ? std::make_error_code(std::errc::io_error) : last_error());
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(last_error());
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

// The rename itself reaches the disk with the folder's entry.
void flush_folder(const fs::path& file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Flushing a file to the disk takes milliseconds, often tens of them: the writes run on a thread
// of their own, one file at a time in the order the newest texts came.
class SaveFileWriter {
public:
    static SaveFileWriter& instance() {
        // Never destroyed: the thread may still be writing when static destruction begins.
        static SaveFileWriter* writer = new SaveFileWriter();
        return *writer;
    }

    // Wakes the writer when it sleeps (one system call for the submitting frame); a busy writer
    // looks at the queue before it sleeps again.
    void submit(std::shared_ptr<const fs::path> target, std::string text, SaveTextMaker make, SaveWriteDone done) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            g_writes_handed.fetch_add(1, std::memory_order_acq_rel);
            std::erase_if(pending_, [&](const Pending& p) { return p.target == target || *p.target == *target; });
            pending_.push_back(Pending{std::move(target), std::move(text), std::move(make), std::move(done)});
            wake = std::exchange(sleeping_, false);
            if (wake) ++counts_.wakes;
        }
        if (wake) platform::os::wake_worker(this, [this] { wake_.notify_one(); });
    }

    void drain() {
        platform::os::make_owed_wakes();
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return pending_.empty() && !writing_; });
    }

    platform::os::JobThread::Counts counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }

    void drain(const fs::path& target) {
        platform::os::make_owed_wakes();
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] {
            const bool waiting =
                std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return *p.target == target; });
            return !waiting && !(writing_ && *writing_ == target);
        });
    }

private:
    struct Pending {
        std::shared_ptr<const fs::path> target;
        std::string text;
        SaveTextMaker make;  // when set, makes the text on the writer's thread
        SaveWriteDone done;
    };

    // Fed by the frames that change the save state: a background thread, so that its writes
    // never take a frame's core.
    SaveFileWriter() {
        auto thread = platform::os::BackgroundThread::start("ks-save-writer", [this] { run(); });
        if (!thread) throw std::system_error(thread.error().code, std::generic_category(), "save-state writer");
        thread->detach();
    }

    // Sleeps until a write is handed over; nothing wakes it on a timer.
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (pending_.empty()) {
                sleeping_ = true;
                wake_.wait(lock);
                if (sleeping_) {  // nobody asked for this wake-up
                    ++counts_.idle_wakes;
                    sleeping_ = false;
                }
            }
            Pending next = std::move(pending_.front());
            pending_.pop_front();
            writing_ = next.target;
            lock.unlock();
            if (next.make) next.text = next.make();
            const auto written = write_file_durably(*next.target, next.text);
            if (next.done) next.done(written);
            lock.lock();
            writing_.reset();
            ++counts_.jobs;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Pending> pending_;
    std::shared_ptr<const fs::path> writing_;
    bool sleeping_ = false;
    platform::os::JobThread::Counts counts_;
};

}  // namespace

std::expected<std::optional<std::string>, std::error_code> read_file_text(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return std::unexpected(last_error());
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code error = last_error();
            ::close(fd);
            return std::unexpected(error);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::expected<void, SaveWriteFailure> write_file_durably(const fs::path& target, std::string_view text) {
    fs::path temporary = target;
    temporary += ".tmp";
    std::error_code ignored;
    if (auto written = write_flushed(temporary, text); !written) {
        fs::remove(temporary, ignored);
        return std::unexpected(SaveWriteFailure{SaveWriteFailure::Step::Write, temporary, written.error()});
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove(temporary, ignored);
        return std::unexpected(SaveWriteFailure{SaveWriteFailure::Step::Rename, temporary, ec});
    }
    flush_folder(target);
    return {};
}

void submit_save_write(fs::path target, std::string text, SaveWriteDone done) {
    SaveFileWriter::instance().submit(std::make_shared<const fs::path>(std::move(target)), std::move(text), {},
                                      std::move(done));
}

void submit_save_write(fs::path target, SaveTextMaker make, SaveWriteDone done) {
    submit_save_write(std::make_shared<const fs::path>(std::move(target)), std::move(make), std::move(done));
}

void submit_save_write(std::shared_ptr<const fs::path> target, SaveTextMaker make, SaveWriteDone done) {
    SaveFileWriter::instance().submit(std::move(target), {}, std::move(make), std::move(done));
}

std::uint64_t save_writes_handed() { return g_writes_handed.load(std::memory_order_acquire); }

void start_save_writer() { (void)SaveFileWriter::instance(); }

platform::os::JobThread::Counts save_writer_counts() { return SaveFileWriter::instance().counts(); }

void flush_save_writes() { SaveFileWriter::instance().drain(); }

void flush_save_writes(const fs::path& target) { SaveFileWriter::instance().drain(target); }

fs::path corrupt_aside_path(const fs::path& path, ks_base::Clock::Wall when) {
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(when);
    const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", seconds);
    fs::path candidate = path;
    candidate += ".corrupt-" + stamp;
    // A name that cannot even be looked at is taken as free; the rename then reports it.
    std::error_code ec;
    for (int n = 1; fs::exists(candidate, ec); ++n) {
        candidate = path;
        candidate += fmt::format(".corrupt-{}-{}", stamp, n);
    }
    return candidate;
}

}  // namespace kestrune_tessary::runtime
