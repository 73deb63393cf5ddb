#pragma once
// What the simulated buy menu shows for a merchant's rows as they stand in `ShopLineupParam`:
// each live row's ware, and for goods wares the name and caption through the game's own message
// lookup and the icon of the goods row (other wares: the row's own iconId at byte 24).
//
//   for (const auto& line : sim::read_buy_menu(params, messages, 100500, 100524)) ...

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/sim/messages.hpp"
#include "platform/host/sim/params.hpp"

namespace platform::host::sim {

struct BuyMenuLine {
    std::uint32_t row = 0;
    std::optional<std::uint32_t> ware;  // full item id; nothing for a row the menu cannot sell
    std::optional<std::u16string> name;
    std::optional<std::u16string> caption;
    std::int32_t icon = 0;
};

std::vector<BuyMenuLine> read_buy_menu(const ParamRepository& params, const MessageRepository& messages,
                                       std::uint32_t first_row, std::uint32_t last_row);

}  // namespace platform::host::sim
