#include "kestrune_tessary/runtime/save_files.hpp"

#include "ks_base/log.hpp"
#include "platform/os/files.hpp"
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
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrune_tessary::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriterTarget = "kestrune_tessary::runtime::save_files";

std::atomic<std::uint64_t> g_writes_handed{0};

std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// A write that failed is made again after a pause that doubles from the first to the longest: a
// disk that frees takes the write within moments, one that stays full is not hammered.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{5000};

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// Flushing a file to the disk takes milliseconds, often tens of them: the writes run on a thread
// of their own, one file at a time in the order the newest texts came.
//
// A write that fails keeps its place and is made again after a back-off, until it lands or a
// newer text for the same file takes its place; until then nothing handed in after it for the
// same folder is written (what lands there is always what the client wrote up to some moment,
// across its files), while other folders' writes go on.
class SaveFileWriter {
public:
    static SaveFileWriter& instance() {
        // Never destroyed: the thread may still be writing when static destruction begins.
        static SaveFileWriter* writer = new SaveFileWriter();
        return *writer;
    }

    // Wakes the writer when it sleeps (one system call for the submitting frame); a busy writer
    // looks at the queue before it sleeps again, one waiting out a back-off when the pause ends.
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

    // Waits until nothing is waiting or being written, except in folders whose writes wait out a
    // failed write's back-off (the failure was reported then): a full disk never holds the caller.
    void drain() {
        platform::os::make_owed_wakes();
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] {
            return !writing_ && std::all_of(pending_.begin(), pending_.end(),
                                            [&](const Pending& p) { return backoff_.contains(folder_of(*p.target)); });
        });
    }

    // One more attempt at every text still waiting, a failed write's back-off or not, waited for
    // `limit` at most: false when a text is not on the disk then (it failed again, or the attempt
    // did not end in time).
    bool drain_within(std::chrono::steady_clock::duration limit) {
        platform::os::make_owed_wakes();
        std::unique_lock lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [folder, backoff] : backoff_) backoff.retry_at = std::min(backoff.retry_at, now);
        // A writer that waits out a back-off looks again.
        if (!pending_.empty()) wake_.notify_one();
        idle_.wait_for(lock, limit, [&] {
            // Every text left failed again since (its folder waits out a new back-off).
            return !writing_ && std::all_of(pending_.begin(), pending_.end(), [&](const Pending& p) {
                       const auto backoff = backoff_.find(folder_of(*p.target));
                       return backoff != backoff_.end() && backoff->second.retry_at > now;
                   });
        });
        return pending_.empty() && !writing_;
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
            return (!waiting || backoff_.contains(folder_of(target))) && !(writing_ && *writing_ == target);
        });
    }

    // The text for `target` that has not reached the disk yet, when there is one.
    std::optional<std::string> unwritten(const fs::path& target) {
        SaveTextMaker make;
        {
            std::lock_guard lock(mutex_);
            const auto it =
                std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return *p.target == target; });
            if (it == pending_.end()) return std::nullopt;
            if (!it->make) return it->text;
            make = it->make;
        }
        return make();
    }

    bool failing_anywhere() const { return failing_folders_.load(std::memory_order_acquire) != 0; }

    bool failing(const fs::path& folder) {
        if (failing_folders_.load(std::memory_order_acquire) == 0) return false;
        std::lock_guard lock(mutex_);
        return backoff_.contains(folder);
    }

    std::uint64_t status_serial() const { return status_serial_.load(std::memory_order_acquire); }

    std::vector<SaveWriteStatus> statuses() {
        std::lock_guard lock(mutex_);
        std::vector<SaveWriteStatus> out;
        out.reserve(troubles_.size());
        for (const auto& [target, trouble] : troubles_) out.push_back(trouble);
        return out;
    }

