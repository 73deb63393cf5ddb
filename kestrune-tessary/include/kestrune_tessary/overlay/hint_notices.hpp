#pragma once
// Hint notices on the overlay frame: the connection log's new hint prints become toasts and the
// hint maps the tracker and the map colours read; the player's own request for a hint on the
// serpent-hunter gets a fixed chat answer; and the lock-hint credits raise their notices.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/core/overlay_view_state.hpp"
#include "kestrune_tessary/core/progression_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/overlay/tracker_regions.hpp"
#include "ks_logic/overlay/lock_hints.hpp"
#include "ks_logic/overlay/toast.hpp"

namespace kestrune_tessary::core {

inline constexpr std::string_view kSerpentHunterAnswer =
    "Serpent-Hunter is granted automatically when you enter Dovrek's arena; it is not placed in the multiworld.";
inline constexpr std::uint64_t kLockHintInterval = 250;  // ms

// What one scan of the log's new lines found.
struct HintScan {
    std::vector<ks_logic::toast::HintToastRecord> records;
    bool serpent_hunter_request = false;
};

// Scans the log lines appended since the last scan and updates the hint maps.
HintScan scan_hint_log(const TickContext& ctx, const SeedTables& seed, OverlayViewState& view);

// The whole step while connected: the scan, the toasts and the chat answer.
void hint_scan_step(const TickContext& ctx, const SeedTables& seed, OverlayViewState& view, std::uint64_t now);

// The lock-hint ledger as these notices and the tracker read it.
struct LockHintLedgerView {
    std::uint64_t bought = 0;
    bool loaded = false;
    bool purchases_disabled = false;
    std::vector<ks_logic::lock_hints::LockHintPurchase> bought_hints;
};
// The session's ledger as it stands (not loaded until the server's answer to its read arrived).
std::optional<LockHintLedgerView> lock_hint_ledger_view(const ProgressionState& progression);
// The seed's watched locations (hints at them are kept though another player finds them); no
// slot-data key carries them, so the set is empty.
const std::unordered_set<std::int64_t>& watched_locations(const SeedTables& seed);

// The statistics and notices, at most every 250 ms (the caller checks the interval).
void lock_hint_step(const TickContext& ctx, const SeedTables& seed, OverlayViewState& view,
                    const ProgressionState& progression, const ReceivedNamesReader& received, std::uint64_t now);
// Whether the lock hints' statistics are due at `now` (none yet, or the interval has passed).
bool lock_hint_due(const OverlayViewState& view, std::uint64_t now);

}  // namespace kestrune_tessary::core
