#pragma once
// The offset between the server's clock and ours, measured once per connection. It can point
// either way, so it is a magnitude with a sign rather than a std::chrono duration that would
// have to guess a range.

#include "tessary_rs/util.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace tessary_rs::util::signed_duration {

struct SignedDuration {
    bool negative = false;
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // below one billion

    friend bool operator==(const SignedDuration&, const SignedDuration&) = default;
};

// `later` minus `earlier`: negative when `earlier` is the later one; equal times give zero,
// never a negative zero.
SignedDuration difference(SystemTime later, SystemTime earlier);

// The same without the broken invariant: nothing when the result leaves the clock's range.
std::optional<SystemTime> checked_offset_time_add(SystemTime t, const SignedDuration& offset);
std::optional<SystemTime> checked_offset_time_sub(SystemTime t, const SignedDuration& offset);

// t + offset: a local time on the server's clock. A result outside the clock's range is a
// broken invariant.
SystemTime offset_time_add(SystemTime t, const SignedDuration& offset);
// t - offset: a time on the server's clock on ours.
SystemTime offset_time_sub(SystemTime t, const SignedDuration& offset);

}  // namespace tessary_rs::util::signed_duration

namespace tessary_rs::util {
using signed_duration::SignedDuration;
}
