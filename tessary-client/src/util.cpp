/*
 * Converts seconds since the clock's epoch, as found in parsed input, to a system time on a whole
 * second. The overloads for parsed values pick out the number kinds and pass them on as double, so
 * rounding and range checks happen in one place. Failures are returned as errors, not thrown.
 */
#include "tessary_rs/util.hpp"

#include "tessary_rs/protocol/free_value.hpp"

#include <cmath>

namespace tessary_rs::util {

protocol::Read<SystemTime> seconds_to_system_time(double seconds) {
    double whole = std::round(seconds);  // halves away from zero
    // Infinity fails the size test, but NaN compares false with every number and needs a test of
    // its own.
    if (std::isnan(whole) || std::fabs(whole) >= 18446744073709551616.0) {
        return std::unexpected(protocol::ReadError("overflow when converting float to duration"));
    }
    // The clock counts in its own ticks; keep to what it can hold without overflow.
    using Rep = SystemTime::duration::rep;
    constexpr double ticks_per_second = static_cast<double>(SystemTime::period::den) /
                                        static_cast<double>(SystemTime::period::num);
    constexpr double limit = static_cast<double>(std::numeric_limits<Rep>::max()) / ticks_per_second;
    // With nanosecond ticks the limit is about 9223372036.85, so 9223372035 is the last second
    // accepted. The test must precede the cast, since converting an out-of-range double to an
    // integer is undefined.
    if (std::fabs(whole) >= std::floor(limit)) {
        return std::unexpected(
            protocol::ReadError("timestamp is outside the range of the system time type"));
    }
    auto secs = std::chrono::seconds(static_cast<std::int64_t>(whole));
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(secs));
}

protocol::Read<SystemTime> seconds_to_system_time(const protocol::BufferedValue& v) {
    if (auto* u = v.get_if<std::uint64_t>()) return seconds_to_system_time(static_cast<double>(*u));
    if (auto* s = v.get_if<std::int64_t>()) return seconds_to_system_time(static_cast<double>(*s));
    if (auto* d = v.get_if<double>()) return seconds_to_system_time(*d);
    return std::unexpected(protocol::invalid_type(protocol::describe(v), "f64"));
}

protocol::Read<SystemTime> seconds_to_system_time(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::int64: return seconds_to_system_time(static_cast<double>(v.get_int64()));
        case boost::json::kind::uint64: return seconds_to_system_time(static_cast<double>(v.get_uint64()));
        case boost::json::kind::double_: return seconds_to_system_time(v.get_double());
        // A number inside a string is refused like any other kind; nothing is parsed here.
        default: return std::unexpected(protocol::invalid_type(protocol::describe(v), "f64"));
    }
}

}  // namespace tessary_rs::util
