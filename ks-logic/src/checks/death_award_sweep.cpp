/*
 * Reads pairs of death flag and check flag from JSON and narrows them to those a seed uses.
 * Parsing is all or nothing: one bad pair rejects the whole table, so a caller never works with
 * part of it.
 */
#include "ks_logic/checks/death_award_sweep.hpp"

#include "core/json_integers.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <limits>
#include <optional>

namespace ks_logic::death_award_sweep {

namespace {

std::optional<std::uint32_t> flag_member(const boost::json::object& element, std::string_view key) {
    const auto* v = element.if_contains(key);
    if (v == nullptr) return std::nullopt;
    auto n = ks_logic::detail::as_non_negative(*v);
    // The range test keeps a larger number from being cut down to a different, valid-looking flag.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

}  // namespace

std::expected<std::vector<DeathAwardPair>, std::string> parse_pairs(std::string_view text) {
    boost::system::error_code ec;
    auto root = boost::json::parse(text, ec);
    if (ec) return std::unexpected(fmt::format("not JSON: {}", ec.message()));
    const auto* obj = root.if_object();
    const auto* pairs = obj == nullptr ? nullptr : obj->if_contains("pairs");
    // A root that is not an object ends here too, since it leaves pairs null.
    if (pairs == nullptr || !pairs->is_array()) return std::unexpected(std::string("no `pairs` array"));
    std::vector<DeathAwardPair> out;
    std::size_t index = 0;
    for (const auto& element : pairs->get_array()) {
        const auto* e = element.if_object();
        std::optional<std::uint32_t> death;
        std::optional<std::uint32_t> check;
        if (e != nullptr) {
            death = flag_member(*e, "death_flag");
            check = flag_member(*e, "check_flag");
        }
        // A non-object element leaves both values empty, so it fails the same test as a missing
        // member. The index in the message counts from 0.
        if (!death || !check) {
            return std::unexpected(fmt::format("pair {} is not a (death_flag, check_flag) object", index));
        }
        out.push_back({*death, *check});
        ++index;
    }
    if (out.empty()) {
        return std::unexpected(std::string("zero pairs -- an empty table is a generation bug, not a quiet no-op"));
    }
    return out;
}

// Matches on check_flag alone and keeps the table's order. Unlike in parse_pairs, an empty result
// is valid here.
std::vector<DeathAwardPair> pairs_in_seed(const std::vector<DeathAwardPair>& pairs,
                                          const std::unordered_set<std::uint32_t>& seed_flags) {
    std::vector<DeathAwardPair> out;
    for (const auto& pair : pairs) {
        if (seed_flags.contains(pair.check_flag)) out.push_back(pair);
    }
    return out;
}

}  // namespace ks_logic::death_award_sweep
