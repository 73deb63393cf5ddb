/*
 * Makes one copy of the active game save in the mod's save-backups folder and records how that
 * went. run gathers the inputs, then the overload taking RunInputs scans the save folder, chooses
 * a save, locates and checks the file, copies it and prunes older generations. The result sits in
 * one process-wide, lock-guarded SaveBackupOutcome, which outcome and warn_failed read. File
 * system errors mostly come back as error codes: a listing ends early, while a step the copy
 * depends on records Failed.
 */
#include "kestrune_tessary/integrations/save_backup.hpp"

#include "ks_logic/integrations/save_backup.hpp"
#include "platform/os/env.hpp"
#include "platform/os/files.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"
#include "shared/utils.hpp"

#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace kestrune_tessary::save_backup {

namespace fs = std::filesystem;
namespace logic = ks_logic::save_backup;

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::save_backup";
constexpr const char* kFailedToast =
    "TY: save backup FAILED this session -- no recovery copy exists. Read the log.";

// Built on first use and starts as NotRun, so reading it before any run is valid.
ks_base::Poisonable<SaveBackupOutcome>& recorded() {
    static ks_base::Poisonable<SaveBackupOutcome> value{SaveBackupOutcome{NotRun{}}};
    return value;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Whole seconds since 1970 of a directory entry's last-write time; 0 before 1970 or unreadable.
std::uint64_t modified_seconds(const fs::directory_entry& entry) {
    std::error_code ec;
    const auto time = entry.last_write_time(ec);
    if (ec) return 0;
    const auto system = std::chrono::file_clock::to_sys(time);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool is_real_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    // The link test comes first because is_directory follows links. An entry that cannot be
    // examined counts as no folder.
    if (entry.is_symlink(ec) || ec) return false;
    return entry.is_directory(ec) && !ec;
}

// The save folder's direct subfolders (no symbolic links), in listing order; empty when it cannot
// be listed.
std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    // increment with an error code reports a failure without throwing, so a listing that fails
    // part-way keeps the folders found so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_real_folder(*it)) out.push_back(it->path());
    }
    return out;
}

// Two parallel vectors: candidates[i] was found at paths[i]. Both must grow together, since run
// uses a candidate's index to get its path.
struct Scan {
    std::vector<logic::SaveCandidate> candidates;
    std::vector<fs::path> paths;  // where each candidate was found
};

// Looks in the save folder itself and one level below, no deeper.
Scan scan_candidates(const fs::path& save_folder) {
    std::vector<fs::path> folders{save_folder};
    for (auto& sub : subfolders(save_folder)) folders.push_back(std::move(sub));
    Scan scan;
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // An unreadable folder is logged and skipped; the others can still supply the save.
        if (ec) {
            ks_base::log::info(kTarget, "save backup: {} not readable ({})", folder.string(), error_text(ec));
            continue;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::string name = it->path().filename().string();
            // Names alone are tested here; a folder with a save-shaped name gets through and is
            // sorted out later by regular_file_at.
            if (!logic::is_save_shaped(name)) continue;
            scan.candidates.push_back({std::move(name), modified_seconds(*it)});
            scan.paths.push_back(it->path());
        }
    }
    return scan;
}

std::optional<std::string> read_profile(const fs::path& mod_directory) {
    // The stream reports a failed read (a folder of that name, an I/O error) by throwing.
    try {
        std::ifstream in(mod_directory / "ty.mh3", std::ios::binary);
        if (!in) return std::nullopt;
        // The extra parentheses keep this from being parsed as a function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        return logic::profile_savefile(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool regular_file_at(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && !ec;
}

// The save folder wins over its subfolders, and among those the first in listing order wins.
std::optional<fs::path> locate(const fs::path& save_folder, const std::string& name) {
    if (auto direct = save_folder / name; regular_file_at(direct)) return direct;
    for (const auto& sub : subfolders(save_folder)) {
        if (auto path = sub / name; regular_file_at(path)) return path;
    }
    return std::nullopt;
}

std::set<std::string> present_names(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.insert(it->path().filename().string());
    }
    return names;
}

// Hyphens stand in for colons, which Windows does not allow in file names. Two runs within one
// second give the same stamp, so the stamp alone does not make a name unique.
std::string local_stamp(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(buffer, n);
}

