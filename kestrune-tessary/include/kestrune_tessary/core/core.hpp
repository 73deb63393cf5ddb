#pragma once
// The session state: everything the client holds for one running game, built once at start-up
// and locked for a whole frame by the per-frame task and by the overlay.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune_tessary/bingo/bingo_card.hpp"
#include "kestrune_tessary/core/check_state.hpp"
#include "kestrune_tessary/core/overlay_view_state.hpp"
#include "kestrune_tessary/core/progression_state.hpp"
#include "kestrune_tessary/core/receive_state.hpp"
#include "kestrune_tessary/core/save_file_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/session_start_state.hpp"
#include "kestrune_tessary/core/tick_state.hpp"
#include "kestrune_tessary/core/world_edge_state.hpp"
#include "ks_logic/integrations/tobbin.hpp"
#include "ks_logic/overlay/toast.hpp"
#include "ks_base/clock.hpp"
#include "shared/config.hpp"
#include "shared/core.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/error.hpp"
#include "tessary_rs/interned_text.hpp"

namespace kestrune_tessary::core {

class CoreState final : public shared::core::Session {
public:
    // Builds the connection driver first (it reads the connection configuration file with its
    // probe switches and starts the first connection); fails when the file cannot be read or
    // parsed. The driver's services run on `clock`.
    static std::expected<std::unique_ptr<CoreState>, ks_base::Error> create(
        ks_base::Clock& clock = ks_base::system_clock(),
        shared::core::DriverServices services = shared::core::DriverServices::production());

    ~CoreState() override;

    void update(bool not_in_world) override;
    std::optional<ks_base::Error> take_pending_fatal_error() override;
    shared::core::ConnectionDriver* connection_driver() override { return &driver; }
    void core_tick() override;
    void world_entry_hold_frame() override;
    void watch_config() override;
    bool handle_command(std::string_view command, std::optional<std::string_view> arguments) override;
    std::optional<shared::core::SeedTags> seed_tags() const override;
    shared::overlay::ModOverlay* mod_overlay() override;

    // Returns the per-seed fields to their initial values (the connection, the toasts and the
    // overlay's window choices survive).
    void reset_per_seed_state();

    ks_base::Clock& clock;
    // The connection, the protocol client, the connection log and the connection tags.
    shared::core::ConnectionDriver driver;
    // The notices on screen; they outlive reconnects and seed changes.
    ks_logic::toast::ToastQueue toasts;

    // The session's state, a part for each of its owners.
    SeedTables seed;
    ReceiveState receive;
    SaveFileState save;
    CheckState checks;
    SessionStartState session_start;
    bingo_state::BingoCard bingo;
    ProgressionState progression;
    OverlayViewState view;
    WorldEdgeState world;
    TickState ticks;

    // The companion library's synchronisation. Its identity, "{room seed}:{slot}" of the connection
    // the per-seed state was last set up for, is kept for every seed: a different one while
    // connected is a change of slot (or room) and resets the per-seed state.
    ks_logic::tobbin::TobbinSyncState tobbin;

private:
    CoreState(ks_base::Clock& clock, shared::core::ConnectionDriver driver);
    std::unique_ptr<shared::overlay::ModOverlay> overlay_part_;
};

// The per-frame core tick; the driver runs it once the connection and the world allow.
void tick(CoreState& core);

}  // namespace kestrune_tessary::core
