#pragma once
// Points in time on the wire: a JSON number of seconds since 1970-01-01 00:00:00 UTC.

#include "tessary_rs/protocol/buffered.hpp"

#include <boost/json/fwd.hpp>

#include <chrono>

namespace tessary_rs::util {

// A moment of the system clock. Values read from the wire are whole seconds; the range is the
// system clock's own, so every value read converts without overflow.
using SystemTime = std::chrono::system_clock::time_point;

// Any JSON number: rounded to the nearest whole second, halves away from zero; negative numbers
// lie before the epoch. Failures: "invalid type: {}, expected f64" for a non-number,
// "overflow when converting float to duration" for a magnitude of 2^64 seconds or more, and
// "timestamp is outside the range of the system time type" for what the clock cannot hold.
protocol::Read<SystemTime> seconds_to_system_time(const protocol::BufferedValue& v);
protocol::Read<SystemTime> seconds_to_system_time(const boost::json::value& v);
protocol::Read<SystemTime> seconds_to_system_time(double seconds);

}  // namespace tessary_rs::util
