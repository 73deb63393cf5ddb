#pragma once
// The mod-stack report: once at start-up it writes into the log which loader found the mod
// directory, what lies in the mod directory and its two parents (the client's own files, game
// data from other mods, other files), which randomizers it recognises there, whether the
// framework's menu-icon override can be in effect, and which modules from outside the Windows
// directory are loaded. It keeps the icon-override verdict for the core tick and answers the
// start-up worker's one question: is ShuffleHelper.dll loaded. Everything here only reads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_base/error.hpp"

namespace shared::mod_stack {

using Path = std::filesystem::path;

enum class IconOverride : std::uint8_t { Applies = 0, ByHand = 1, NotLoaded = 2, Unknown = 3 };

struct DirectoryEntry {
    std::string name;  // UTF-8, invalid parts as U+FFFD
    bool is_directory = false;
    bool ours = false;  // known to be the client's by where it is, whatever its name
};

// Display names (directories end in "/"), each list sorted byte-wise.
struct DirectoryScan {
    std::vector<std::string> data;
    std::vector<std::string> menu;
    std::vector<std::string> ours;
    std::vector<std::string> other;
};

struct LevelRecord {
    Path path;
    std::expected<DirectoryScan, std::string> scan;
};

struct ModuleAnalysis {
    std::uint64_t total = 0;
    std::vector<std::string> outside;
    std::vector<std::pair<std::string, std::string>> notable;  // (full path, reason)
};

// Writes the report; called once by the logger set-up after the crash handler is armed.
void report();
// The `IconOverride` code of the last report; 3 before the report set it.
std::uint8_t icon_override_status();
// The refusal text when ShuffleHelper.dll is loaded, else nothing. May look for up to a second.
std::optional<std::string> check_incompatible();

// The steps, over inputs a test can choose.
using ModuleLister = std::function<std::expected<std::vector<Path>, ks_base::Error>()>;
using Waiter = std::function<void(std::chrono::milliseconds)>;

struct ReportInputs {
    std::expected<Path, ks_base::Error> mod_directory;
    int loader_kind = 2;
    ModuleLister loaded_modules;
    std::optional<std::string> system_root;
};
void report_with(const ReportInputs& inputs);
std::optional<std::string> check_incompatible_with(const std::expected<Path, ks_base::Error>& mod_directory,
                                                   const ModuleLister& loaded_modules, const Waiter& wait);

std::vector<LevelRecord> walk_levels(const Path& mod_directory);
std::expected<DirectoryScan, std::string> scan_directory(const Path& path);
DirectoryScan classify_directory(const std::vector<DirectoryEntry>& entries);
std::vector<std::string> fingerprint_randomizer(const DirectoryScan& scan);
ModuleAnalysis analyze_modules(const std::vector<Path>& modules, std::optional<std::string_view> windows_directory);
IconOverride check_icon_override(int loader_kind, const std::vector<LevelRecord>& levels);

}  // namespace shared::mod_stack
