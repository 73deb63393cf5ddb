#pragma once
// The client's own files in the mod directory (the save-state files and "reconcile.json"): how
// their text is read, how a new text is put in place durably, and the writer thread that does the
// putting off the game's frame.
//
// Every write goes to a temporary file beside the target, under a name unique to the write, is
// flushed to the disk and renamed over the target, and the folder is flushed after it
// (`platform::os::write_file_atomically`): a crash leaves the old file or the new one, never a
// torn one. The writer writes the files in the order their newest texts were handed to it (a text
// not yet taken is replaced by the next one for the same file, which then counts as handed last),
// so what reaches the disk is always what the client wrote up to some moment, across all of its
// files. A write that fails (a full disk, a file-size limit) is made again, after a pause that
// grows to a few seconds, until it lands or a newer text for its file replaces it; nothing handed
// in after it for the same folder is written before it. A text whose folder is gone is dropped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ks_base/clock.hpp"
#include "platform/os/thread.hpp"

namespace kestrune_tessary::runtime {

// The file's text; nothing when there is no file (none under that name, or a part of the path
// that is not a folder); the error when there is one that cannot be read.
std::expected<std::optional<std::string>, std::error_code> read_file_text(const std::filesystem::path& path);

// Why a durable write failed: writing and flushing the temporary file, or renaming it. `attempt`
// counts the failed attempts in a row at the file, this one included (1: its writes just started
// failing).
struct SaveWriteFailure {
    enum class Step : std::uint8_t { Write, Rename };
    Step step = Step::Write;
    std::filesystem::path temporary;
    std::error_code error;
    std::uint32_t attempt = 1;
};

// Puts `text` under `target` at once, on the calling thread (temporary, flushed, renamed, folder
// flushed). A failure leaves the target as it was and no temporary behind.
std::expected<void, SaveWriteFailure> write_file_durably(const std::filesystem::path& target, std::string_view text);

// Called on the writer thread after each attempt at the text it came with: once it was written,
// and each time it failed (it is then made again, unless a newer text for the file replaced it).
using SaveWriteDone = std::function<void(const std::expected<void, SaveWriteFailure>&)>;

// Hands `text` to the writer thread for `target` and returns at once. A text for the same target
// not yet taken is dropped, with its `done`.
void submit_save_write(std::filesystem::path target, std::string text, SaveWriteDone done = {});

// The same, the text made by `make` on the writer's thread when its turn comes (turning a large
// record into text costs more than copying it on the frame). It keeps its place in the order
// from the moment it is handed in.
using SaveTextMaker = std::function<std::string()>;
void submit_save_write(std::filesystem::path target, SaveTextMaker make, SaveWriteDone done = {});
// The same with a target the caller keeps from write to write (nothing of the path is copied).
void submit_save_write(std::shared_ptr<const std::filesystem::path> target, SaveTextMaker make,
                       SaveWriteDone done = {});

// How many texts were handed to the writer so far: a read of a save file made while this count
// stays the same reads what the client last wrote there.
std::uint64_t save_writes_handed();

// Starts the writer thread if it is not running yet: called where the session is built, so that
// the first frame that arms or writes a save state does not pay for starting it.
void start_save_writer();

// What the writer thread has done so far: writes made ("jobs"), wake-ups a hand-over asked for,
// and wake-ups with nothing to write. It sleeps until a text is handed to it; a hand-over to the
// sleeping writer costs the submitting frame one wake-up.
platform::os::JobThread::Counts save_writer_counts();

// Waits until every text handed to the writer is on the disk, except those of folders whose writes
// wait out the back-off of a failed write (its failure was reported then): a failing disk holds
// no caller.
void flush_save_writes();
// Waits only until no text for `target` is waiting or being written (what a reader of that file
// needs), or until that file's folder waits out a back-off.
void flush_save_writes(const std::filesystem::path& target);
// The process's end: every text still waiting is tried once more now (a failed write's back-off
// is cut short), and the caller waits for those attempts `limit` at most, so that a disk that is
// full or hangs never holds it. False when a text is not on the disk then.
bool flush_save_writes_within(std::chrono::steady_clock::duration limit);

// The text for `target` the writer holds and has not put on the disk yet (a write that waits its
// turn or failed): a reader of the file reads that, the client's latest word, instead of the disk.
std::optional<std::string> unwritten_save_text(const std::filesystem::path& target);

// True while the last write in `folder` failed: nothing the writer holds for that folder reaches
// the disk until the back-off is over and a write lands.
bool save_writes_failing(const std::filesystem::path& folder);
// The same for any folder (one atomic load).
bool save_writes_failing_anywhere();

// A file whose writes failed at some point in this process: the last error, whether they still
// fail, the streak number (raised each time they start failing) and the failed attempts of the
// current or last streak.
struct SaveWriteStatus {
    std::filesystem::path target;
    std::error_code error;
    bool failing = false;
    std::uint64_t streak = 0;
    std::uint32_t attempts = 0;
};
// Raised each time a file's writes start failing or work again: one look per change.
std::uint64_t save_write_status_serial();
std::vector<SaveWriteStatus> save_write_statuses();

// A free name beside `path` for a file that cannot be read, carrying the wall-clock time of the
// discovery: "<path>.corrupt-<UTC time>", with "-<n>" when that is taken.
std::filesystem::path corrupt_aside_path(const std::filesystem::path& path, ks_base::Clock::Wall when);

}  // namespace kestrune_tessary::runtime
