#pragma once
// Reconciler session start: once a character stands in the world, decide whether this save
// belongs to the room (save marker), from where its items are owed (marker, store record or the
// older grant path's cursor), and arm the reconciler, or refuse the save. With it the notices that
// go with it: a room that looks new, and delivery that never started.
//
// Log target: "kestrune_tessary::reconcile_io".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ks_logic/delivery/reconcile_config.hpp"

namespace kestrune_tessary::reconcile_io {

// How long after the player was first seen in the world an unarmed reconciler is reported.
inline constexpr std::uint64_t kDeliveryWarningMs = 60000;

inline constexpr std::string_view kDeliveryNotStartedToast =
    "TY: item delivery has not started. Pick up any item to wake it, or check for another mod hooking item pickups.";

// Session start. `receive_cursor` is the loaded character's stored cursor of the older grant path;
// `tables`, when given, are the configuration's tables already derived (off the task thread).
void arm_or_refuse(ks_logic::reconcile::ReconcileConfig config, const std::filesystem::path& store_path,
                   std::uint64_t receive_cursor,
                   std::optional<ks_logic::reconcile::ReconcileTables> tables = std::nullopt);

// The notice session start left for one toast (then gone).
std::optional<std::string> take_pending_notice();

// The first moment in the process the player was seen in the world (set once).
void note_in_world(std::uint64_t now_ms);
// The toast while delivery has not started a minute after that moment.
std::optional<std::string> warn_delivery_not_started(std::uint64_t now_ms);

// Test support: the in-world stamp and the delivery warning's log latch as a new process has them.
void reset_session_notices();

}  // namespace kestrune_tessary::reconcile_io
