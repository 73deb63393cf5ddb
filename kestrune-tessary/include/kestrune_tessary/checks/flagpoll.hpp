#pragma once
// The flag poll's tables: the extra location flags and sweep groups a user may add to the
// connection configuration file ("location_flags" and "sweep_flags" of "tyconfig.json" in the mod
// directory), and the seed's two sweep-group tables. Read once per connection while the slot data
// is applied.
//
// Log target: "kestrune_tessary::core".

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <optional>

#include "ks_logic/checks/flagpoll.hpp"

namespace kestrune_tessary::flagpoll {

using ks_logic::flagpoll::FlagPollConfig;

// The configuration file's tables, read anew; never fails (a missing or broken file gives empty
// tables). Location flags inside the client's own flag band are dropped with one warning.
FlagPollConfig load_config();
// The same for the file in `folder`; without a folder, empty tables and no line.
FlagPollConfig load_config_in(const std::optional<std::filesystem::path>& folder);

// "dungeonSweepFlags" (trigger flag -> members) and "dungeonSweeps" (own location -> members).
ks_logic::flagpoll::FlagSweepGroups read_dungeon_sweep_flags(const boost::json::value& slot);
ks_logic::flagpoll::LocationSweepGroups read_dungeon_sweeps(const boost::json::value& slot);

}  // namespace kestrune_tessary::flagpoll
