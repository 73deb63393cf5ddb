/*
 * Decides which flags must be written to bring the capital into a wanted state, and reads the
 * settings for this from JSON. parse_capital_config yields a config only if its required keys are
 * usable. in_ashen_region and warp_target_state compare a region or a warp argument with the ashen
 * list of that config, and plan_writes compares a desired state with current readings. States are
 * kNone, kOff or kOn, with kNone standing for unknown or leave alone. The functions only compute;
 * carrying out the writes is up to the caller.
 */
#include "ks_logic/progression/capital.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <boost/json/value.hpp>

#include "core/json_integers.hpp"

namespace ks_logic::capital {

namespace {

using ks_logic::detail::as_i64;
using ks_logic::detail::as_non_negative;

const boost::json::value* member(const boost::json::value& slot, std::string_view key) {
    const auto* object = slot.if_object();
    return object == nullptr ? nullptr : object->if_contains(key);
}

// Zero is returned as a value here, which lets parse_capital_config reject it for required keys
// and optional_flag treat it as absent.
std::optional<std::uint32_t> required_flag(const boost::json::value& slot, std::string_view key) {
    const auto* v = member(slot, key);
    if (v == nullptr) return std::nullopt;
    const auto n = as_non_negative(*v);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> optional_flag(const boost::json::value& slot, std::string_view key) {
    auto flag = required_flag(slot, key);
    if (flag && *flag == 0) return std::nullopt;
    return flag;
}

// Every element an integer of the signed range, or nothing at all.
std::optional<std::vector<std::uint32_t>> region_list(const boost::json::value& slot, std::string_view key) {
    const auto* v = member(slot, key);
    if (v == nullptr || !v->is_array()) return std::nullopt;
    std::vector<std::uint32_t> out;
    for (const auto& element : v->get_array()) {
        const auto n = as_i64(element);
        if (!n) return std::nullopt;
        // A negative element wraps, -1 becoming 4294967295. A raw region with the same bits passes
        // through fold unchanged, so the two still compare equal.
        out.push_back(static_cast<std::uint32_t>(*n));
    }
    return out;
}

std::string bool_option(const std::optional<bool>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string write_option(std::uint8_t w) { return w == kNone ? "None" : fmt::format("Some({})", w == kOn); }

}  // namespace

std::optional<CapitalConfig> parse_capital_config(const boost::json::value& slot) {
    CapitalConfig config;
    const auto burn = required_flag(slot, "capitalBurnFlag");
    const auto done = required_flag(slot, "capitalBurnDoneFlag");
    auto ashen = region_list(slot, "capitalAshenPlayRegions");
    auto royal = region_list(slot, "capitalRoyalPlayRegions");
    if (!burn || !done || !ashen || !royal) return std::nullopt;
    // A zero flag or an empty list voids the whole config, so code holding a config can count on
    // nonzero burn flags and at least one region on each side.
    if (*burn == 0 || *done == 0 || ashen->empty() || royal->empty()) return std::nullopt;
    config.burn_flag = *burn;
    config.burn_done_flag = *done;
    config.ashen_play_regions = std::move(*ashen);
    config.royal_play_regions = std::move(*royal);
    if (const auto* rows = member(slot, "capitalReleaseRows"); rows != nullptr && rows->is_array()) {
        for (const auto& element : rows->get_array()) {
            const auto* row = element.if_array();
            // Release rows are optional and judged one at a time: a short or malformed row is
            // skipped without failing the config, and a longer one contributes its first three
            // numbers.
            if (row == nullptr || row->size() < 3) continue;
            const auto a = as_non_negative((*row)[0]);
            const auto b = as_non_negative((*row)[1]);
            const auto c = as_non_negative((*row)[2]);
            if (!a || !b || !c) continue;
            config.release_rows.push_back(
                {static_cast<std::uint32_t>(*a), static_cast<std::uint32_t>(*b), static_cast<std::uint32_t>(*c)});
        }
    }
    config.world_burn_flag = optional_flag(slot, "capitalWorldBurnFlag");
    config.pre_burn_flag = optional_flag(slot, "capitalPreBurnFlag");
    return config;
}

CapitalWrites plan_writes(bool enabled, std::uint8_t desired, std::uint8_t burn, std::uint8_t world_burn,
                          std::uint8_t pre_burn) {
    CapitalWrites writes;
    if (!enabled || desired == kNone) return writes;
    if (burn != desired) writes.burn = desired;
    // A kNone reading means the flag is not known, so it is left alone. With desired kOn, burn
    // kOff, world_burn kNone and pre_burn kOn, the plan is burn on and pre-burn off; planning
    // again once those values read back gives no writes.
    if (world_burn != kNone && world_burn != desired) writes.world_burn = desired;
    // The pre-burn flag only ever goes off: the host sets it itself before the burn.
    if (desired == kOn && pre_burn == kOn) writes.pre_burn = kOff;
    return writes;
}

std::uint32_t fold(std::uint32_t raw) {
    // This id is an exception to the division below, which would give 61010.
    if (raw == 6101010) return 10000;
    // Ids under a million are kept and longer ones lose two digits, so 1100000 becomes 11000. The
    // signed comparison makes ids with the top bit set negative, and they pass through undivided.
    return static_cast<std::int32_t>(raw) < 1'000'000 ? raw : raw / 100;
}

bool in_ashen_region(const CapitalConfig& config, std::uint32_t raw_play_region) {
    // Only the argument is folded, so the configured list must already hold folded ids.
    const auto folded = fold(raw_play_region);
    return std::find(config.ashen_play_regions.begin(), config.ashen_play_regions.end(), folded) !=
           config.ashen_play_regions.end();
}

std::uint8_t warp_target_state(const CapitalConfig& config, std::uint32_t argument, bool known_grace) {
    if (!known_grace || argument == 0) return kNone;
    if (argument < 10'000'000 || argument > 99'999'999) return kOff;
    // The first four of the eight digits, times ten, form the region id: 11001234 / 10000 is 1100,
    // which gives 11000.
    const std::uint32_t bucket = (argument / 10000) * 10;
    return std::find(config.ashen_play_regions.begin(), config.ashen_play_regions.end(), bucket) !=
                   config.ashen_play_regions.end()
               ? kOn
               : kOff;
}

std::string debug_text(const CapitalState& state) {
    return fmt::format("CapitalState {{ burn: {}, world_burn: {}, pre_burn: {} }}", state.burn,
                       bool_option(state.world_burn), bool_option(state.pre_burn));
}

std::string debug_text(const CapitalWrites& writes) {
    return fmt::format("CapitalWrites {{ burn: {}, world_burn: {}, pre_burn: {} }}", write_option(writes.burn),
                       write_option(writes.world_burn), write_option(writes.pre_burn));
}

std::string optional_text(const std::optional<std::uint32_t>& value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

}  // namespace ks_logic::capital
