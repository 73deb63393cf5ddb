#include "shared/mod_stack.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/os/env.hpp"
#include "platform/os/named_mutex.hpp"
#include "platform/os/time.hpp"
#include "ks_base/log.hpp"
#include "ks_base/utf8.hpp"
#include "shared/utils.hpp"

namespace shared::mod_stack {

namespace {

constexpr std::string_view kTarget = "shared::mod_stack";
constexpr std::string_view kShuffleHelper = "shufflehelper.dll";
constexpr std::string_view kShuffleHelperReason =
    "it hooks item granting and can leave a connected Tessary game unable to receive items";
constexpr std::string_view kRandomizerLabel = "thequillsmith KS Randomizer";
constexpr int kIncompatibleLooks = 21;
constexpr auto kIncompatibleWait = std::chrono::milliseconds(50);

constexpr std::array<std::string_view, 13> kDataNames = {"msg",   "map",    "chr",   "obj",    "sfx",
                                                          "param", "parts",  "sound", "event",  "script",
                                                          "action", "font", "paramset.bin"};
// What the package installs and what the client writes beside itself as it runs: its settings,
// log, placement file, item reconciler store, save-state files and save backups.
constexpr std::array<std::string_view, 11> kOurNames = {"log",
                                                         "ty-package",
                                                         "tyconfig.json",
                                                         "kestrune_ty.dll",
                                                         "kestrune_tessary.dll",
                                                         "check_lots_table.json",
                                                         "shoplineup_flags.json",
                                                         "death_award_pairs.json",
                                                         "ty-overlay.ini",
                                                         "reconcile.json",
                                                         "save-backups"};
constexpr std::string_view kSaveStatePrefix = "ty_save_";

std::atomic<std::uint8_t> g_icon_override{static_cast<std::uint8_t>(IconOverride::Unknown)};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && n > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are not text either.
            char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            ok = (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
                 (n == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
        }
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            ks_base::append_utf8(out, 0xFFFD);
            ++i;
        }
    }
    return out;
}

std::string_view file_name_of(std::string_view path) {
    auto cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string level_label(std::size_t level) {
    return level == 0 ? std::string("mod directory") : fmt::format("{} level(s) up", level);
}

std::string_view loader_text(int kind) {
    switch (kind) {
        case 0: return "mh3 (mh3_mod_host.dll present)";
        case 1: return "non-mh3 (ModWeaver2 or a host randomizer); using this DLL's own directory";
        default: return "unknown (mod directory never resolved)";
    }
}

std::string refusal_text() {
    return "ShuffleHelper.dll is incompatible with Kestrune Tessary. It hooks item granting and can leave a connected "
           "game unable to receive TY items.\n\n"
           "Remove ShuffleHelper.dll from the randomizer DLL list/output, then relaunch Kestrune.\n\n"
           "The Tessary client has not started.";
}

template <class... A>
void info(fmt::format_string<A...> f, A&&... args) {
    ks_base::log::info(kTarget, f, std::forward<A>(args)...);
}

// A file the client writes, under its own name or under the names its writes leave beside it for
// a while or for good: a temporary file before its rename (".tmp"), or an unreadable copy moved
// aside (".corrupt-<time>").
bool written_by_the_client(std::string_view name) {
    if (auto cut = name.find(".corrupt-"); cut != std::string_view::npos) name = name.substr(0, cut);
    if (ends_with(name, ".tmp")) {
        name.remove_suffix(4);
        // tyconfig.json's rewrite names its temporary file "<name>.<pid>-<serial>.tmp".
        if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                         name.substr(dot + 1).find_first_not_of("0123456789-") == std::string_view::npos) {
            name = name.substr(0, dot);
        }
    }
    if (name.starts_with(kSaveStatePrefix) && ends_with(name, ".json")) return true;
    return std::find(kOurNames.begin(), kOurNames.end(), name) != kOurNames.end();
}

}  // namespace

DirectoryScan classify_directory(const std::vector<DirectoryEntry>& entries) {
    DirectoryScan scan;
    for (const auto& e : entries) {
        const std::string name = lower(e.name);
        std::string display = e.name + (e.is_directory ? "/" : "");
        if (std::find(kDataNames.begin(), kDataNames.end(), name) != kDataNames.end()) {
            scan.data.push_back(std::move(display));
        } else if (name == "menu") {
            scan.menu.push_back(std::move(display));
        } else if (e.ours || written_by_the_client(name) || ends_with(name, ".tables.json")) {
            scan.ours.push_back(std::move(display));
        } else {
            scan.other.push_back(std::move(display));
        }
    }
    for (auto* list : {&scan.data, &scan.menu, &scan.ours, &scan.other}) std::sort(list->begin(), list->end());
    return scan;
}

