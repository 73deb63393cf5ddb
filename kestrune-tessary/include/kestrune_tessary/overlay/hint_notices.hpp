#pragma once
// Hint notices on the overlay frame: the connection log's new hint prints become toasts and the
// hint maps the tracker and the map colours read; the player's own request for a hint on the
// serpent-hunter gets a fixed chat answer; and the lock-hint credits raise their notices.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ks_logic/overlay/lock_hints.hpp"
#include "ks_logic/overlay/toast.hpp"

namespace kestrune_tessary::core {

class CoreState;

inline constexpr std::string_view kSerpentHunterAnswer =
    "Serpent-Hunter is granted automatically when you enter Dovrek's arena; it is not placed in the multiworld.";
inline constexpr std::uint64_t kLockHintInterval = 250;  // ms

// What one scan of the log's new lines found.
struct HintScan {
    std::vector<ks_logic::toast::HintToastRecord> records;
    bool serpent_hunter_request = false;
};

// Scans the log lines appended since the last scan and updates the hint maps.
HintScan scan_hint_log(CoreState& state);

// The whole step while connected: the scan, the toasts and the chat answer.
void hint_scan_step(CoreState& state, std::uint64_t now);

// The lock-hint ledger as these notices and the tracker read it.
struct LockHintLedgerView {
    std::uint64_t bought = 0;
    bool loaded = false;
    bool purchases_disabled = false;
    std::vector<ks_logic::lock_hints::LockHintPurchase> bought_hints;
};
// The session's ledger as it stands (not loaded until the server's answer to its read arrived).
std::optional<LockHintLedgerView> lock_hint_ledger_view(const CoreState& state);
// The seed's watched locations (hints at them are kept though another player finds them); no
// slot-data key carries them, so the set is empty.
const std::unordered_set<std::int64_t>& watched_locations(const CoreState& state);

// The statistics and notices, at most every 250 ms (the caller checks the interval).
void lock_hint_step(CoreState& state, std::uint64_t now);

// Fills the hint-scan and lock-hint slots of the overlay frame and the hint part of the per-seed
// reset.
void register_hint_notice_steps();

}  // namespace kestrune_tessary::core
