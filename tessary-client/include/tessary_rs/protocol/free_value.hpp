#pragma once
// Free JSON values: members that the protocol carries without looking inside (slot data,
// data-storage values, bounce data). They are held as Boost.JSON values; an object read from a
// message keeps the value given last for a repeated key.

#include "tessary_rs/protocol/buffered.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace tessary_rs::protocol {

// Takes a buffered value whole; cannot fail. Non-negative integers that fit the signed range
// become int64 values (as Boost.JSON's own parser makes them), larger ones uint64.
boost::json::value to_free_value(BufferedValue&& v);

Read<boost::json::value> read_free_value(BufferedValue&& v);
// null gives none.
Read<std::optional<boost::json::value>> read_opt_free_value(BufferedValue&& v);

// What a free value is, in the words of the failure texts ("integer `5`", "map", ...).
std::string describe(const boost::json::value& v);

}  // namespace tessary_rs::protocol
