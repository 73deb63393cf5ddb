/*
 * Loads the flag-poll table from a JSON file in the mod folder and picks the dungeon sweep groups
 * out of slot data. Reading and interpreting are separate steps: read_config_file finds the folder
 * and fills a ConfigFile, and config_of turns that into a FlagPollConfig without the location
 * flags that fall in the client's reserved band. A missing file, or text that does not parse, ends
 * in a default config and not in an error.
 */
#include "kestrune_tessary/checks/flagpoll.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ks_logic/core/slot_data.hpp"
#include "ks_base/log.hpp"
#include "shared/utils.hpp"

namespace kestrune_tessary::flagpoll {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::core";
constexpr std::string_view kFileName = "tyconfig.json";

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // An empty file makes this set failbit on text, not on in, so it comes back as an empty string
    // and stays distinct from a file that cannot be opened.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

// The client keeps its own records in a band of event flags; a location guarded by one of them
// would make the sweep flush write over those records.
void drop_client_band(FlagPollConfig& config, const std::filesystem::path& path) {
    std::vector<std::uint32_t> dropped;
    std::erase_if(config.location_flags, [&](const auto& entry) {
        if (!ks_logic::slot_data::is_client_reserved_flag(entry.second)) return false;
        dropped.push_back(entry.second);
        return true;
    });
    if (dropped.empty()) return;
    // Two locations may share one flag; both entries are erased, but the warning names the flag
    // once: 7, 5, 7 is listed as 5, 7.
    std::sort(dropped.begin(), dropped.end());
    dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
    ks_base::log::warn(kTarget,
                      "flag-poll: {} `location_flags` names event flag(s) [{}] inside the client's own band {}..{} "
                      "-- DROPPED (the client keeps its save marker and receipts there)",
                      path.string(), fmt::join(dropped, ", "), ks_logic::slot_data::kClientFlagBandFirst,
                      ks_logic::slot_data::kClientFlagBandLast);
}

}  // namespace

ConfigFile read_config_file_in(const std::optional<std::filesystem::path>& folder) {
    ConfigFile file;
    if (!folder) return file;
    file.path = *folder / kFileName;
    // The path stays set even when the read fails, which lets config_of tell no folder from no
    // file: the first returns without a log line, the second still logs the counts.
    file.text = read_whole(*file.path);
    return file;
}

ConfigFile read_config_file() {
    auto dir = shared::utils::mod_directory();
    if (!dir) return {};
    return read_config_file_in(dir->get());
}

FlagPollConfig config_of(const ConfigFile& file) {
    FlagPollConfig config;
    if (!file.path) return config;
    const auto& path = *file.path;
    if (file.text) {
        if (auto parsed = ks_logic::flagpoll::parse_config(*file.text)) {
            config = std::move(*parsed);
            drop_client_band(config, path);
            ks_base::log::info(kTarget, "flag-poll: merged table {}", path.string());
        } else {
            ks_base::log::warn(kTarget, "flag-poll: {} exists but is not valid JSON -- ignored", path.string());
        }
    }
    ks_base::log::info(kTarget, "flag-poll config: {} location flags, {} sweep flags", config.location_flags.size(),
                      config.sweep_flags.size());
    return config;
}

ks_logic::flagpoll::FlagSweepGroups read_dungeon_sweep_flags(const boost::json::value& slot) {
    // A slot that is not an object and an object without the key both reach read_flag_groups as a
    // null pointer.
    const auto* obj = slot.if_object();
    return ks_logic::flagpoll::read_flag_groups(obj == nullptr ? nullptr : obj->if_contains("dungeonSweepFlags"));
}

ks_logic::flagpoll::LocationSweepGroups read_dungeon_sweeps(const boost::json::value& slot) {
    const auto* obj = slot.if_object();
    return ks_logic::flagpoll::read_location_groups(obj == nullptr ? nullptr : obj->if_contains("dungeonSweeps"));
}

}  // namespace kestrune_tessary::flagpoll
