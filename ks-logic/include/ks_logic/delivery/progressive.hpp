#pragma once
// Progressive items: each copy received turns into the next tier of the seed's
// "progressiveGrants" table. The counter and the high index advance before anything is granted,
// so a copy is turned into a tier at most once, whatever happens to its grant.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ks_logic/core/slot_data.hpp"

namespace ks_logic::progressive {

// Goods row handed out for every copy past the last tier.
inline constexpr std::uint32_t kPastLastTierGoods = 0x40000B67;  // goods row 2919
inline constexpr std::uint32_t kGoodsCategory = 0x40000000;

// The session's progressive state: the tiers are the seed's, the counter and the high index are
// persisted with the per-character cursors.
struct ProgressiveGrants {
    const slot_data::ProgressiveGrantTable* tiers = nullptr;
    std::unordered_map<std::string, std::int32_t>* counter = nullptr;
    std::int64_t* high_index = nullptr;
};

struct NextTier {
    bool handled = false;
    std::vector<std::uint32_t> flags;
    std::vector<std::uint32_t> goods;  // full item ids
    // Which delivery class the goods belong to: consumed tiers and the copies past the last tier
    // are ledger grants, the others unique goods.
    bool consumed = false;
    bool past_last = false;

    bool operator==(const NextTier&) const = default;
};

NextTier next_tier(const ProgressiveGrants& grants, std::string_view name, std::int64_t index);

}  // namespace ks_logic::progressive