// Copies beside the destination under a name no generation test accepts, then renames, so that an
// interrupted copy never looks like a backup and never gets pruned as one.
std::expected<std::uint64_t, std::string> copy_atomically(const fs::path& from, const fs::path& to) {
    fs::path temporary = to;
    temporary += ".partial";
    std::error_code ec;
    // Clears a leftover from an interrupted run. A failure here is ignored; the copy that follows
    // reports its own.
    fs::remove(temporary, ec);
    auto copied = platform::os::copy_file_keeping_time(from, temporary);
    if (!copied) return std::unexpected(copied.error().to_string());
    fs::rename(temporary, to, ec);
    if (ec) {
        // A separate error code, so that the clean-up does not overwrite the rename error being
        // returned.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(error_text(ec));
    }
    return *copied;
}

// Gathers the generations of this save alone, lets generations_to_prune name the surplus, then
// deletes one by one. Failures are logged and change nothing else, because the new backup is
// already in place.
void prune(const fs::path& backup_folder, const std::string& save, const std::string& just_written) {
    std::vector<logic::BackupGeneration> generations;
    std::error_code ec;
    fs::directory_iterator it(backup_folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (logic::is_generation_of(name, save)) generations.push_back({std::move(name), modified_seconds(*it)});
    }
    for (const auto& name : logic::generations_to_prune(std::move(generations), logic::kGenerationsKept, just_written)) {
        const fs::path path = backup_folder / name;
        // symlink_status does not follow links, so a link to a folder is removed as a link and its
        // target stays.
        std::error_code remove_ec;
        // Single files only: a folder that carries a generation's name is never removed.
        if (fs::is_directory(fs::symlink_status(path, remove_ec))) {
            remove_ec = std::make_error_code(std::errc::is_a_directory);
        } else if (fs::remove(path, remove_ec) && !remove_ec) {
            ks_base::log::info(kTarget, "save backup: pruned old generation {}", name);
            continue;
        }
        // remove returns false without an error when the file was already gone; this gives the
        // warning a reason to print.
        if (!remove_ec) remove_ec = std::make_error_code(std::errc::no_such_file_or_directory);
        ks_base::log::warn(kTarget, "save backup: could not prune {} ({}); retention is best-effort", name,
                          error_text(remove_ec));
    }
}

}  // namespace

void record_outcome(SaveBackupOutcome value) {
    auto guard = recorded().lock();
    if (!guard) ks_base::panic("save backup: the outcome lock is poisoned");
    **guard = std::move(value);
}

// Returns a copy, so the caller holds no lock while using it.
SaveBackupOutcome outcome() {
    auto guard = recorded().lock();
    if (!guard) ks_base::panic("save backup: the outcome lock is poisoned");
    return **guard;
}

// NotRun, FreshProfile and Done give nothing: a fresh profile has no save to lose.
std::optional<std::string> warn_failed() {
    if (std::holds_alternative<Failed>(outcome())) return std::string(kFailedToast);
    return std::nullopt;
}

// Collects the surroundings once, so that the overload works from plain values and can be given
// any time or folder. An unresolved mod directory is passed on as error text and handled there.
void run() {
    RunInputs inputs;
    if (auto dir = shared::utils::mod_directory()) {
        inputs.mod_directory = dir->get();
    } else {
        inputs.mod_directory = std::unexpected(dir.error().to_string());
    }
    inputs.loader_kind = shared::utils::mod_loader_kind();
    inputs.appdata = platform::os::env_var("APPDATA");
    inputs.now = std::chrono::system_clock::now();
    run(inputs);
}

