/*
 * Measures the signed distance between two system times and moves a time by such a distance. A
 * SignedDuration is a sign plus a magnitude in seconds and nanoseconds; shift turns the magnitude
 * into clock ticks and then adds or subtracts it. The checked functions return nothing on
 * overflow, while the plain ones panic.
 */
#include "tessary_rs/util/signed_duration.hpp"

#include "ks_base/panic.hpp"

#include <limits>

namespace tessary_rs::util::signed_duration {
namespace {

using Rep = SystemTime::duration::rep;
using Period = SystemTime::duration::period;
static_assert(Period::num == 1 && Period::den <= 1'000'000'000 && 1'000'000'000 % Period::den == 0,
              "the system clock ticks in a whole divisor of a second");
constexpr Rep kTicksPerSecond = Period::den;
// 1 for a clock that ticks in nanoseconds, 1000 for one that ticks in microseconds.
constexpr std::uint32_t kNanosPerTick = 1'000'000'000 / Period::den;

// The magnitude in clock ticks, or nothing when it does not fit the clock's representation.
bool to_ticks(const SignedDuration& d, Rep& out) {
    constexpr Rep max = std::numeric_limits<Rep>::max();
    // Comparing with the quotient first keeps the multiplication below from overflowing.
    if (d.seconds > static_cast<std::uint64_t>(max / kTicksPerSecond)) return false;
    Rep ticks = static_cast<Rep>(d.seconds) * kTicksPerSecond;
    // Parts finer than a tick are dropped: with microsecond ticks, 1999 ns count as 1.
    Rep frac = static_cast<Rep>(d.nanoseconds / kNanosPerTick);
    if (ticks > max - frac) return false;
    out = ticks + frac;
    return true;
}

std::optional<SystemTime> shift(SystemTime t, const SignedDuration& d, bool add) {
    Rep ticks = 0;
    if (!to_ticks(d, ticks)) return std::nullopt;
    Rep base = t.time_since_epoch().count();
    Rep result = 0;
    // Adding a negative offset and subtracting a positive one both subtract; the other two
    // combinations add. The builtins report overflow, which would be undefined with plain signed
    // arithmetic.
    bool overflow = (add != d.negative) ? __builtin_add_overflow(base, ticks, &result)
                                        : __builtin_sub_overflow(base, ticks, &result);
    if (overflow) return std::nullopt;
    return SystemTime{SystemTime::duration{result}};
}

SystemTime shift_or_panic(SystemTime t, const SignedDuration& d, bool add) {
    auto r = shift(t, d, add);
    if (!r) ks_base::panic("overflow when adding duration to instant");
    // This relies on panic not returning, as r is empty in that case.
    return *r;
}

}  // namespace

SignedDuration difference(SystemTime later, SystemTime earlier) {
    Rep a = later.time_since_epoch().count();
    Rep b = earlier.time_since_epoch().count();
    SignedDuration d;
    // The sign is kept apart from the magnitude: -1.5 s is negative with 1 second and 500000000
    // nanoseconds. Equal times give a zero that is not negative.
    d.negative = a < b;
    // Unsigned arithmetic: the distance between any two representable times fits.
    std::uint64_t ticks = d.negative ? static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a)
                                     : static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b);
    d.seconds = ticks / static_cast<std::uint64_t>(kTicksPerSecond);
    d.nanoseconds = static_cast<std::uint32_t>(ticks % static_cast<std::uint64_t>(kTicksPerSecond)) * kNanosPerTick;
    return d;
}

std::optional<SystemTime> checked_offset_time_add(SystemTime t, const SignedDuration& offset) {
    return shift(t, offset, true);
}
std::optional<SystemTime> checked_offset_time_sub(SystemTime t, const SignedDuration& offset) {
    return shift(t, offset, false);
}
SystemTime offset_time_add(SystemTime t, const SignedDuration& offset) { return shift_or_panic(t, offset, true); }
SystemTime offset_time_sub(SystemTime t, const SignedDuration& offset) { return shift_or_panic(t, offset, false); }

}  // namespace tessary_rs::util::signed_duration
