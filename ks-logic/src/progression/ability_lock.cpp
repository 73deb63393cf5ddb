#include "ks_logic/progression/ability_lock.hpp"

namespace ks_logic::ability_lock {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::optional<std::uint8_t> parse_name(std::string_view name) {
    while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    for (std::size_t i = 0; i < kAbilityNames.size(); ++i) {
        const std::string_view want = kAbilityNames[i];
        if (want.size() != name.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < want.size() && same; ++k) same = lower(name[k]) == want[k];
        if (same) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

std::string names_of(AbilitySet set) {
    std::string out;
    for (std::size_t i = 0; i < kAbilityNames.size(); ++i) {
        if ((set & (1u << i)) == 0) continue;
        if (!out.empty()) out += ", ";
        out += kAbilityNames[i];
    }
    return out;
}

}  // namespace ks_logic::ability_lock
