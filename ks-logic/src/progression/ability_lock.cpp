/*
 * Converts a set of abilities, held as one bit per table index, from and to text and into masks of
 * input bits. kAbilityNames and kActionBits must list the abilities in the same order, because
 * index i in either one means bit i of the set. Text enters through parse_ability, which resolves
 * each word with ability_index, and leaves through names_of, whose commas parse_ability accepts as
 * separators.
 */
#include "ks_logic/progression/ability_lock.hpp"

#include <fmt/format.h>

namespace ks_logic::ability_lock {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::optional<std::uint8_t> ability_index(std::string_view name) {
    while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    for (std::size_t i = 0; i < kAbilityNames.size(); ++i) {
        const std::string_view want = kAbilityNames[i];
        if (want.size() != name.size()) continue;
        bool same = true;
        // Only the input is lower-cased, so an entry of kAbilityNames containing a capital could
        // never match.
        for (std::size_t k = 0; k < want.size() && same; ++k) same = lower(name[k]) == want[k];
        if (same) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

std::string names_of(AbilitySet set) {
    std::string out;
    for (std::size_t i = 0; i < kAbilityNames.size(); ++i) {
        if ((set & (1u << i)) == 0) continue;
        if (!out.empty()) out += ",";
        out += kAbilityNames[i];
    }
    return out;
}

std::uint64_t input_mask_of(AbilitySet set) {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < kActionBits.size(); ++i) {
        if ((set & (1u << i)) != 0) mask |= kActionBits[i];
    }
    return mask;
}

AbilitySet blocked_in_input(AbilitySet set, std::uint64_t request) {
    AbilitySet blocked = 0;
    for (std::size_t i = 0; i < kActionBits.size(); ++i) {
        // Sharing one bit with the request is enough: if the set holds abilities 0 and 2 and the
        // request touches only the bits of entry 0, the result is 1.
        if ((set & (1u << i)) != 0 && (kActionBits[i] & request) != 0) blocked |= static_cast<AbilitySet>(1u << i);
    }
    return blocked;
}

std::expected<AbilitySet, std::string> parse_ability(std::string_view text) {
    AbilitySet set = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find_first_of(" \t,", at);
        const std::string_view piece = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        // Neighbouring separators, as in "jump, roll", leave empty pieces between them; blank text
        // therefore gives the empty set and not an error.
        if (piece.empty()) continue;
        const auto bit = ability_index(piece);
        if (!bit) {
            // One unknown word rejects the whole text, so a caller never gets a partly filled set.
            return std::unexpected(
                fmt::format("unknown ability {} -- valid: jump, crouch, roll, r1, r2, l1, l2, heal", piece));
        }
        set = static_cast<AbilitySet>(set | (1u << *bit));
    }
    return set;
}

}  // namespace ks_logic::ability_lock
