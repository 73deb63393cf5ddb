#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace kestrune_tessary::save_backup {

struct NotRun {
    bool operator==(const NotRun&) const = default;
};
struct Done {
    std::filesystem::path path;
    bool operator==(const Done&) const = default;
};
struct FreshProfile {
    std::string name;
    bool operator==(const FreshProfile&) const = default;
};
struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
};
using SaveBackupOutcome = std::variant<NotRun, Done, FreshProfile, Failed>;

// What the backup reads from the process: gathered by `run()`, handed in by tests.
struct RunInputs {
    std::expected<std::filesystem::path, std::string> mod_directory;
    int loader_kind = 2;                  // 0: the mh3 loader located the mod directory
    std::optional<std::string> appdata;   // the APPDATA variable, nothing when unset
    std::chrono::system_clock::time_point now;
};

// Copies the game's active save into the mod directory's "save-backups" folder. Every outcome is
// logged and recorded; never fails the caller.
void run();
void run(const RunInputs& inputs);

void record_outcome(SaveBackupOutcome outcome);
SaveBackupOutcome outcome();

// The text to show the player when the start-up backup failed; nothing when it did not.
std::optional<std::string> warn_failed();

}  // namespace kestrune_tessary::save_backup