std::expected<DirectoryScan, std::string> scan_directory(const Path& path) {
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return std::unexpected(ec.message());
    std::vector<DirectoryEntry> entries;
    // The folder of the named mutexes' lock files may be set to one inside the client's folder.
    const Path lock_files = platform::os::named_mutex_folder().lexically_normal();
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ec.message());
        std::error_code type_ec;
        // A link (or junction) to a folder is not a folder of this directory.
        const bool dir = std::filesystem::is_directory(it->symlink_status(type_ec));
        const bool lock_folder = dir && !type_ec && it->path().lexically_normal() == lock_files;
        entries.push_back({valid_utf8(it->path().filename().native()), dir && !type_ec, lock_folder});
    }
    if (ec) return std::unexpected(ec.message());
    return classify_directory(entries);
}

std::vector<LevelRecord> walk_levels(const Path& mod_directory) {
    std::vector<LevelRecord> levels;
    levels.push_back({mod_directory, scan_directory(mod_directory)});
    for (int up = 0; up < 2; ++up) {
        const Path& last = levels.back().path;
        Path parent = last.parent_path();
        if (parent.empty() || parent == last) break;
        levels.push_back({parent, scan_directory(parent)});
    }
    return levels;
}

std::vector<std::string> fingerprint_randomizer(const DirectoryScan& scan) {
    std::vector<std::string> labels;
    for (const auto* list : {&scan.data, &scan.menu, &scan.ours, &scan.other}) {
        for (const auto& name : *list) {
            if (!ends_with(lower(name), ".randomizeopt")) continue;
            if (std::find(labels.begin(), labels.end(), kRandomizerLabel) == labels.end())
                labels.emplace_back(kRandomizerLabel);
        }
    }
    return labels;
}

ModuleAnalysis analyze_modules(const std::vector<Path>& modules, std::optional<std::string_view> windows_directory) {
    std::optional<std::string> windows;
    if (windows_directory && !windows_directory->empty()) windows = lower(*windows_directory);
    ModuleAnalysis analysis;
    analysis.total = modules.size();
    for (const auto& module : modules) {
        const std::string path = valid_utf8(module.native());
        const std::string_view name = file_name_of(path);
        if (name.empty()) continue;
        if (lower(name) == kShuffleHelper) analysis.notable.emplace_back(path, std::string(kShuffleHelperReason));
        if (!(windows && lower(path).starts_with(*windows))) analysis.outside.emplace_back(name);
    }
    std::sort(analysis.outside.begin(), analysis.outside.end());
    analysis.outside.erase(std::unique(analysis.outside.begin(), analysis.outside.end()), analysis.outside.end());
    return analysis;
}

IconOverride check_icon_override(int loader_kind, const std::vector<LevelRecord>& levels) {
    if (loader_kind == 0) return IconOverride::Applies;
    if (loader_kind != 1) return IconOverride::Unknown;
    bool any_readable = false;
    for (const auto& level : levels) {
        if (!level.scan) continue;
        any_readable = true;
        for (const auto& name : level.scan->menu)
            if (lower(name) == "menu/") return IconOverride::ByHand;
    }
    return any_readable ? IconOverride::NotLoaded : IconOverride::Unknown;
}

