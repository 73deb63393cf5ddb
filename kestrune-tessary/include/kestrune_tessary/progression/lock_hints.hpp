#pragma once
// Lock hints: real framework hints for the locations of the seed's region lock items, bought
// with credit earned by play. What was bought lives only in the server's data storage, under a
// per-slot key (the ledger), so spent credit stays spent across restarts and machines: the
// ledger is read once per seed, the standing hints are published again once, and each purchase
// the tracker queues is appended to the ledger and published.
//
// Log target: "kestrune_tessary::lock_hints".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "tessary_rs/client/client.hpp"
#include "tessary_rs/client/oneshot.hpp"

namespace kestrune_tessary::lock_hints {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::lock_hints";

// One bought (or queued) hint: a location in the world of `player`.
struct LockHint {
    std::int64_t location = 0;
    std::uint32_t player = 0;
    bool operator==(const LockHint&) const = default;
};

// The ledger state the core holds for one seed (recreated empty at the per-seed reset). The
// tracker reads `ledger`, `loaded`, `busy` and `disabled` and queues purchases through
// `queue_purchase`, under the core's lock.
struct LockHintLedger {
    std::vector<LockHint> ledger;             // hints bought, in ledger order
    std::vector<LockHint> pending_purchases;  // queued by the tracker, not yet carried out
    std::optional<std::string> storage_key;   // "ks_lockhints_{own slot}", formed once
    std::optional<tessary_rs::client::oneshot::Receiver<tessary_rs::client::GetResult>> pending_read;
    bool loaded = false;
    bool reasserted = false;
    bool busy = false;
    bool disabled = false;

    // Loaded and not disabled: the tracker may offer purchases (while not busy).
    bool usable() const { return loaded && !disabled; }
    std::size_t bought() const { return ledger.size(); }
    // Queues a purchase unless the same pair is already bought or queued; true when queued.
    bool queue_purchase(LockHint hint);
};
using LockHintState = LockHintLedger;

// The ledger key for the own slot number.
std::string storage_key(std::uint32_t own_slot);

// Reads the stored ledger array: objects {"location", "player"} and bare integers (a location of
// the own world); every other element is skipped.
std::vector<LockHint> parse_ledger(const boost::json::array& ledger, std::uint32_t own_slot);

// One step, every tick while connected: forms the key, reads the ledger, re-publishes the
// standing hints once per seed and carries out the queued purchases.
void tick(LockHintLedger& state, tessary_rs::client::Client& client);

namespace test_support {
// Where the ledger stands.
enum class LedgerState : std::uint8_t {
    Unloaded,  // not read yet, no read outstanding
    Reading,   // a read is outstanding
    Loaded,    // read; purchases possible while not busy
    Disabled,  // the last read failed or was dropped: purchases stay off until a read succeeds
};
LedgerState ledger_state(const LockHintLedger& ledger);
}  // namespace test_support

}  // namespace kestrune_tessary::lock_hints
