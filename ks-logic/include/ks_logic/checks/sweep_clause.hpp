#pragma once
// The sweep form of a location label: its grant clause rewritten into the names of the bosses
// whose sweeps grant it (", swept by ..."), read from the seed's sweep tables.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ks_logic::sweep_clause {

// Every location id that is a member of a group of "dungeonSweepFlags" or "dungeonSweeps".
using SweepIndex = std::unordered_set<std::int64_t>;

// Nothing when a table is malformed, or when the seed carries no table and does not switch
// sweeps off ("/options/dungeon_sweep" 0 or "none").
std::optional<SweepIndex> read_sweep_maps(const boost::json::value& slot);

// The label without its grant clause (a flag suffix after it stays), unless `keep` holds the id.
std::string clause_text(std::string_view label, std::int64_t location, const SweepIndex* keep);

// The label in sweep form.
std::string sweep_form_label(std::string_view label, std::int64_t location, const boost::json::value& slot);

}  // namespace ks_logic::sweep_clause
