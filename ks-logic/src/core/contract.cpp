/*
 * Judges the slot_data JSON of a seed and turns the findings into log lines plus, for a version
 * mismatch, a refusal text. run_checks drives the stages in a fixed order: version handshake,
 * required client features, profile, then key shapes. Each stage reads the same slot value without
 * changing it, and a bad verdict does not stop the later stages, so the log shows the result of
 * each one. The shape stage walks the rule tables and hands present keys to check_key_shape. Texts
 * for toasts and for features that did not arm are also built here, for other callers.
 */
#include "ks_logic/core/contract.hpp"

#include "core/json_view.hpp"

#include <boost/json/value.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>

namespace ks_logic::contract {

namespace detail = ks_logic::slot_data::detail;
using boost::json::value;

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// shape without a name. A value outside the enum falls through to "?".
std::string_view to_string(SlotDataShape shape) {
    switch (shape) {
        case SlotDataShape::Any: return "Any";
        case SlotDataShape::Bool: return "Bool";
        case SlotDataShape::BoolOrInt: return "BoolOrInt";
        case SlotDataShape::FlaskLadder: return "FlaskLadder";
        case SlotDataShape::Int: return "Int";
        case SlotDataShape::IntList: return "IntList";
        case SlotDataShape::IntOrBool: return "IntOrBool";
        case SlotDataShape::ListvalIntMap: return "ListvalIntMap";
        case SlotDataShape::LockPlacements: return "LockPlacements";
        case SlotDataShape::NestedGrants: return "NestedGrants";
        case SlotDataShape::Number: return "Number";
        case SlotDataShape::OptionsDict: return "OptionsDict";
        case SlotDataShape::PairList: return "PairList";
        case SlotDataShape::ScalarIntMap: return "ScalarIntMap";
        case SlotDataShape::Str: return "Str";
        case SlotDataShape::StrList: return "StrList";
        case SlotDataShape::StrMap: return "StrMap";
        case SlotDataShape::TripleList: return "TripleList";
    }
    return "?";
}

namespace {

// Gives the integer test a plain function name that std::all_of can take as its predicate.
bool is_int(const value& v) { return detail::is_integer(v); }

// std::all_of is true for an empty range, so [] passes. A value that is not an array fails because
// if_array gives null.
bool is_int_array(const value& v) {
    const auto* arr = v.if_array();
    return arr != nullptr && std::all_of(arr->begin(), arr->end(), is_int);
}

// Each row must be an array of exactly width integers. With width 2, [[1,2],[3,4]] passes,
// [[1,2,3]] fails on its size and [[1,"2"]] fails on its element. An empty outer list passes.
bool is_int_tuple_list(const value& v, std::size_t width) {
    const auto* arr = v.if_array();
    if (arr == nullptr) {
        return false;
    }
    return std::all_of(arr->begin(), arr->end(), [width](const value& row) {
        const auto* r = row.if_array();
        return r != nullptr && r->size() == width && std::all_of(r->begin(), r->end(), is_int);
    });
}

// The predicate gets the key as well as the value because lock placements judge both. An object
// without members passes, a value that is not an object fails, and the walk ends at the first
// member refused.
template <typename Pred>
bool all_member_values(const value& v, Pred pred) {
    const auto* obj = v.if_object();
    if (obj == nullptr) {
        return false;
    }
    return std::all_of(obj->begin(), obj->end(),
                       [&](const boost::json::key_value_pair& kv) { return pred(kv.key(), kv.value()); });
}

// {"player": 1, "location": 7} under a non-empty key passes. Player 0 or location 0 fails, since
// both numbers start at 1.
bool lock_placement_ok(std::string_view key, const value& v) {
    if (key.empty()) {
        return false;
    }
    const auto* obj = v.if_object();
    // With the size fixed at two, finding both names below also proves that no other member is
    // present.
    if (obj == nullptr || obj->size() != 2) {
        return false;
    }
    const auto* player = obj->if_contains("player");
    const auto* location = obj->if_contains("location");
    if (player == nullptr || location == nullptr) {
        return false;
    }
    const auto p = detail::as_unsigned(*player);
    const auto l = detail::as_i64(*location);
    // Both conversions give an optional-like result, so each is tested before it is dereferenced;
    // a value that does not convert fails the entry.
    return p && *p >= 1 && l && *l >= 1;
}

// A tier has three accepted forms: the lone marker {"noop": true}, a grant with goods, and a grant
// of flags alone. The last two share the need for a flags array, which is why it is looked up
// before they part.
bool grant_tier_ok(const value& tier) {
    const auto* obj = tier.if_object();
    if (obj == nullptr) {
        return false;
    }
    // noop counts only as the sole member and only when true. {"noop": false} drops out of this
    // block and then fails for lack of flags.
    if (obj->size() == 1) {
        if (const auto* noop = obj->if_contains("noop"); noop != nullptr && noop->is_bool() && noop->get_bool()) {
            return true;
        }
    }
    const auto* flags_v = obj->if_contains("flags");
    const auto* flags = flags_v == nullptr ? nullptr : flags_v->if_array();
    if (flags == nullptr) {
        return false;
    }
    // With goods, flags may be empty but may hold only integers, and consumed has to be a boolean.
    // {"goods": 5, "flags": [], "consumed": true} passes; without consumed it fails.
    if (const auto* goods = obj->if_contains("goods")) {
        const auto* consumed = obj->if_contains("consumed");
        return is_int(*goods) && std::all_of(flags->begin(), flags->end(), is_int) &&
               consumed != nullptr && consumed->is_bool();
    }
    // Without goods, consumed has nothing to refer to and is refused, and flags must not be empty
    // because the tier would then carry nothing.
    return !flags->empty() && !obj->contains("consumed");
}

// Only the two named members are looked at, so extra ones are tolerated here, unlike in
// lock_placement_ok.
bool flask_rung_ok(const value& rung) {
    const auto* charges = detail::member(rung, "charges");
    const auto* potency = detail::member(rung, "potency");
    return charges != nullptr && potency != nullptr && is_int(*charges) && is_int(*potency);
}

}  // namespace

// Judges the form of a value that is present; whether a key may be absent is decided in
// check_slot_data. An empty array or object passes every container shape, because the element
// tests then have nothing to refuse.
bool check_key_shape(SlotDataShape shape, const value& v) {
    switch (shape) {
        case SlotDataShape::Any:
            return true;
        case SlotDataShape::Bool:
            return v.is_bool();
        case SlotDataShape::BoolOrInt: {
            if (v.is_bool()) {
                return true;
            }
            // Only the two integers that can stand for a boolean are accepted: 1 passes and 2
            // fails, while IntOrBool further down takes any integer.
            const auto n = detail::as_i64(v);
            return n && (*n == 0 || *n == 1);
        }
        case SlotDataShape::FlaskLadder: {
            const auto* arr = v.if_array();
            return arr != nullptr && std::all_of(arr->begin(), arr->end(), flask_rung_ok);
        }
        case SlotDataShape::Int:
            return is_int(v);
        case SlotDataShape::IntList:
            return is_int_array(v);
        case SlotDataShape::IntOrBool:
            return v.is_bool() || is_int(v);
        case SlotDataShape::ListvalIntMap:
            return all_member_values(v, [](std::string_view, const value& m) { return is_int_array(m); });
        case SlotDataShape::LockPlacements:
            return all_member_values(v, lock_placement_ok);
        case SlotDataShape::NestedGrants:
            // all_of runs on two levels, so one tier that grant_tier_ok refuses fails the whole
            // map, and an entry that is not an array does the same.
            return all_member_values(v, [](std::string_view, const value& m) {
                const auto* tiers = m.if_array();
                return tiers != nullptr && std::all_of(tiers->begin(), tiers->end(), grant_tier_ok);
            });
        case SlotDataShape::Number:
            return v.is_number();
        case SlotDataShape::OptionsDict:
            return v.is_object();
        case SlotDataShape::PairList:
            return is_int_tuple_list(v, 2);
        case SlotDataShape::ScalarIntMap:
            return all_member_values(v, [](std::string_view, const value& m) { return is_int(m); });
        case SlotDataShape::Str:
            return v.is_string();
        case SlotDataShape::StrList: {
            const auto* arr = v.if_array();
            return arr != nullptr &&
                   std::all_of(arr->begin(), arr->end(), [](const value& e) { return e.is_string(); });
        }
        case SlotDataShape::StrMap:
            return all_member_values(v, [](std::string_view, const value& m) { return m.is_string(); });
        case SlotDataShape::TripleList:
            return is_int_tuple_list(v, 3);
    }
    // Every case returns, so only a value outside the enum gets here. Failing it makes an unknown
    // shape surface as a problem instead of passing unnoticed.
    return false;
}

// Problems come out in rule-table order, top-level keys before options, and an empty report means
// success. The loops are driven by the rules, so a key that no rule names is not reported.
SlotDataContractReport check_slot_data(const value& slot) {
    SlotDataContractReport report;
    for (const auto& rule : top_level_rules()) {
        // Keys not marked for the greenfield contract are tested neither for shape nor for
        // presence here; check_profile deals with keys of the wrong contract.
        if (!rule.greenfield) {
            continue;
        }
        // A key that is found is shape-checked whether or not it is required, so an optional key
        // of the wrong type is still reported. Absence matters only for required keys.
        if (const auto* v = detail::member(slot, rule.key)) {
            if (!check_key_shape(rule.shape, *v)) {
                report.push_back(fmt::format("SHAPE '{}' expected {}", rule.key, rule.shape));
            }
        } else if (rule.required) {
            report.push_back(fmt::format("MISSING required key '{}'", rule.key));
        }
    }
    // Without an options object there is nothing to look sub-keys up in. Returning here keeps one
    // cause from being followed by a separate line for each required sub-key.
    const auto* options = detail::member(slot, "options");
    if (options == nullptr || !options->is_object()) {
        return report;
    }
    for (const auto& rule : options_rules()) {
        if (const auto* v = detail::member(*options, rule.key)) {
            if (!check_key_shape(rule.shape, *v)) {
                report.push_back(fmt::format("SHAPE 'options.{}' expected {}", rule.key, rule.shape));
            }
        } else if (rule.required) {
            report.push_back(fmt::format("MISSING required sub-key 'options.{}'", rule.key));
        }
    }
    return report;
}

// The result is never empty: a clean report gives one Info line, and otherwise each problem gives
// one Warn line, so three problems make three lines.
std::vector<LogLine> contract_log_lines(const SlotDataContractReport& report) {
    std::vector<LogLine> lines;
    if (report.empty()) {
        lines.push_back({LogLevel::Info, std::string(kCoreTarget),
                         fmt::format("contract: slot_data OK ({} keys checked)", kTopLevelRuleCount)});
        return lines;
    }
    for (const auto& problem : report) {
        lines.push_back({LogLevel::Warn, std::string(kCoreTarget), fmt::format("contract: {}", problem)});
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------

namespace {

// An explicit null counts as absent in the profile checks, so a seed may carry a null key of the
// other contract without being refused for it.
bool present_not_null(const value& slot, std::string_view key) {
    const auto* v = detail::member(slot, key);
    return v != nullptr && !v->is_null();
}

std::string_view profile_name(bool bedrock) { return bedrock ? "bedrock" : "greenfield"; }

}  // namespace

// The tests run from declaration to evidence, and the first one that fails decides.
// ProfileInferred means no profile string was found, ProfileRefused means the declaration cannot
// be honoured, and ProfileDeclared means that the name and the keys agree.
ProfileCheck check_profile(const value& slot) {
    const auto* declared_v = detail::member(slot, "profile");
    const auto* declared = declared_v == nullptr ? nullptr : declared_v->if_string();
    if (declared == nullptr) {
        // A profile that is missing or not a string ends up here. A non-null locationIdsToKeys
        // reads as bedrock and anything else as greenfield; the foreign-key and resolution-key
        // tests below are not applied to an inferred profile.
        const bool bedrock = present_not_null(slot, "locationIdsToKeys");
        return ProfileInferred{
            fmt::format("PROFILE: this seed declares no `profile` -- it predates the declaration "
                        "(world#1463). Falling back to the legacy key-presence sniff and reading it as "
                        "'{}' (locationIdsToKeys {}). Regenerate on a newer tyworld to have the path "
                        "validated instead of inferred.",
                        profile_name(bedrock), bedrock ? "present" : "absent"),
            bedrock};
    }
    const std::string_view name = *declared;
    if (name != "bedrock" && name != "greenfield") {
        return ProfileRefused{fmt::format(
            "PROFILE: slot_data declares profile '{}', which this client does not know (expected "
            "'greenfield' or 'bedrock'). Refusing to guess a location-resolution path; update the "
            "client or the tyworld.",
            name)};
    }
    const bool bedrock = name == "bedrock";
    // Foreign keys are all gathered before refusing, so one message names the complete set. A key
    // marked for both contracts belongs to either profile and is never foreign.
    std::vector<std::string_view> foreign;
    for (const auto& rule : top_level_rules()) {
        const bool belongs = bedrock ? rule.bedrock : rule.greenfield;
        if (!belongs && present_not_null(slot, rule.key)) {
            foreign.push_back(rule.key);
        }
    }
    if (!foreign.empty()) {
        return ProfileRefused{fmt::format(
            "PROFILE: this seed declares profile '{}' but carries {} key(s) belonging only to the "
            "other contract: {}. A key from the wrong contract is exactly what the old path sniff "
            "could not see -- the tyworld emitted it, so fix the emission rather than the client.",
            name, foreign.size(), fmt::join(foreign, ", "))};
    }
    // Tested after the foreign keys, so a seed with both problems is refused for the foreign keys.
    // A greenfield seed whose locationFlags is null is refused here, since null counts as absent.
    const std::string_view resolution_key = bedrock ? "locationIdsToKeys" : "locationFlags";
    if (!present_not_null(slot, resolution_key)) {
        return ProfileRefused{fmt::format(
            "PROFILE: this seed declares profile '{}' but carries no `{}`, the key that profile "
            "resolves its locations through. Every check in this run would resolve to nothing.",
            name, resolution_key)};
    }
    return ProfileDeclared{bedrock};
}

// Reduces the three possible results to one bedrock flag and one log line. A refusal still yields
// a flag, and its line is marked by the Error level.
ProfileDecision decide_profile(const value& slot) {
    const auto check = check_profile(slot);
    const std::string target(kCoreTarget);
    if (const auto* refused = std::get_if<ProfileRefused>(&check)) {
        const auto* declared = detail::member(slot, "profile");
        // The refusal is used only for its text, so the declaration is read again. An unknown name
        // such as "other" gives false, while a bedrock seed refused for foreign keys keeps true.
        const bool bedrock = declared != nullptr && declared->is_string() && declared->get_string() == "bedrock";
        return {bedrock, {LogLevel::Error, target, refused->text}};
    }
    if (const auto* inferred = std::get_if<ProfileInferred>(&check)) {
        return {inferred->bedrock, {LogLevel::Warn, target, inferred->text}};
    }
    // check_profile returns one of three results and two have been handled above, so std::get
    // cannot throw here.
    const bool bedrock = std::get<ProfileDeclared>(check).bedrock;
    return {bedrock,
            {LogLevel::Info, target,
             fmt::format("PROFILE: seed declares '{}' -- location resolution via {}", profile_name(bedrock),
                         bedrock ? "the quill slot-key table (locationIdsToKeys)"
                                 : "the greenfield locationFlags table")}};
}

// ---------------------------------------------------------------------------------------------

namespace {

// tyworlds does not own its elements. It has to view storage that outlives the row, as the
// namespace-level arrays below do.
struct AuditedPairing {
    std::string_view contract;
    std::span<const std::string_view> tyworlds;
};

// The size is part of the type: one too small does not compile, and one too large leaves empty
// views at the end, so change it together with the list.
constexpr std::array<std::string_view, 13> k2aa64f43 = {
    "tyworld/0.6.0.11", "tyworld/0.6.1",   "tyworld/0.6.1.1", "tyworld/0.6.1.2", "tyworld/0.6.1.3",
    "tyworld/0.6.1.4",  "tyworld/0.6.1.5", "tyworld/0.6.1.6", "tyworld/0.6.1.7", "tyworld/0.6.1.8",
    "tyworld/0.6.4",    "tyworld/0.6.4.1", "tyworld/0.6.4.2"};
constexpr std::array<std::string_view, 1> kdc0dc687 = {"tyworld/0.4.13"};
constexpr std::array<std::string_view, 5> k13db0b3a = {"tyworld/0.5.0", "tyworld/0.5.1", "tyworld/0.5.2",
                                                       "tyworld/0.5.3", "tyworld/0.5.4"};
constexpr std::array<std::string_view, 2> k8397a952 = {"tyworld/0.5.5", "tyworld/0.5.6"};
constexpr std::array<std::string_view, 6> kffc0f1b5 = {"tyworld/0.5.7",   "tyworld/0.5.8",
                                                       "tyworld/0.6.0",   "tyworld/0.6.0.1",
                                                       "tyworld/0.6.0.2", "tyworld/0.6.0.3"};
constexpr std::array<std::string_view, 8> k613fb438 = {
    "tyworld/0.6.0.3", "tyworld/0.6.0.4", "tyworld/0.6.0.5", "tyworld/0.6.0.6",
    "tyworld/0.6.0.7", "tyworld/0.6.0.8", "tyworld/0.6.0.9", "tyworld/0.6.0.10"};

constexpr std::array<AuditedPairing, 6> kAuditedPairings = {{
    {"contract/2aa64f43", k2aa64f43},
    {"contract/dc0dc687", kdc0dc687},
    {"contract/13db0b3a", k13db0b3a},
    {"contract/8397a952", k8397a952},
    {"contract/ffc0f1b5", kffc0f1b5},
    {"contract/613fb438", k613fb438},
}};

// Tokens are compared whole, so tyworld/0.6.1 does not match tyworld/0.6.1.1. A prefix comparison
// would accept versions that no table lists.
bool has_token(std::span<const std::string_view> tokens, std::string_view wanted) {
    return std::find(tokens.begin(), tokens.end(), wanted) != tokens.end();
}

}  // namespace

// Both tokens must come from the same row, in whatever order they appear in the text.
// "contract/8397a952 tyworld/0.5.5" is accepted; with tyworld/0.5.7 it is not, because that
// version is listed only under contract/ffc0f1b5.
bool is_audited_pairing(std::string_view versions) {
    const auto tokens = detail::split_whitespace(versions);
    return std::any_of(kAuditedPairings.begin(), kAuditedPairings.end(), [&](const AuditedPairing& row) {
        return has_token(tokens, row.contract) &&
               std::any_of(row.tyworlds.begin(), row.tyworlds.end(),
                           [&](std::string_view t) { return has_token(tokens, t); });
    });
}

// The first tyworld/ token wins and loses its prefix, so tyworld/0.5.2 is shown as 0.5.2. If there
// is none, the preset words "an unknown version" remain in the text.
std::string tyworld_version_text(std::string_view versions, std::string_view client_tyworld_version) {
    constexpr std::string_view prefix = "tyworld/";
    std::string seed_version = "an unknown version";
    for (const auto token : detail::split_whitespace(versions)) {
        if (token.starts_with(prefix)) {
            seed_version = std::string(token.substr(prefix.size()));
            break;
        }
    }
    return fmt::format(
        "Tessary: this seed was built for tyworld {0}; this client is {1}.          Nothing from this "
        "pairing is safe to trust. Use the client that matches the seed, or          ask your host to "
        "regenerate the seed on {1}.",
        seed_version, client_tyworld_version);
}

// The verdicts are tried in turn and the first that fits is returned. Only Mismatch carries a
// refusal text; the other three give nullopt, which is how run_checks passes on whether the
// version was refused.
VersionHandshake version_handshake(const value& slot) {
    const std::string target(kCoreTarget);
    const auto* v = detail::member(slot, "versions");
    const auto* text = v == nullptr ? nullptr : v->if_string();
    // With a missing, non-string or empty value there is nothing to compare, so this ends in a
    // warning and not in a refusal.
    if (text == nullptr || text->empty()) {
        return {VersionVerdict::NoVersions,
                {LogLevel::Warn, target,
                 fmt::format("VERSION: tyworld sent no `versions` -- it predates the version handshake. "
                             "This client is contract/{} tyworld/{}. Skew CANNOT be detected; if anything "
                             "behaves oddly, suspect a version mismatch first.",
                             kOwnContractId, kOwnTyworldVersion)},
                std::nullopt};
    }
    const std::string_view versions = *text;
    const std::string own_token = fmt::format("contract/{}", kOwnContractId);
    const auto tokens = detail::split_whitespace(versions);
    // Only the first contract/ token decides an exact match. is_audited_pairing below is wider and
    // searches all the tokens.
    const auto first_contract = std::find_if(tokens.begin(), tokens.end(),
                                             [](std::string_view t) { return t.starts_with("contract/"); });
    if (first_contract != tokens.end() && *first_contract == own_token) {
        return {VersionVerdict::Ok,
                {LogLevel::Info, target,
                 fmt::format("VERSION: OK -- {} (client contract/{})", versions, kOwnContractId)},
                std::nullopt};
    }
    // Placed after the exact match, so the client's own contract is reported as Ok even if the
    // audited table should also list it.
    if (is_audited_pairing(versions)) {
        return {VersionVerdict::AuditedCompatible,
                {LogLevel::Warn, target,
                 fmt::format("VERSION: AUDITED COMPATIBLE -- [{}] is a supported older subset of this "
                             "client's contract/{}. Features whose optional seed data is absent use their "
                             "documented off state or fallback.",
                             versions, kOwnContractId)},
                std::nullopt};
    }
    return {VersionVerdict::Mismatch,
            {LogLevel::Error, target,
             fmt::format("VERSION MISMATCH -- tyworld sent [{}] but this client was BUILT against "
                         "contract/{}. The tyworld and the client .dll are from different builds. Update "
                         "whichever is older; do not report bugs from this pairing -- the slot_data shapes "
                         "this client expects are not the ones it is being sent.",
                         versions, kOwnContractId)},
            tyworld_version_text(versions, kOwnTyworldVersion)};
}

// ---------------------------------------------------------------------------------------------

bool is_supported_feature(std::string_view feature) {
    return has_token(client_feature_list(), feature);
}

// Elements that are not strings are dropped, and a missing or non-array value gives an empty list,
// which the later steps take as no requirement. Order and duplicates are kept.
std::vector<std::string> read_required_features(const value& slot) {
    std::vector<std::string> out;
    const auto* v = detail::member(slot, "requiresClientFeatures");
    const auto* arr = v == nullptr ? nullptr : v->if_array();
    if (arr == nullptr) {
        return out;
    }
    for (const auto& element : *arr) {
        if (const auto* s = element.if_string()) {
            out.emplace_back(*s);
        }
    }
    return out;
}

// The result is a subsequence of the input, so a feature declared twice and not supported appears
// twice in the messages.
std::vector<std::string> unsupported_features(std::span<const std::string> declared) {
    std::vector<std::string> out;
    for (const auto& feature : declared) {
        if (!is_supported_feature(feature)) {
            out.push_back(feature);
        }
    }
    return out;
}

std::string missing_features_text(std::span<const std::string> unsupported) {
    return fmt::format(
        "This seed needs client feature(s) this build does not have: {}. The tyworld that generated it "
        "is NEWER than your client -- update the Kestrune Tessary client, or regenerate the seed with "
        "those options left at their defaults. (Connecting anyway would silently ignore settings the "
        "seed was built with.)",
        fmt::join(unsupported, ", "));
}

// feature_handshake::log_lines calls this only with a non-empty list; an empty one would leave the
// text without a feature name.
std::string declared_not_armed_text(std::span<const std::string> dark) {
    return fmt::format(
        "feature-handshake: DECLARED but NOT ARMED: {}. The seed asked this client for the feature(s) "
        "above and this build has them, but they did not turn on -- so the option will do nothing and "
        "the log will otherwise look healthy. Almost always the tyworld sent the TAG without the VALUE "
        "(the option's key is missing from slot_data `options`), which no other check can see: an "
        "optional sub-key's absence is identical to its OFF state, and OPTIONS_SUBKEYS is not folded "
        "into the contract hash. Regenerate the seed with an tyworld that emits the value; updating "
        "this client will NOT help.",
        fmt::join(dark, ", "));
}

// The empty case is handled here, so run_checks can call this unconditionally and add a line only
// when one comes back.
std::optional<LogLine> client_too_old_line(std::span<const std::string> unsupported) {
    if (unsupported.empty()) {
        return std::nullopt;
    }
    return LogLine{LogLevel::Error, std::string(kCoreTarget),
                   fmt::format("CLIENT TOO OLD: {}", missing_features_text(unsupported))};
}

// Has no empty case of its own, unlike client_too_old_line, so call it only when something is
// unsupported.
std::string client_too_old_toast(std::span<const std::string> unsupported) {
    return fmt::format("Client too old for this seed: {}", fmt::join(unsupported, ", "));
}

std::string not_armed_toast(std::span<const std::string> dark) {
    return fmt::format("Seed asked for {} but it did not arm -- regenerate with an updated tyworld",
                       fmt::join(dark, ", "));
}

// ---------------------------------------------------------------------------------------------

SlotDataChecks run_checks(const value& slot) {
    // Lines are appended in the order they should be read: version, client too old if it applies,
    // profile, then shapes.
    SlotDataChecks out;
    auto version = version_handshake(slot);
    out.lines.push_back(std::move(version.line));
    out.version_refusal = std::move(version.refusal);

    out.required_features = read_required_features(slot);
    // Reads the list stored just before, so these two assignments cannot change places.
    out.unsupported_features = unsupported_features(out.required_features);
    if (auto line = client_too_old_line(out.unsupported_features)) {
        out.lines.push_back(std::move(*line));
    }

    auto profile = decide_profile(slot);
    out.bedrock = profile.bedrock;
    out.lines.push_back(std::move(profile.line));

    // The loop keeps the returned vector alive while its lines are moved out. The report passed in
    // may go earlier, because the lines hold their own formatted text.
    for (auto& line : contract_log_lines(check_slot_data(slot))) {
        out.lines.push_back(std::move(line));
    }
    return out;
}

}  // namespace ks_logic::contract
