/*
 * Sells rows of the shop parameter table to the player of a simulated world. A purchase reads the
 * row's raw bytes, passes the release, stock and price checks in that order, then takes the runes
 * and hands the item over through the world's buy. The counts per row live here, while release and
 * sold-out states live in the shared event flags.
 */
#include "platform/host/sim/shop.hpp"

#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace mem = platform::host::memory;

SimShop::SimShop(SimWorld& world, const ParamRepository& params, EventFlagMan& flags)
    : world_(world), params_(params), flags_(flags) {}

// The type picks the top four bits and the id fills the rest: id 1000 (0x3E8) with type 3 gives
// 0x400003E8.
std::optional<std::uint32_t> SimShop::ware_item_id(std::int32_t equip_id, std::uint8_t equip_type) {
    static constexpr std::uint32_t kCategory[5] = {0x00000000, 0x10000000, 0x20000000, 0x40000000, 0x80000000};
    if (equip_type >= 5 || equip_id <= 0) return std::nullopt;
    return (static_cast<std::uint32_t>(equip_id) & 0x0FFFFFFF) | kCategory[equip_type];
}

Purchase SimShop::buy_ware(std::uint32_t row, std::uint32_t quantity) {
    const std::uintptr_t at = params_.row(holder::ShopLineupParam, row);
    if (at == 0) return Purchase::NoRow;
    const auto item = ware_item_id(mem::read<std::int32_t>(at), mem::read<std::uint8_t>(at + 23));
    if (!item) return Purchase::NoRow;
    const auto release = mem::read<std::uint32_t>(at + 16);
    if (release != 0 && !flags_.get(release)) return Purchase::Unreleased;
    const auto stock_flag = mem::read<std::uint32_t>(at + 12);
    if (stock_flag != 0 && flags_.get(stock_flag)) return Purchase::SoldOut;
    const auto limit = mem::read<std::int16_t>(at + 20);
    auto& bought = bought_[row];
    // A negative limit means unlimited stock. The sum is made in 64 bits so that a huge quantity
    // cannot wrap past the limit; with limit 5 and 3 bought, 2 more pass and 3 are refused.
    if (limit >= 0 && std::uint64_t{bought} + quantity > static_cast<std::uint64_t>(limit)) return Purchase::SoldOut;
    const auto price = mem::read<std::int32_t>(at + 4);
    // A negative price counts as free.
    const std::uint64_t cost = static_cast<std::uint64_t>(price < 0 ? 0 : price) * quantity;
    if (cost > world_.runes()) return Purchase::TooPoor;
    world_.set_runes(world_.runes() - static_cast<std::uint32_t>(cost));
    world_.buy(*item, quantity);
    bought += quantity;
    // From here on the stock flag check refuses the row before the count is looked at.
    if (limit >= 0 && bought >= static_cast<std::uint32_t>(limit) && stock_flag != 0) flags_.set(stock_flag, true);
    return Purchase::Bought;
}

std::uint32_t SimShop::bought(std::uint32_t row) const {
    auto it = bought_.find(row);
    return it == bought_.end() ? 0 : it->second;
}

}  // namespace platform::host::sim
