#pragma once
// The capital's two variants: which of its flags the seed names, and the writes that make the
// burn, world-burn and pre-burn flags agree with where the player stands or warps to.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks_logic::capital {

struct CapitalReleaseRow {
    std::uint32_t row = 0;
    std::uint32_t expected = 0;
    std::uint32_t replacement = 0;
    bool operator==(const CapitalReleaseRow&) const = default;
};

struct CapitalConfig {
    std::vector<std::uint32_t> ashen_play_regions;
    std::vector<std::uint32_t> royal_play_regions;
    std::vector<CapitalReleaseRow> release_rows;
    std::optional<std::uint32_t> world_burn_flag;
    std::optional<std::uint32_t> pre_burn_flag;
    std::uint32_t burn_flag = 0;
    std::uint32_t burn_done_flag = 0;
    bool operator==(const CapitalConfig&) const = default;
};

// A desired burn state or a flag value: off, on, or (desired) no decision / (flag) not configured.
inline constexpr std::uint8_t kOff = 0;
inline constexpr std::uint8_t kOn = 1;
inline constexpr std::uint8_t kNone = 2;

struct CapitalState {
    bool burn = false;
    std::optional<bool> world_burn;
    std::optional<bool> pre_burn;
    bool operator==(const CapitalState&) const = default;
};

// One tri-state per flag: 0 write off, 1 write on, 2 no write.
struct CapitalWrites {
    std::uint8_t burn = kNone;
    std::uint8_t world_burn = kNone;
    std::uint8_t pre_burn = kNone;
    bool any() const { return burn != kNone || world_burn != kNone || pre_burn != kNone; }
    bool operator==(const CapitalWrites&) const = default;
};

// Every required key present and sound, or nothing.
std::optional<CapitalConfig> parse_capital_config(const boost::json::value& slot);

// `burn`, `world_burn`, `pre_burn`: 0, 1, or 2 for not configured.
CapitalWrites plan_writes(bool enabled, std::uint8_t desired, std::uint8_t burn, std::uint8_t world_burn,
                          std::uint8_t pre_burn);

// The raw play region, folded, is one of the ashen capital's.
bool in_ashen_region(const CapitalConfig& config, std::uint32_t raw_play_region);
std::uint32_t fold(std::uint32_t raw_play_region);

// The burn state a warp to `argument` asks for: 2 when it names no grace.
std::uint8_t warp_target_state(const CapitalConfig& config, std::uint32_t argument, bool known_grace);

// Debug forms for the log: CapitalState { burn: true, world_burn: Some(false), pre_burn: None }.
std::string debug_text(const CapitalState& state);
std::string debug_text(const CapitalWrites& writes);
std::string optional_text(const std::optional<std::uint32_t>& value);

}  // namespace ks_logic::capital
