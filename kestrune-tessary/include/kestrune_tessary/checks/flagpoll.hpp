#pragma once
// The flag poll's tables: the extra location flags and sweep groups a user may add to the
// connection configuration file ("location_flags" and "sweep_flags" of "tyconfig.json" in the mod
// directory), and the seed's two sweep-group tables. The file is read off the frame while the
// connection is made; the slot-data application turns what was read into the tables.
//
// Log target: "kestrune_tessary::core".

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "ks_logic/checks/flagpoll.hpp"

namespace kestrune_tessary::flagpoll {

using ks_logic::flagpoll::FlagPollConfig;

// The configuration file as read: where it lies (nothing when the mod directory is unknown) and
// its text (nothing when it cannot be read). Reads the file: never on a frame.
struct ConfigFile {
    std::optional<std::filesystem::path> path;
    std::optional<std::string> text;
    friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};
ConfigFile read_config_file();
ConfigFile read_config_file_in(const std::optional<std::filesystem::path>& folder);

// The tables of a file read before; never fails (a missing or broken file gives empty tables).
// Location flags inside the client's own flag band are dropped with one warning. Without a
// path, empty tables and no line.
FlagPollConfig config_of(const ConfigFile& file);

// "dungeonSweepFlags" (trigger flag -> members) and "dungeonSweeps" (own location -> members).
ks_logic::flagpoll::FlagSweepGroups read_dungeon_sweep_flags(const boost::json::value& slot);
ks_logic::flagpoll::LocationSweepGroups read_dungeon_sweeps(const boost::json::value& slot);

}  // namespace kestrune_tessary::flagpoll
