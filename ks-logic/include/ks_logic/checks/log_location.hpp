#pragma once
// Location labels of this world's data package carry decorations for the client (guarding flag,
// map tile, grant clause) that a player never reads raw. This is their log form: the line the
// connection log shows for a location of this world.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks_logic::log_location {

// Byte position of the grant clause (the earlier of its two markers), or nothing.
std::optional<std::size_t> find_grant_clause(std::string_view label);

// The label without its flag and map suffixes; mode 0 cuts the grant clause, mode 2 keeps it,
// any other mode rewrites its marker to ", sweep: ". "[P] " and "[S] " go in front on request.
std::string format_line(std::string_view label, bool mark_p, std::uint8_t mode, bool mark_s);

}  // namespace ks_logic::log_location
