#pragma once
// Integer views of parsed JSON numbers as the save-state codec and the bingo values it embeds use
// them, and the words of their reading failures.

#include <boost/json/value.hpp>

#include "core/json_integers.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace ks_logic::save_state::detail {

using ks_logic::detail::as_i64;
using ks_logic::detail::as_non_negative;
using ks_logic::detail::is_integer;

// The words a reading failure uses for the value it found: "integer `-1`", "floating point `7.5`",
// "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe(const boost::json::value& v);

}  // namespace ks_logic::save_state::detail
