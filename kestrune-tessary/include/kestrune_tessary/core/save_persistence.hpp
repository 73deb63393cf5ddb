#pragma once
// The save-state file: one per seed and player in the mod directory, holding the receive cursor of
// each host save slot and the other per-save watermarks. It is what lets a restart of the game or
// of the client neither grant an item twice nor lose one.
//
// Lifecycle: armed once per seed (the file is read and installed into the session state), bound
// to the loaded character (its cursor becomes the grant cursor), written whenever a cursor moves,
// unbound when the player leaves the world. Every write goes to a temporary file beside the
// target, is flushed to the disk and renamed over it, off the game's frame; a write that fails is
// made again until it lands. A damaged file (empty, cut short, not a JSON object) is never read as
// a first run: it is left alone until the binding knows from the save's marker or the reconciler
// where the character stands, and then renamed aside before anything is written; with nothing to
// say it, received items stay off and the player is told which file to remove. A file that is
// there but cannot be read is left alone: the session runs without persistence and binds no
// cursor, since the character's cursor is unknown.
//
// Log target: "kestrune_tessary::core".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune_tessary/bingo/bingo_card.hpp"
#include "kestrune_tessary/core/check_state.hpp"
#include "kestrune_tessary/core/receive_state.hpp"
#include "kestrune_tessary/core/save_file_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/session_start_state.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/runtime/save_files.hpp"
#include "ks_base/error.hpp"

namespace kestrune_tessary::core {


// The last saved cursor before anything was written for the bound character.
inline constexpr std::uint64_t kUnknownSavedCursor = ~std::uint64_t{0};

// "ty_save_{seed}_{player}.json", both parts sanitised; in a name that would be too long for a
// file name, a long part is shortened and made unique (ks_logic::save_identity::save_file_parts).
std::string save_file_name(std::string_view seed, std::string_view player);

// The seed part of the file name: the room's seed name when there is one (connected and not
// empty), else the configuration file's "seed".
std::string save_seed_part(const TickContext& ctx, const std::optional<std::string>& room_seed);

// Arms the current seed's file in `directory` (an error: the mod directory is unknown, and the
// session runs without persistence). Sets the armed flag whatever happens. The file's record
// replaces the receive cursors, the flag poll's baseline, the starting loadout's marks and the
// bingo ledger.
void arm_save_state(const TickContext& ctx, SaveFileState& save, ReceiveState& receive, bingo_state::BingoCard& bingo,
                    CheckState& checks, SessionStartState& session_start, const SeedTables& seed,
                    const std::optional<std::string>& room_seed,
                    const std::expected<std::filesystem::path, ks_base::Error>& directory);

// The same in the session's save directory: the mod directory unless the session was given
// another one.
void arm_save_state(const TickContext& ctx, SaveFileState& save, ReceiveState& receive, bingo_state::BingoCard& bingo,
                    CheckState& checks, SessionStartState& session_start, const SeedTables& seed,
                    const std::optional<std::string>& room_seed);

// Reads the save-state file the next arming will read, on the file-jobs worker: the application
// asks for it when it begins, with the seed and the player it applies for, and the arming takes
// what was read if it arms the same file and no write was handed to the writer since (else it
// reads the file itself).
void read_save_file_ahead(const TickContext& ctx, SaveFileState& save, const std::optional<std::string>& room_seed,
                          const std::string& player);

// Binds the receive cursor to the loaded character: decides whether it resumes its stored cursor,
// migrates the legacy one, resumes where the save's marker or the reconciler's record of the
// character stands (a character the file has no cursor for, where the older grant path delivers
// the ledger) or starts fresh, then writes the file. Does nothing when already bound,
// when not armed, when the armed file could not be read, or while no character is loaded; waits
// while a legacy cursor needs the reconciler's verdict.
void bind_receive_cursor(SaveFileState& save, ReceiveState& receive, bingo_state::BingoCard& bingo,
                         const CheckState& checks, const SessionStartState& session_start);

// Refreshes the bound slot's cursor and writes the whole file (nothing without a save path). The
// text is taken at once; the disk work runs on the save writer's own thread (`save_files.hpp`;
// `runtime::flush_save_writes()` waits for it).
void write_save_state(SaveFileState& save, ReceiveState& receive, bingo_state::BingoCard& bingo,
                      const CheckState& checks, const SessionStartState& session_start);

// At a world exit: writes the file so the bound slot keeps its cursor, then unbinds (grant and
// notify cursors to 0, last saved cursor unknown, repair watch cleared, verdict back to none).
void unbind_receive_cursor(SaveFileState& save, ReceiveState& receive, bingo_state::BingoCard& bingo,
                           const CheckState& checks, const SessionStartState& session_start);

// At a seed change: no character's cursor is kept and none is bound.
void forget_receive_cursors(ReceiveState& receive);

// The tick's arming phase: once per seed, after the slot data is applied.
PhaseResult save_arming_phase(const TickContext& ctx, SaveFileState& save, ReceiveState& receive,
                              bingo_state::BingoCard& bingo, CheckState& checks, SessionStartState& session_start,
                              const SeedTables& seed, TickFrame& frame);

// True while the save-state file's writes fail (its folder's last write failed): the received
// items wait for the cursor to reach the disk.
bool save_state_writes_failing(const SaveFileState& save);

// Says in the client window what the save arming and binding have to say, and, once per streak of
// failures of a file of the client's folder, that it cannot be written (with a toast), then once
// that it is written again. Called by the tick's save-write phase; one atomic load on most frames.
void tell_file_notices(const TickContext& ctx, SaveFileState& save);

// The folder the client's own files lie in, the save-state files and "reconcile.json": the
// session's save directory when it was given one, else the mod directory (the client library's
// folder, unless the mod loader names another); nothing while that cannot be found.
std::optional<std::filesystem::path> client_files_directory(const SaveFileState& save);

// "reconcile.json" in that folder, whether or not a save-state file is in use there: the store
// must be the same file in every session, whatever became of the save-state file.
std::optional<std::filesystem::path> reconcile_store_path(const SaveFileState& save);

// Removes every entry whose key ends in ":" and the slot's decimal number.
template <class Map>
void drop_bingo_entries_for_slot(Map& map, std::int32_t slot);

}  // namespace kestrune_tessary::core

#include <fmt/format.h>

template <class Map>
void kestrune_tessary::core::drop_bingo_entries_for_slot(Map& map, std::int32_t slot) {
    const std::string suffix = fmt::format(":{}", slot);
    std::erase_if(map, [&](const auto& entry) { return std::string_view(entry.first).ends_with(suffix); });
}
