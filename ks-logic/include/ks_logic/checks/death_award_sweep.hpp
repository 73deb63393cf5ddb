#pragma once
// The corpse-award pairs: a death flag the game sets when an enemy dies and the check flag its
// award then sets. The table file "death_award_pairs.json" lists them for every seed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ks_logic::death_award_sweep {

struct DeathAwardPair {
    std::uint32_t death_flag = 0;
    std::uint32_t check_flag = 0;
    friend bool operator==(const DeathAwardPair&, const DeathAwardPair&) = default;
};

// The pairs in file order, or the text of the first fault.
std::expected<std::vector<DeathAwardPair>, std::string> parse_pairs(std::string_view text);

// The pairs whose check flag is one of the seed's flags, order kept.
std::vector<DeathAwardPair> pairs_in_seed(const std::vector<DeathAwardPair>& pairs,
                                          const std::unordered_set<std::uint32_t>& seed_flags);

}  // namespace ks_logic::death_award_sweep
