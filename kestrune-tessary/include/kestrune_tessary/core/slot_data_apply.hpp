#pragma once
// Applying the seed's slot data: once per seed and slot the core tick turns the slot data of the
// Connected message into a fresh SeedConfig, configures the feature modules from it and runs the
// client-feature handshake. A reconnect to the same slot of the same room keeps what the first
// application configured; only the per-seed reset makes the next tick apply again.
//
// The application never refuses a seed: version, profile, contract and feature verdicts become
// log lines and toasts, and a version mismatch leaves its refusal text in the result.
//
// Log target: "kestrune_tessary::core" (module switches log under their modules' targets).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune_tessary/bingo/bingo_card.hpp"
#include "kestrune_tessary/core/check_state.hpp"
#include "kestrune_tessary/core/overlay_view_state.hpp"
#include "kestrune_tessary/core/save_file_state.hpp"
#include "kestrune_tessary/core/seed_config.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "ks_logic/integrations/tobbin.hpp"

namespace tessary_rs::client {
class Client;
}

namespace kestrune_tessary::core {

// Builds the SeedConfig of the connected client's slot data and configures the feature modules,
// in the fixed step order, then builds the tables the session reads from it: the application under
// way (`seed.slot_data_run`, begun by the application phase for the room's seed, with the seed
// last applied as its prior seed) goes on from the step the last tick stopped before, until this
// tick's share of entries is walked or its time (counted from `began`) is spent. True on a tick
// that finds every step run, and so builds nothing: that tick puts the run's SeedConfig and tables
// in place.
bool apply_slot_data(SeedTables& seed, const tessary_rs::client::Client& client,
                     std::chrono::steady_clock::time_point began);

// While a connection is being made, reads the static tables its slot-data application will use on
// the file-jobs worker, once per connection; the application's frame then only takes them.
// Called every frame before the connection driver's update.
void read_static_tables_ahead(const TickContext& ctx, SeedTables& seed);

// The tick's slot-data application phase: applies and installs the per-seed configuration when
// the slot data of this seed and slot is not applied yet and the client is connected. A tick's
// share of the application is bounded: it may take several ticks.
// The save-state file this seed will arm is read meanwhile; at the end the flag-poll tables go in
// place and the bingo board's ids are taken over.
PhaseResult slot_data_application_phase(const TickContext& ctx, SeedTables& seed, SaveFileState& save,
                                        CheckState& checks, const bingo_state::BingoCard& bingo,
                                        OverlayViewState& view, TickFrame& frame);

// The tick's feature-handshake phase, in the frame that applied the slot data: reconciles the
// declared features, keeps the version refusal and pushes the handshake's toasts.
PhaseResult feature_handshake_phase(const TickContext& ctx, SeedTables& seed, const bingo_state::BingoCard& bingo,
                                    const ks_logic::tobbin::TobbinSyncState& tobbin);

// The tick's map-progression phase: once the slot's locations are known, folds the flag-poll
// table's boss checks into groups and works out the locations the map markers point at.
PhaseResult map_progression_tables_phase(const TickContext& ctx, SeedTables& seed, const CheckState& checks,
                                         TickFrame& frame);

}  // namespace kestrune_tessary::core
