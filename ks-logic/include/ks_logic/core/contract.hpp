#pragma once
// What this client expects of a seed's slot data, and how a seed that does not fit is made
// visible: the version handshake between the seed's tyworld and this client, the location-
// resolution profile, the key-by-key contract, and the client features a seed declares it needs.
// Nothing here refuses a seed: every verdict is a text the caller logs (or toasts), and the
// session goes on with whatever the slot data holds.

#include "ks_logic/core/log_line.hpp"

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ks_logic::contract {

// The contract id this client was built against, its token in "versions" being "contract/<id>".
inline constexpr std::string_view kOwnContractId = "189fbb37";
// The tyworld version this client pairs with.
inline constexpr std::string_view kOwnTyworldVersion = "1.0.0";
// Size of the top-level contract, printed by the "slot_data OK" line whatever was walked.
inline constexpr std::size_t kTopLevelRuleCount = 88;

// Log target of the lines the slot-data application writes itself.
inline constexpr std::string_view kCoreTarget = "kestrune_tessary::core";

// ---------------------------------------------------------------------------------------------
// Key shapes and the contract tables

enum class SlotDataShape : std::uint8_t {
    Any,
    Bool,
    BoolOrInt,
    FlaskLadder,
    Int,
    IntList,
    IntOrBool,
    ListvalIntMap,
    LockPlacements,
    NestedGrants,
    Number,
    OptionsDict,
    PairList,
    ScalarIntMap,
    Str,
    StrList,
    StrMap,
    TripleList,
};

// The variant name, as problem texts print it.
std::string_view to_string(SlotDataShape shape);

struct SlotDataKeyRule {
    std::string_view key;
    SlotDataShape shape;
    bool required;
    bool greenfield;  // belongs to the profile that resolves locations through "locationFlags"
    bool bedrock;     // belongs to the profile that resolves them through "locationIdsToKeys"
};

// The 88 top-level rules and the 30 "options" rules, in contract order.
std::span<const SlotDataKeyRule> top_level_rules();
std::span<const SlotDataKeyRule> options_rules();

bool check_key_shape(SlotDataShape shape, const boost::json::value& value);

// Problem texts in contract order; empty when the slot data fits the greenfield contract.
using SlotDataContractReport = std::vector<std::string>;

SlotDataContractReport check_slot_data(const boost::json::value& slot);

// One warn line per problem, or the single "slot_data OK" info line.
std::vector<LogLine> contract_log_lines(const SlotDataContractReport& report);

// ---------------------------------------------------------------------------------------------
// Location-resolution profile

struct ProfileRefused {
    std::string text;
    bool operator==(const ProfileRefused&) const = default;
};
struct ProfileDeclared {
    bool bedrock = false;
    bool operator==(const ProfileDeclared&) const = default;
};
struct ProfileInferred {
    std::string text;
    bool bedrock = false;
    bool operator==(const ProfileInferred&) const = default;
};
using ProfileCheck = std::variant<ProfileRefused, ProfileDeclared, ProfileInferred>;

ProfileCheck check_profile(const boost::json::value& slot);

// What the session does with a profile check: the profile it goes on with, and the one line that
// says so (error for a refusal, warn for an inference, info for a declaration).
struct ProfileDecision {
    bool bedrock = false;
    LogLine line;
};

ProfileDecision decide_profile(const boost::json::value& slot);

// ---------------------------------------------------------------------------------------------
// Version handshake

enum class VersionVerdict {
    NoVersions,         // "versions" missing, not a string, or empty: skew cannot be detected
    Ok,                 // the first contract token is this client's own
    AuditedCompatible,  // an older contract paired with a tyworld audited as a safe subset
    Mismatch,           // anything else; the session keeps the refusal text
};

struct VersionHandshake {
    VersionVerdict verdict = VersionVerdict::NoVersions;
    LogLine line;
    std::optional<std::string> refusal;  // present for Mismatch only
};

VersionHandshake version_handshake(const boost::json::value& slot);

// True when the text pairs an audited older contract token with one of that contract's audited
// tyworld tokens, in either order.
bool is_audited_pairing(std::string_view versions);

// The refusal text of a mismatch, naming the seed's tyworld version (or "an unknown version").
std::string tyworld_version_text(std::string_view versions, std::string_view client_tyworld_version);

// ---------------------------------------------------------------------------------------------
// Required client features

// The 33 feature ids this build supports.
std::span<const std::string_view> client_feature_list();
bool is_supported_feature(std::string_view feature);

// The string elements of "requiresClientFeatures" in order (duplicates kept).
std::vector<std::string> read_required_features(const boost::json::value& slot);
// The declared features this build does not have, in declaration order.
std::vector<std::string> unsupported_features(std::span<const std::string> declared);

std::string missing_features_text(std::span<const std::string> unsupported);
std::string declared_not_armed_text(std::span<const std::string> dark);

// "CLIENT TOO OLD: ..." at error; nothing when every declared feature is supported.
std::optional<LogLine> client_too_old_line(std::span<const std::string> unsupported);
// The player's toasts for features this build lacks and for declared features that stayed dark.
std::string client_too_old_toast(std::span<const std::string> unsupported);
std::string not_armed_toast(std::span<const std::string> dark);

// ---------------------------------------------------------------------------------------------
// All checks the application runs before it reads any option, in their fixed order.

struct SlotDataChecks {
    std::vector<LogLine> lines;  // version, too-old, profile, contract: log them in this order
    std::optional<std::string> version_refusal;
    std::vector<std::string> required_features;
    std::vector<std::string> unsupported_features;
    bool bedrock = false;
};

SlotDataChecks run_checks(const boost::json::value& slot);

}  // namespace ks_logic::contract

template <>
struct fmt::formatter<ks_logic::contract::SlotDataShape> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(ks_logic::contract::SlotDataShape shape, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ks_logic::contract::to_string(shape), ctx);
    }
};
