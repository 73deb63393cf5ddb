#pragma once
// The seed's companion-ability (Tobbin) options, checked against themselves and against what the
// companion library offers, and the synchronisation state the client keeps for it: the unlock
// progress folded from received items, the values it wants the library to hold, and the memories
// of what the library acknowledged and what was logged.

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks_logic::tobbin {

inline constexpr std::uint32_t kManaged = 0x3ff;

// Flag bits of every state record.
inline constexpr std::uint32_t kFlagReady = 0x1;
inline constexpr std::uint32_t kFlagEnabled = 0x2;
inline constexpr std::uint32_t kFlagApplied = 0x4;
// Feature bits of the capability state record.
inline constexpr std::uint32_t kFeatureRegression = 0x08;
inline constexpr std::uint32_t kFeatureStats = 0x10;
inline constexpr std::uint32_t kFeatureSpraypack = 0x20;
inline constexpr std::uint32_t kFeatureHatling = 0x40;
inline constexpr std::uint32_t kFeatureDashling = 0x80;

// The library's state records, byte for byte.
struct CapabilityState {
    std::uint32_t status = 0, flags = 0, managed = 0, unlocked = 0;
};
struct StatState {
    std::uint32_t status = 0, flags = 0, max_wedges = 0, power_basis_points = 0;
};
struct AddonState {
    std::uint32_t status = 0, flags = 0, unlocked = 0, unread = 0;
};
struct SpraypackState {
    std::uint32_t status = 0, flags = 0, nozzles = 0, tank_level = 0, unread0 = 0, unread1 = 0, tank_capacity = 0;
};
static_assert(sizeof(CapabilityState) == 16 && sizeof(StatState) == 16 && sizeof(AddonState) == 16);
static_assert(sizeof(SpraypackState) == 28);

enum Addon : std::uint8_t { Hatling = 0, Dashling = 1 };
// "tobbin_hatling_v1" or "tobbin_dashling_movement_v1".
std::string_view addon_feature(Addon addon);

struct AddonConfig {
    std::uint32_t unlocked = 0;
    bool enabled = false;
    bool operator==(const AddonConfig&) const = default;
};
// "AddonConfig { enabled: true, unlocked: 3 }"
std::string debug_text(const AddonConfig& config);

struct TobbinConfig {
    bool stat_upgrades = false;
    std::int64_t health_item = 0;
    std::int64_t power_item = 0;
    bool spraypack = false;
    std::array<std::int64_t, 4> spraypack_items{};  // hover, rocket, turbo, tank
    std::map<std::int64_t, std::uint32_t> capability_items;
    std::map<std::int64_t, std::pair<std::uint8_t, std::uint32_t>> addon_items;  // add-on, move bit
    std::uint32_t managed = kManaged;
    bool regression = false;
    bool operator==(const TobbinConfig&) const = default;
};

struct Progress {
    std::array<std::uint32_t, 2> addon_unlocked{};
    std::uint32_t unlocked = 0;
    std::uint32_t health_level = 0;
    std::uint32_t power_level = 0;
    std::uint32_t nozzles = 0;
    std::uint32_t tank_level = 0;
    bool operator==(const Progress&) const = default;
};

// A fold of the received items made a share at a time: what the items folded so far add up to,
// put into the progress once the whole stream is in.
struct ReceivedFold {
    std::uint64_t next = 0;    // the next index to fold
    std::uint64_t length = 0;  // the length of the stream the fold was begun for
    std::array<std::uint32_t, 2> addons{};
    std::uint32_t capabilities = 0, jumps = 0, health = 0, power = 0, nozzles = 0, tank = 0;
};

struct TobbinSyncState {
    std::optional<std::uint64_t> processed_received;
    std::optional<ReceivedFold> fold;
    std::optional<TobbinConfig> config;
    std::optional<std::string> identity;
    Progress progress;
    std::optional<std::string> last_report;
    std::uint64_t last_report_ms = 0;
    std::array<std::optional<AddonConfig>, 2> acknowledged_addons;
    std::array<std::optional<AddonConfig>, 2> logged_addons;
    // acknowledged stats
    bool stats_applied = false;
    std::uint32_t max_wedges = 0;
    std::uint32_t power_basis_points = 0;
    // logged capabilities
    std::uint32_t logged_managed = 0;
    std::uint32_t logged_unlocked = 0;
    std::optional<bool> logged_stats_applied;
    std::uint32_t logged_max_wedges = 0;
    std::uint32_t logged_power_basis_points = 0;
    // logged SPRAYPACK
    std::uint32_t logged_nozzles = 0;
    std::uint32_t logged_tank_level = 0;
    std::optional<bool> logged_spraypack_enabled;
    // acknowledged SPRAYPACK
    std::uint32_t acknowledged_nozzles = 0;
    std::uint32_t acknowledged_tank_level = 0;
    std::optional<bool> acknowledged_spraypack_enabled;
    bool acknowledged = false;
};

// The mask of a capability name (exact, case-sensitive), or "Unknown Tobbin capability <name>".
std::expected<std::uint32_t, std::string> capability_bit(std::string_view name);

// Nothing: a vanilla seed; a configuration; or the refusal text.
using Validation = std::expected<std::optional<TobbinConfig>, std::string>;
Validation validate_addon_options(const boost::json::value& slot);

// Library fitness: the feature bits of the capability record, then the optional export pairs.
std::optional<std::string> check_addon_dll(const TobbinConfig& config, const CapabilityState& state);
std::optional<std::string> refusal_missing_stats(const TobbinConfig& config, bool pair_present);
std::optional<std::string> refusal_missing_spraypack(const TobbinConfig& config, bool pair_present);
std::optional<std::string> refusal_missing_exports(const TobbinConfig& config, Addon addon, bool pair_present);

// Which optional export pairs a bound library has.
struct PairsPresent {
    bool stats = false;
    bool spraypack = false;
    std::array<bool, 2> addons{};
};
// The whole fitness check in its order; the first refusal.
std::optional<std::string> fitness_check(const TobbinConfig& config, const CapabilityState& state,
                                         const PairsPresent& pairs);

bool addon_required(const TobbinConfig& config, Addon addon);
bool is_unlock_item(const std::optional<TobbinConfig>& config, std::int64_t item);

struct WantedStats {
    std::uint32_t max_wedges = 8;
    std::uint32_t power_basis_points = 10000;
    bool operator==(const WantedStats&) const = default;
};
struct WantedSpraypack {
    std::uint32_t nozzles = 0;
    std::uint32_t tank_level = 0;
    bool enabled = false;
    bool operator==(const WantedSpraypack&) const = default;
};
// The wanted values of a held configuration (vanilla ones without).
WantedStats wanted_stats(const TobbinSyncState& state);
WantedSpraypack wanted_spraypack(const TobbinSyncState& state);
AddonConfig wanted_addon(const TobbinSyncState& state, Addon addon);

bool spraypack_state_matches(const SpraypackState& record, std::uint32_t nozzles, std::uint32_t tank_level,
                             bool enabled);
bool capability_and_stats_acknowledged(const TobbinConfig& config, const CapabilityState& capabilities,
                                       const std::optional<StatState>& stats, std::uint32_t unlocked,
                                       std::uint32_t max_wedges, std::uint32_t power_basis_points);

bool config_equal(const TobbinConfig& a, const TobbinConfig& b);

// Folds received items (index, framework item id), listed in stream order, into a fold, each index
// once: an entry below the fold's next index was folded already and is passed over.
void fold_received_items(const TobbinConfig& config, ReceivedFold& fold,
                         const std::vector<std::pair<std::uint64_t, std::int64_t>>& items);
// One received item into a fold; the fold into the progress.
void fold_received_item(const TobbinConfig& config, ReceivedFold& fold, std::int64_t item);
void apply_received_fold(const ReceivedFold& fold, Progress& progress);

// What the feature handshake may call honoured: each fact is true only when the seed turns the
// feature on and the library acknowledged the wanted state.
struct HandshakeFacts {
    bool capabilities = false;
    bool regression = false;
    bool stats = false;
    bool spraypack = false;
    bool hatling = false;
    bool dashling_movement = false;
};
HandshakeFacts handshake_facts(const TobbinSyncState& state);

// Keeps the progress only for the same identity and an equal configuration; stores both.
void install_config(TobbinSyncState& state, const std::string& identity, std::optional<TobbinConfig> config);

}  // namespace ks_logic::tobbin
