#include "kestrune_tessary/core/message_part.hpp"

#include <cstdint>

#include "ks_logic/checks/log_location.hpp"
#include "shared/overlay.hpp"
#include "tessary_rs/client/client.hpp"
#include "tessary_rs/client/requests.hpp"
#include "tessary_rs/data/game.hpp"

namespace kestrune_tessary::core {

namespace {

namespace tc = tessary_rs::client;

std::string plain(const tc::TextPart& part) {
    std::string out;
    tc::write_rich_part(part, out);
    return out;
}

// The part's text is the very name this world's package gives the location: an interned text is
// one object per distinct text, so a copy of another text or a placeholder never compares equal.
bool is_package_name(const tc::Client& client, const tc::part::Location& location) {
    const auto* game = tc::game_data_by_name(client, location.player->game);
    if (game == nullptr || !game->known()) return false;
    if (!game->tables->has_location(location.id)) return false;
    const auto entry = tessary_rs::data::game::location_name_or_placeholder(*game, location.id);
    return entry && entry->name == location.name;
}

}  // namespace

std::string format_message_part(const shared::core::ConnectionDriver& driver, const SeedTables& seed,
                                const tc::TextPart& part, ks_base::Clock::Monotonic recorded_at) {
    const auto* location = std::get_if<tc::part::Location>(&part);
    if (location == nullptr || !location->player) return plain(part);
    const tc::Client* client = driver.client ? driver.client->connected() : nullptr;
    if (client == nullptr) return plain(part);
    // A missing own record is no reason to stop drawing: the part stays plain.
    const auto own_record = tc::player_by_team_slot(*client, client->team, client->slot);
    const tc::PlayerPtr own = own_record ? *own_record : nullptr;
    if (!own || own->slot != location->player->slot || own->team != location->player->team ||
        own->game != location->player->game) {
        return plain(part);
    }
    const std::string_view label = location->name.view();
    if (recorded_at < seed.seed_started_at) return ks_logic::log_location::format_line(label, false, 2, false);
    if (!seed.slot_locations.contains(location->id) || !is_package_name(*client, *location)) return plain(part);

    std::uint8_t mode = 2;
    if (seed.flag_poll_table) mode = seed.sweep_group_locations.contains(location->id) ? 1 : 0;
    return ks_logic::log_location::format_line(label, seed.progression_locations.contains(location->id), mode,
                                               seed.sweep_granted_locations.contains(location->id));
}

}  // namespace kestrune_tessary::core
