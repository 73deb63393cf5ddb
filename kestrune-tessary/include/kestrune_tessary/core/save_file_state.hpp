#pragma once
// The save-state file: where it lies, whether it is armed, and the writes handed to its writer.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ks_base/clock.hpp"

namespace kestrune_tessary::core {

// The save-state file read ahead of the arming (save_persistence).
struct SaveFileRead;

// The save-state file and its writes (written by save_persistence and the DeathLink bounces).
struct SaveFileState {
    std::uint64_t last_saved_cursor = ~std::uint64_t{0};
    // Runes a DeathLink kill withheld, by save slot, until the restore after the respawn ends.
    std::map<std::int32_t, std::uint32_t> withheld_runes;
    // The save-state writes handed to the writer (numbered from 1), the highest whose file is on
    // the disk and the highest that failed (the writer's thread raises them). A later text carries
    // everything an earlier one did, so a landed number covers every number below it.
    std::uint64_t save_writes_submitted = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> save_writes_landed = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> save_writes_failed = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The write that carries the runes a pending DeathLink kill is to withhold; while its writes
    // fail, when the next one is handed over and whether the player has been told.
    std::optional<std::uint64_t> withheld_runes_write;
    std::optional<ks_base::Clock::Monotonic> withheld_runes_retry_at;
    bool withheld_runes_failure_told = false;
    std::optional<std::string> save_path;
    // Where the save-state file goes when not in the mod directory (set by tests and tools).
    std::optional<std::filesystem::path> save_directory;
    std::shared_ptr<SaveFileRead> save_file_read;
    bool save_armed = false;
    // The save-state file exists but could not be read when persistence was armed: nothing is
    // written over it and no receive cursor is bound (its cursors are unknown).
    bool save_unreadable = false;
    // The armed file is damaged (empty, cut short, not JSON, not a JSON object): its cursors are
    // unknown. It stays where it is, unwritten, until the binding knows where the character stands
    // from the save's marker or the reconciler (then it is moved aside), or for good when nothing
    // can say it (delivery stays off: removing the file is the player's call).
    std::optional<std::filesystem::path> damaged_file;
    ks_base::Clock::Wall damaged_found_at{};  // when the arming found it (names its kept copy)
    bool damaged_off_said = false;
    // Lines for the client window, said by the save-write phase of the tick.
    std::vector<std::string> client_window_lines;
    // The writer's status changes last looked at, and what the player was told per file: the
    // streak of failures told and whether its end is still to be told.
    std::optional<std::uint64_t> write_status_seen;
    struct WriteTroubleTold {
        std::uint64_t streak = 0;
        bool failing = false;
    };
    std::map<std::filesystem::path, WriteTroubleTold> write_trouble_told;
};

}  // namespace kestrune_tessary::core
