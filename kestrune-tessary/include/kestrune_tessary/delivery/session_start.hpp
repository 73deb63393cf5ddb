#pragma once
// Reconciler session start: once a character stands in the world, decide whether this save
// belongs to the room (save marker), from where its items are owed (marker, store record or the
// older grant path's cursor), and arm the reconciler, or refuse the save. With it the notices that
// go with it: a room that looks new, and delivery that never started.
//
// Log target: "kestrune_tessary::reconcile_io".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrune_tessary/delivery/reconcile_store.hpp"
#include "kestrune_tessary/delivery/save_identity.hpp"
#include "ks_logic/delivery/reconcile_config.hpp"

namespace kestrune_tessary::reconcile_io {

// How long after the player was first seen in the world an unarmed reconciler is reported.
inline constexpr std::uint64_t kDeliveryWarningMs = 60000;

inline constexpr std::string_view kDeliveryNotStartedToast =
    "TY: item delivery has not started. Pick up any item to wake it, or check for another mod hooking item pickups.";

// What session start reads and derives before it decides, none of it touching the game: the
// configuration's tables, the store file as read, the save files beside it (by name) and the
// great runes among the received unique goods (name -> goods row). The core has it made on a
// worker thread while the task frames go on; a damaged store is moved aside there.
struct PreparedSessionStart {
    ks_logic::reconcile::ReconcileTables tables;
    StoreRead store;
    std::vector<SaveFileInfo> save_files;
    std::map<std::string, std::uint32_t> great_runes;
};
PreparedSessionStart prepare_session_start(const ks_logic::reconcile::ReconcileConfig& config,
                                           const std::filesystem::path& store_path);

// Session start. `receive_cursor` is the loaded character's stored cursor of the older grant path;
// `prepared`, when given, is `prepare_session_start` of this configuration and store path (made
// off the task thread); without it the same is done here. `cursor_kept`: the older path's file
// keeps a cursor for the loaded character (it passed the play-time test), even one at 0.
// `damaged_save`: the older path's file, when it is damaged (its cursors unknown). A damaged store
// is moved aside (and said) once the save's marker or the older path's file can say where the
// character stands; when neither can, nothing is armed, the store stays where it is and the
// player is told which files to remove.
void arm_or_refuse(ks_logic::reconcile::ReconcileConfig config, const std::filesystem::path& store_path,
                   std::uint64_t receive_cursor, std::optional<PreparedSessionStart> prepared = std::nullopt,
                   bool cursor_kept = false, const std::optional<std::filesystem::path>& damaged_save = std::nullopt);

// Lines session start has for the client window (the core's reconciler phase says them).
std::vector<std::string> take_client_window_lines();

// The notice session start left for one toast (then gone).
std::optional<std::string> take_pending_notice();
// Leaves a notice for one toast (the reconcile tick's, for what the player must be told once).
void post_notice(std::string text);

// The first moment of this stay in the world the player was seen (set once per stay).
void note_in_world(std::uint64_t now_ms);
// The stay ends (a world exit): at the title menu nothing is to be delivered, and the next stay
// counts from its own entry.
void note_world_exit();
// The toast while delivery has not started a minute into the stay.
std::optional<std::string> warn_delivery_not_started(std::uint64_t now_ms);

// Test support: the in-world stamp and the delivery warning's log latch as a new process has them.
void reset_session_notices();

}  // namespace kestrune_tessary::reconcile_io
