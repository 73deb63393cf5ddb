#pragma once
// The companion-ability library (ks_tobbin.dll): binding to it when the mod loader has loaded it,
// its calls, the reset to vanilla values, and the per-frame synchronisation of the unlocks the
// player has received. The library is bound for one operation at a time and released after it.

#include "ks_logic/integrations/tobbin.hpp"
#include "platform/os/library.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ks_logic::toast {
struct ToastQueue;
}

namespace kestrune_tessary::tobbin {

using ks_logic::tobbin::AddonConfig;
using ks_logic::tobbin::AddonState;
using ks_logic::tobbin::CapabilityState;
using ks_logic::tobbin::SpraypackState;
using ks_logic::tobbin::StatState;
using ks_logic::tobbin::TobbinConfig;
using ks_logic::tobbin::TobbinSyncState;
using ks_logic::tobbin::Addon;

inline constexpr const char* kModuleName = "ks_tobbin.dll";

using AbiVersionFn = std::uint32_t (*)();
using SetCapabilitiesFn = std::int32_t (*)(std::uint32_t managed, std::uint32_t unlocked);
using GetStateFn = std::int32_t (*)(CapabilityState* out);
using SetStatsFn = std::int32_t (*)(std::uint32_t max_wedges, std::uint32_t power_basis_points);
using GetStatsStateFn = std::int32_t (*)(StatState* out);
using SetSpraypackFn = std::int32_t (*)(std::uint8_t enabled, std::uint32_t nozzles, std::uint32_t tank_level);
using GetSpraypackStateFn = std::int32_t (*)(SpraypackState* out);
using SetAddonFn = std::int32_t (*)(std::uint8_t enabled, std::uint32_t unlocked);
using GetAddonStateFn = std::int32_t (*)(AddonState* out);

// One binding: the module reference and the entry points. An optional setter is kept only when
// its getter was found too.
struct TobbinAbi {
    platform::os::BoundLibrary module;
    AbiVersionFn abi_version = nullptr;
    SetCapabilitiesFn set_capabilities = nullptr;
    GetStateFn get_state = nullptr;
    SetStatsFn set_stats = nullptr;
    GetStatsStateFn get_stats_state = nullptr;
    SetSpraypackFn set_spraypack = nullptr;
    GetSpraypackStateFn get_spraypack_state = nullptr;
    SetAddonFn set_hatling = nullptr;
    GetAddonStateFn get_hatling_state = nullptr;
    SetAddonFn set_dashling = nullptr;
    GetAddonStateFn get_dashling_state = nullptr;

    ks_logic::tobbin::PairsPresent pairs() const;
};

std::expected<TobbinAbi, std::string> load_abi();

std::expected<CapabilityState, std::string> read_capability_state(const TobbinAbi& abi);
std::optional<std::string> push_capabilities(const TobbinAbi& abi, std::uint32_t managed, std::uint32_t unlocked);
std::optional<std::string> push_stats(const TobbinAbi& abi, std::uint32_t max_wedges, std::uint32_t power_basis_points);
std::expected<StatState, std::string> read_stat_state(const TobbinAbi& abi);
std::optional<std::string> push_spraypack(const TobbinAbi& abi, bool enabled, std::uint32_t nozzles,
                                          std::uint32_t tank_level);
std::expected<SpraypackState, std::string> read_spraypack_state(const TobbinAbi& abi);
std::optional<std::string> push_addon(const TobbinAbi& abi, Addon addon, const AddonConfig& config);
std::expected<AddonState, std::string> read_addon_state(const TobbinAbi& abi, Addon addon);

// Pushes the vanilla values (when a configuration is held) and empties the state.
void reset_to_vanilla(TobbinSyncState& state);

std::optional<std::string> adopt_config(TobbinSyncState& state, const std::string& identity,
                                        std::optional<TobbinConfig> config);
// Folds received items (index, framework item id), in stream order, each index once, into the
// fold under way; the progress takes the fold once it has reached the length of the stream it was
// begun for. The step begins one for the stream's length and hands it the stream a share at a
// time; without a fold under way the list is the whole stream and the progress takes it at once.
// Nothing happens without a configuration.
void fold_received_items(TobbinSyncState& state, const std::vector<std::pair<std::uint64_t, std::int64_t>>& items);
std::optional<std::string> sync_capabilities(TobbinSyncState& state);
bool should_report(TobbinSyncState& state, const std::string& text, std::uint64_t now_ms);
bool config_equal(const TobbinConfig& a, const TobbinConfig& b);

// What the core tick hands the companion step of one frame.
struct StepInputs {
    // Set while the connection driver holds a connected client.
    struct Connected {
        std::string identity;
        const boost::json::value* slot_data = nullptr;
        std::uint64_t received_count = 0;
        // The framework item id at a stream position; asked only when the step folds.
        std::function<std::int64_t(std::uint64_t)> received_item;
    };
    std::optional<Connected> connected;
    std::uint64_t now_ms = 0;
};

// The companion step of the core tick: validation and adoption on a new identity, the fold, and
// the synchronisation. False ends the core tick for this frame (the reason was reported).
// `reset_per_seed` runs the core's per-seed reset when the identity changes.
bool step(TobbinSyncState& state, const StepInputs& inputs, ks_logic::toast::ToastQueue& toasts,
          const std::function<void()>& reset_per_seed);

// Logs (error, under the core's target) and toasts a text, at most once per 10 s while it stays.
void report(TobbinSyncState& state, const std::string& text, std::uint64_t now_ms, ks_logic::toast::ToastQueue& toasts);

}  // namespace kestrune_tessary::tobbin
