/*
 * Reads a range of shop rows from the simulated param tables and turns each existing row into a
 * menu line with ware id and icon, plus name and caption texts for goods.
 */
#include "platform/host/sim/buy_menu.hpp"

#include "platform/host/memory.hpp"
#include "platform/host/sim/shop.hpp"

namespace platform::host::sim {

namespace mem = platform::host::memory;

std::vector<BuyMenuLine> read_buy_menu(const ParamRepository& params, const MessageRepository& messages,
                                       std::uint32_t first_row, std::uint32_t last_row) {
    std::vector<BuyMenuLine> out;
    // The counter has 64 bits so that a last_row of 0xFFFFFFFF still ends the loop; a 32-bit
    // counter would wrap to 0 and go on.
    for (std::uint64_t id = first_row; id <= last_row; ++id) {
        const auto row = static_cast<std::uint32_t>(id);
        const std::uintptr_t at = params.row(holder::ShopLineupParam, row);
        if (at == 0) continue;
        BuyMenuLine line;
        line.row = row;
        const auto equip_id = mem::read<std::int32_t>(at);
        const auto equip_type = mem::read<std::uint8_t>(at + 23);
        line.ware = SimShop::ware_item_id(equip_id, equip_type);
        line.icon = mem::read<std::int32_t>(at + 24);
        if (line.ware && equip_type == 3) {
            // Drops the top four bits: 0x40000FA0 becomes goods row 0xFA0, which is 4000.
            const std::uint32_t goods = *line.ware & 0x0FFFFFFFu;
            line.name = messages.lookup(10, goods);
            line.caption = messages.lookup(24, goods);
            if (const std::uintptr_t g = params.row(holder::EquipParamGoods, goods); g != 0) {
                line.icon = mem::read<std::uint16_t>(g + 48);
            }
        }
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace platform::host::sim