private:
    struct Pending {
        std::shared_ptr<const fs::path> target;
        std::string text;
        SaveTextMaker make;  // when set, makes the text on the writer's thread
        SaveWriteDone done;
    };
    struct Backoff {
        std::chrono::steady_clock::time_point retry_at;
        std::chrono::milliseconds pause{0};
    };

    // Fed by the frames that change the save state: a background thread, so that its writes
    // never take a frame's core.
    SaveFileWriter() {
        auto thread = platform::os::BackgroundThread::start("ks-save-writer", [this] { run(); });
        if (!thread) throw std::system_error(thread.error().code, std::generic_category(), "save-state writer");
        thread->detach();
    }

    // The first text whose folder is not waiting out a back-off (the first of each folder keeps
    // its folder's order); otherwise when the first back-off ends.
    std::deque<Pending>::iterator next_due(std::optional<std::chrono::steady_clock::time_point>& wake_at) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<fs::path> held;
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            fs::path folder = folder_of(*it->target);
            if (std::find(held.begin(), held.end(), folder) != held.end()) continue;
            const auto backoff = backoff_.find(folder);
            if (backoff == backoff_.end() || backoff->second.retry_at <= now) return it;
            if (!wake_at || backoff->second.retry_at < *wake_at) wake_at = backoff->second.retry_at;
            held.push_back(std::move(folder));
        }
        return pending_.end();
    }

    // Sleeps until a write is handed over, or until a failed write's back-off is over.
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::deque<Pending>::iterator due;
            for (;;) {
                if (pending_.empty()) {
                    sleeping_ = true;
                    wake_.wait(lock);
                    if (sleeping_) {  // nobody asked for this wake-up
                        ++counts_.idle_wakes;
                        sleeping_ = false;
                    }
                    continue;
                }
                std::optional<std::chrono::steady_clock::time_point> wake_at;
                due = next_due(wake_at);
                if (due != pending_.end()) break;
                // A text for another folder wakes it before the back-off ends.
                sleeping_ = true;
                wake_.wait_until(lock, *wake_at);
                sleeping_ = false;
            }
            Pending next = std::move(*due);
            pending_.erase(due);
            writing_ = next.target;
            const std::uint32_t attempt = attempts_[*next.target] + 1;
            lock.unlock();
            if (next.make) next.text = std::exchange(next.make, {})();
            auto written = write_file_durably(*next.target, next.text);
            if (!written) written.error().attempt = attempt;
            if (next.done) next.done(written);
            lock.lock();
            writing_.reset();
            ++counts_.jobs;
            note_outcome(next, written);
            idle_.notify_all();
        }
    }

    // Keeps a failed text for another attempt (unless a newer one for its file came meanwhile, or
    // its folder is gone) and says when a file's writes start failing and when they work again.
    void note_outcome(Pending& done, const std::expected<void, SaveWriteFailure>& written) {
        const fs::path& target = *done.target;
        const fs::path folder = folder_of(target);
        if (written) {
            attempts_.erase(target);
            if (backoff_.erase(folder) > 0) failing_folders_.fetch_sub(1, std::memory_order_acq_rel);
            if (auto it = troubles_.find(target); it != troubles_.end() && it->second.failing) {
                it->second.failing = false;
                ks_base::log::info(kWriterTarget, "{} written again after {} failed attempt(s)", target.string(),
                                   it->second.attempts);
                status_serial_.fetch_add(1, std::memory_order_acq_rel);
            }
            return;
        }
        const SaveWriteFailure& failure = written.error();
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            // The folder the file lived in is gone: there is nowhere to write it any more.
            attempts_.erase(target);
            ks_base::log::warn(kWriterTarget, "cannot write {}: its folder is gone -- the text is dropped",
                               target.string());
            return;
        }
        ++attempts_[target];
        Backoff& backoff = backoff_[folder];
        if (backoff.pause.count() == 0) failing_folders_.fetch_add(1, std::memory_order_acq_rel);
        backoff.pause = backoff.pause.count() == 0 ? kFirstRetry : std::min(backoff.pause * 2, kLongestRetry);
        backoff.retry_at = std::chrono::steady_clock::now() + backoff.pause;
        const bool newer = std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return *p.target == target; });
        if (!newer) pending_.push_front(std::move(done));
        SaveWriteStatus& trouble = troubles_[target];
        trouble.target = target;
        trouble.error = failure.error;
        trouble.attempts = failure.attempt;
        if (!trouble.failing) {
            trouble.failing = true;
            ++trouble.streak;
            ks_base::log::error(kWriterTarget, "cannot write {} ({} {}): {} -- written again until it lands",
                                target.string(), failure.step == SaveWriteFailure::Step::Write ? "write" : "rename",
                                failure.temporary.string(), failure.error.message());
            status_serial_.fetch_add(1, std::memory_order_acq_rel);
        } else {
            ks_base::log::debug(kWriterTarget, "{}: attempt {} failed too ({}); next in {} ms", target.string(),
                                failure.attempt, failure.error.message(), backoff.pause.count());
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Pending> pending_;
    std::shared_ptr<const fs::path> writing_;
    bool sleeping_ = false;
    platform::os::JobThread::Counts counts_;
    // Folders whose last write failed: nothing more is written there before the back-off ends.
    std::map<fs::path, Backoff> backoff_;
    std::atomic<std::size_t> failing_folders_{0};
    std::map<fs::path, std::uint32_t> attempts_;  // failed attempts in a row, by file
    std::map<fs::path, SaveWriteStatus> troubles_;  // every file whose writes ever failed
    std::atomic<std::uint64_t> status_serial_{0};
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
    auto written = platform::os::write_file_atomically(target, text);
    if (written) return {};
    const auto& failure = written.error();
    return std::unexpected(SaveWriteFailure{failure.step == platform::os::AtomicWriteFailure::Step::Write
                                                ? SaveWriteFailure::Step::Write
                                                : SaveWriteFailure::Step::Rename,
                                            failure.temporary, std::error_code(failure.error.code, std::generic_category())});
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

std::optional<std::string> unwritten_save_text(const fs::path& target) { return SaveFileWriter::instance().unwritten(target); }

bool save_writes_failing(const fs::path& folder) { return SaveFileWriter::instance().failing(folder); }

bool save_writes_failing_anywhere() { return SaveFileWriter::instance().failing_anywhere(); }

std::uint64_t save_write_status_serial() { return SaveFileWriter::instance().status_serial(); }

std::vector<SaveWriteStatus> save_write_statuses() { return SaveFileWriter::instance().statuses(); }

bool flush_save_writes_within(std::chrono::steady_clock::duration limit) {
    // Nothing was ever handed over: no writer is started for nothing (at the process's end).
    if (g_writes_handed.load(std::memory_order_acquire) == 0) return true;
    return SaveFileWriter::instance().drain_within(limit);
}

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
