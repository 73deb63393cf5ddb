#pragma once
// Which material slots of an upgrade cost the flattening lowers: regular smithing stones only,
// and only where the row asks for more than the cap.

#include <cstdint>

namespace ks_logic::upgrade_cost {

// The regular smithing-stone goods (tiers 1..8 and the ancient-dragon stone).
bool is_regular_stone(std::int32_t material);

// Whether a slot holding `count` of `material` is lowered to `cap`: never unless cap is 1..6;
// counts compare as the host's signed 8-bit field.
bool should_clamp(std::int32_t material, std::int8_t count, std::int64_t cap);

// The configured value as the cap the flattening keeps: 0..6, anything below 1 meaning off.
std::int32_t clamp_cap(std::int64_t value);

}  // namespace ks_logic::upgrade_cost