void report_with(const ReportInputs& in) {
    info("mod stack: loader = {}", loader_text(in.loader_kind));
    if (!in.mod_directory) {
        ks_base::log::warn(kTarget, "mod stack: mod directory unresolved ({}); cannot probe for co-loaded mods",
                  in.mod_directory.error());
        return;
    }
    const Path& dir = *in.mod_directory;
    info("mod stack: mod directory = {}", dir.string());

    const auto levels = walk_levels(dir);
    std::vector<std::string> fingerprints;
    std::optional<Path> first_data_level;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto& level = levels[i];
        if (!level.scan) {
            info("mod stack: {} ({}) not readable ({})", level_label(i), level.path.string(), level.scan.error());
            continue;
        }
        for (auto& label : fingerprint_randomizer(*level.scan)) {
            if (std::find(fingerprints.begin(), fingerprints.end(), label) == fingerprints.end())
                fingerprints.push_back(std::move(label));
        }
        if (!level.scan->data.empty()) {
            if (!first_data_level) first_data_level = level.path;
            info("mod stack: THIRD-PARTY DATA MOD at {} ({}) -- {}.", level_label(i), level.path.string(),
                 fmt::join(level.scan->data, ", "));
        }
    }
    if (first_data_level) {
        info("mod stack: a co-loaded data mod is SUPPORTED (quill's enemy rando is the expected case), but treat this "
             "session as NON-VANILLA: enemy/arena bindings, params, ESD talk scripts and FMG strings may not be the "
             "game's own. Do not use this session as an oracle for vanilla ids.");
    } else {
        info("mod stack: no third-party data files in our mod directory or its {} parents. NOTE a DLL-only mod, or a "
             "data mod installed further away, is still invisible here.",
             2);
    }
    if (!fingerprints.empty()) info("mod stack: fingerprinted randomizer(s): {}", fmt::join(fingerprints, ", "));

    const IconOverride verdict = check_icon_override(in.loader_kind, levels);
    g_icon_override.store(static_cast<std::uint8_t>(verdict), std::memory_order_relaxed);
    switch (verdict) {
        case IconOverride::Applies: info("mod stack: TY flower icon override applies (mh3 read ty.mh3's package line)."); break;
        case IconOverride::ByHand:
            info("mod stack: a top-level menu/ is present under a non-mh3 loader, so the TY flower icon override looks "
                 "installed by hand. NOT VERIFIED -- we can see the folder, not the sprite sheet inside it.");
            break;
        case IconOverride::NotLoaded:
            ks_base::log::warn(kTarget,
                      "mod stack: THE TY FLOWER ICON OVERRIDE IS NOT LOADED. It ships as a mh3 package and only ty.mh3 "
                      "pulls it in, so under this loader icon cell 92 stays the vanilla TELESCOPE -- every TY shop "
                      "slot and every check placeholder will wear one. Nothing else is affected: the NAMES are written "
                      "at runtime, so an TY item still reads 'TY: <item> / For: <owner>', and that is the reliable "
                      "marker here.");
            ks_base::log::warn(kTarget,
                      "mod stack: to fix it, copy the `menu` folder from {} into {}, then relaunch. (Re-running the "
                      "host randomizer may overwrite its own output folder, so re-copy if the telescopes come back.)",
                      (dir / "ty-package").string(), first_data_level.value_or(dir).string());
            break;
        case IconOverride::Unknown:
            info("mod stack: TY flower icon override status unknown (loader or directory unresolved).");
            break;
    }

    if (auto modules = in.loaded_modules ? in.loaded_modules() : std::expected<std::vector<Path>, ks_base::Error>(std::unexpected(ks_base::Error("no module list")))) {
        const auto analysis = analyze_modules(*modules, in.system_root);
        info("mod stack: {} module(s) loaded, {} from outside the Windows directory: [{}]", analysis.total,
             analysis.outside.size(), fmt::join(analysis.outside, ", "));
        for (const auto& [path, reason] : analysis.notable) ks_base::log::warn(kTarget, "mod stack: {} IS LOADED -- {}.", path, reason);
    } else {
        info("mod stack: loaded-module list unavailable ({})", modules.error());
    }

    if (levels.front().scan) {
        const auto& scan = *levels.front().scan;
        if (!scan.menu.empty()) {
            info("mod stack: ambiguous (ours ships these under ty-package/, so a top-level copy is foreign or a "
                 "flattened install): {}",
                 fmt::join(scan.menu, ", "));
        }
        info("mod stack: ours = [{}]", fmt::join(scan.ours, ", "));
        info("mod stack: other = [{}]", fmt::join(scan.other, ", "));
    }
}

void report() {
    ReportInputs inputs;
    auto dir = utils::mod_directory();
    if (dir) inputs.mod_directory = dir->get();
    else inputs.mod_directory = std::unexpected(dir.error());
    inputs.loader_kind = utils::mod_loader_kind();
    inputs.loaded_modules = [] { return utils::loaded_modules(); };
    inputs.system_root = platform::os::env_var("SystemRoot");
    report_with(inputs);
}

std::uint8_t icon_override_status() { return g_icon_override.load(std::memory_order_relaxed); }

std::optional<std::string> check_incompatible_with(const std::expected<Path, ks_base::Error>& mod_directory,
                                                   const ModuleLister& loaded_modules, const Waiter& wait) {
    bool file_beside = false;
    if (mod_directory) {
        for (const auto& level : walk_levels(*mod_directory)) {
            if (!level.scan) continue;
            for (const auto* list : {&level.scan->data, &level.scan->menu, &level.scan->ours, &level.scan->other}) {
                for (const auto& name : *list) {
                    std::string_view bare = name;
                    while (bare.ends_with('/')) bare.remove_suffix(1);
                    if (lower(bare) == kShuffleHelper) file_beside = true;
                }
            }
        }
    }
    for (int look = 1; look <= kIncompatibleLooks; ++look) {
        if (auto modules = loaded_modules()) {
            if (!analyze_modules(*modules, std::nullopt).notable.empty()) return refusal_text();
        }
        if (!file_beside || look == kIncompatibleLooks) return std::nullopt;
        wait(kIncompatibleWait);
    }
    return std::nullopt;
}

std::optional<std::string> check_incompatible() {
    std::expected<Path, ks_base::Error> dir = std::unexpected(ks_base::Error("unresolved"));
    if (auto found = utils::mod_directory()) dir = found->get();
    else dir = std::unexpected(found.error());
    return check_incompatible_with(
        dir, [] { return utils::loaded_modules(); }, [](std::chrono::milliseconds d) { platform::os::sleep_for(d); });
}

}  // namespace shared::mod_stack
