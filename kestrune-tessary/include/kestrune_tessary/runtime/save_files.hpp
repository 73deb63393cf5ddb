#pragma once
// The client's own files in the mod directory (the save-state files and "reconcile.json"): how
// their text is read, how a new text is put in place durably, and the writer thread that does the
// putting off the game's frame.
//
// Every write goes to a temporary file beside the target ("<target>.tmp"), is flushed to the disk
// and renamed over the target, and the folder is flushed after it: a crash leaves the old file or
// the new one, never a torn one. The writer writes the files in the order their newest texts were
// handed to it (a text not yet taken is replaced by the next one for the same file, which then
// counts as handed last), so what reaches the disk is always what the client wrote up to some
// moment, across all of its files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ks_base/clock.hpp"
#include "platform/os/thread.hpp"

namespace kestrune_tessary::runtime {

// The file's text; nothing when there is no file (none under that name, or a part of the path
// that is not a folder); the error when there is one that cannot be read.
std::expected<std::optional<std::string>, std::error_code> read_file_text(const std::filesystem::path& path);

// Why a durable write failed: writing and flushing the temporary file, or renaming it.
struct SaveWriteFailure {
    enum class Step : std::uint8_t { Write, Rename };
    Step step = Step::Write;
    std::filesystem::path temporary;
    std::error_code error;
};

// Puts `text` under `target` at once, on the calling thread (temporary, flushed, renamed, folder
// flushed). A failure leaves the target as it was and no temporary behind.
std::expected<void, SaveWriteFailure> write_file_durably(const std::filesystem::path& target, std::string_view text);

// Called on the writer thread once the text it came with was written, or failed.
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

// Waits until every text handed to the writer is on the disk (or its failure reported).
void flush_save_writes();
// Waits only until no text for `target` is waiting or being written (what a reader of that file
// needs).
void flush_save_writes(const std::filesystem::path& target);

// A free name beside `path` for a file that cannot be read, carrying the wall-clock time of the
// discovery: "<path>.corrupt-<UTC time>", with "-<n>" when that is taken.
std::filesystem::path corrupt_aside_path(const std::filesystem::path& path, ks_base::Clock::Wall when);

}  // namespace kestrune_tessary::runtime
