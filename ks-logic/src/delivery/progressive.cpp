#include "ks_logic/delivery/progressive.hpp"

#include <string>

namespace ks_logic::progressive {

NextTier next_tier(const ProgressiveGrants& grants, std::string_view name, std::int64_t index) {
    NextTier out;
    if (grants.tiers == nullptr || grants.counter == nullptr || grants.high_index == nullptr) return out;
    if (grants.tiers->empty()) return out;
    // Asked for every received item: the key keeps its buffer from call to call.
    static thread_local std::string key;
    key.assign(name);
    const auto it = grants.tiers->find(key);
    if (it == grants.tiers->end()) return out;
    out.handled = true;
    // The high index is shared by every progressive item: a replayed copy is below it.
    if (index <= *grants.high_index) return out;
    std::int32_t& count = (*grants.counter)[it->first];
    const std::int32_t n = count;
    if (count < INT32_MAX) ++count;
    *grants.high_index = index;
    const auto& tiers = it->second;
    if (n >= 0 && static_cast<std::size_t>(n) < tiers.size()) {
        const auto& tier = tiers[static_cast<std::size_t>(n)];
        out.flags = tier.flags;
        out.goods.reserve(tier.goods.size());
        for (const auto row : tier.goods) out.goods.push_back(row | kGoodsCategory);
        out.consumed = tier.consumed;
    } else {
        out.goods = {kPastLastTierGoods};
        out.past_last = true;
    }
    return out;
}

}  // namespace ks_logic::progressive
