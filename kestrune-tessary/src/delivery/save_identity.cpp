#include "kestrune_tessary/delivery/save_identity.hpp"

#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"

namespace kestrune_tessary::reconcile_io {

namespace mem = platform::host::memory;

namespace {

std::uintptr_t singleton(std::string_view class_name) {
    auto found = platform::host::current().find_singleton(class_name);
    if (!found || !mem::plausible_pointer(*found)) return 0;
    return *found;
}

}  // namespace

std::optional<CharacterIdentity> character_identity() {
    if (game::main_player() == 0) return std::nullopt;
    if (!detour::inventory_ptr_usable()) return std::nullopt;
    const std::uintptr_t game_man = singleton("GameMan");
    const std::uintptr_t game_data_man = singleton("GameDataMan");
    if (game_man == 0 || game_data_man == 0) return std::nullopt;
    CharacterIdentity identity{mem::read<std::uint32_t>(game_man + kGameManSaveSlot),
                               mem::read<std::uint32_t>(game_data_man + kGameDataManPlayTime)};
    if (identity.save_slot > kHighestSaveSlot) return std::nullopt;
    return identity;
}

}  // namespace kestrune_tessary::reconcile_io