// Every return is preceded by record_outcome, so a finished run does not leave the outcome at
// NotRun. Keep that when adding an exit.
void run(const RunInputs& inputs) {
    if (!inputs.mod_directory) {
        ks_base::log::error(kTarget, "save backup: mod directory unresolved ({}); the active save is NOT backed up this session",
                           inputs.mod_directory.error());
        record_outcome(Failed{fmt::format("mod directory unresolved: {}", inputs.mod_directory.error())});
        return;
    }
    const fs::path& mod_directory = *inputs.mod_directory;
    if (!inputs.appdata || inputs.appdata->empty()) {
        ks_base::log::error(kTarget,
                           "save backup: %APPDATA% is not set; cannot locate the Kestrune save directory, the active save "
                           "is NOT backed up this session");
        record_outcome(Failed{"%APPDATA% not set"});
        return;
    }
    const fs::path save_folder = fs::path(*inputs.appdata) / "Kestrune";
    const Scan scan = scan_candidates(save_folder);
    const auto& candidates = scan.candidates;

    // Loader kind 0 is the one with a profile to read; for other kinds the answer stays empty and
    // the choice rests on the scan.
    const bool mh3 = inputs.loader_kind == 0;
    const std::optional<std::string> answer = mh3 ? read_profile(mod_directory) : std::nullopt;

    std::string name;
    const auto choice = logic::choose_active_save(mh3, answer, candidates);
    if (const auto* listed = std::get_if<logic::ProfileListed>(&choice)) {
        ks_base::log::info(kTarget, "save backup: active save = '{}' (mh3 profile `savefile` line)", listed->name);
        name = listed->name;
    } else if (const auto* newest = std::get_if<logic::Newest>(&choice)) {
        ks_base::log::info(kTarget,
                          "save backup: active save = '{}' (newest save-shaped file under {}; non-mh3 loader, no profile "
                          "to consult)",
                          newest->name, save_folder.string());
        name = newest->name;
    } else if (const auto* missing = std::get_if<logic::ProfileMissing>(&choice)) {
        ks_base::log::info(kTarget,
                          "save backup: mh3 profile save '{}' does not exist yet (fresh profile, first launch) -- nothing "
                          "to back up, and that is normal",
                          missing->name);
        // A missing profile save is recorded as FreshProfile and not as Failed, so warn_failed
        // stays silent on a first launch.
        record_outcome(FreshProfile{missing->name});
        return;
    } else {
        ks_base::log::error(kTarget,
                           "save backup: no save-shaped file under {} and no mh3 profile answer -- the active save is NOT "
                           "backed up this session. If a save exists elsewhere, tell us where; do not assume a copy exists.",
                           save_folder.string());
        record_outcome(Failed{"no save file found"});
        return;
    }

    // The candidate chosen as newest is the file copied; only when it has gone since the scan does
    // the name alone lead the search, which could otherwise pick another folder's older save.
    std::optional<fs::path> source;
    if (std::holds_alternative<logic::Newest>(choice)) {
        // Valid as an index into paths because scan_candidates fills both vectors in step.
        if (auto index = logic::newest_candidate(candidates); index && regular_file_at(scan.paths[*index])) {
            source = scan.paths[*index];
        }
    }
    if (!source) source = locate(save_folder, name);
    if (!source) {
        ks_base::log::error(kTarget, "save backup: '{}' was enumerated but no readable file matches it now; NOT backed up",
                           name);
        record_outcome(Failed{fmt::format("{} vanished between scan and copy", name)});
        return;
    }

    std::error_code ec;
    // An empty source is refused before anything is written, so it cannot become the newest
    // generation and push a good one out through prune.
    const std::uintmax_t size = fs::file_size(*source, ec);
    if (ec || size == 0) {
        ks_base::log::error(kTarget,
                           "save backup: {} is EMPTY (0 bytes) -- refusing to back up a corrupt-looking save; NOT backed "
                           "up this session",
                           source->string());
        record_outcome(Failed{fmt::format("{} is 0 bytes", name)});
        return;
    }

    const fs::path backup_folder = mod_directory / "save-backups";
    fs::create_directories(backup_folder, ec);
    if (ec) {
        ks_base::log::error(kTarget, "save backup: cannot create {} ({}); the active save is NOT backed up this session",
                           backup_folder.string(), error_text(ec));
        record_outcome(Failed{fmt::format("backup dir creation failed: {}", error_text(ec))});
        return;
    }

    // The names present are read just before, so the new backup can avoid one made in the same
    // second.
    const std::string backup_name = logic::unique_name(name, local_stamp(inputs.now), present_names(backup_folder));
    const fs::path destination = backup_folder / backup_name;
    auto copied = copy_atomically(*source, destination);
    if (!copied) {
        ks_base::log::error(kTarget,
                           "save backup: copy {} -> {} FAILED ({}); the active save is NOT backed up this session. Check "
                           "the save is not locked by another tool.",
                           source->string(), destination.string(), copied.error());
        record_outcome(Failed{fmt::format("copy failed: {}", copied.error())});
        return;
    }
    ks_base::log::info(kTarget, "save backup: {} -> {} ({} bytes; {} generation(s) kept, newest first)", source->string(),
                      destination.string(), *copied, logic::kGenerationsKept);
    record_outcome(Done{destination});
    // Runs last and after a successful copy, so a failed backup does not cost an older generation
    // and a failed prune does not alter Done. The new name is passed along so that the choice can
    // take it into account.
    prune(backup_folder, name, backup_name);
}

}  // namespace kestrune_tessary::save_backup
