#pragma once
// A diagnostic switch that lets the player feel two trap effects on demand, without a seed or a
// server: nightfall (F9) and a two-second blackout (F11). Both wear off by themselves.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune_tessary::trap_feel_probe {

enum class Effect { Nightfall, Blackout };

// The companion library that owns F9 while it is loaded.
inline constexpr std::string_view kCameraLibrary = "ks_tobbin.dll";

bool enabled();
// Every overlay frame, on or off: the banner once, then the blackout timer.
void tick(std::uint64_t now_ms);
// The toast text when the effect took.
std::optional<std::string> apply_effect(Effect effect, std::uint64_t now_ms);

namespace test_support {
void reset_process_state();
}

}  // namespace kestrune_tessary::trap_feel_probe
