#pragma once
// The per-item decision on the road of a received item: for one position of the server's
// received-items stream, whether the game must be given an item now, and how the two receive
// cursors move. The grant, the logging and the retry on a full inventory are the tick's.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace ks_logic::receive {

// One position of the received-items stream, as the tick prepares it.
struct ReceivedEntry {
    std::string name;         // resolved through the data packages
    std::int64_t index = 0;   // 0-based position in the stream
    std::int64_t item = 0;    // the framework's item id
    bool echo_dedup = false;  // own shop reward the game already handed out at the purchase
};

// Give the item now.
struct Grant {
    std::string name;
    std::int64_t index = 0;
    std::uint32_t item_id = 0;  // full host item id
    std::uint32_t count = 1;    // at least 1

    bool operator==(const Grant&) const = default;
};

// The progressive-tier hook took the item over; nothing to grant.
struct Consumed {
    bool operator==(const Consumed&) const = default;
};

// The seed's item map has no host item for this framework item id.
struct Unmapped {
    std::int64_t item = 0;

    bool operator==(const Unmapped&) const = default;
};

// Skip: the game already gave it at the shop. item_id is meaningful only when mapped.
struct EchoDedup {
    std::string name;
    bool mapped = false;
    std::uint32_t item_id = 0;

    bool operator==(const EchoDedup&) const = default;
};

// The position lies below granted_through: this character already has it.
struct AlreadyGranted {
    bool operator==(const AlreadyGranted&) const = default;
};

using ReceiveDecision = std::variant<Grant, Consumed, Unmapped, EchoDedup, AlreadyGranted>;

// The first-sight steps item delivery injects. They run once per stream position per binding,
// before the already-granted test, so their effects are re-applied after every bind while the
// grant itself happens once per character.
class ItemGrantHook {
public:
    virtual ~ItemGrantHook() = default;
    // Grants the lock items that ride on the named item.
    virtual void grant_lock_riders(std::string_view name) = 0;
    // Handles a progressive item; true when it consumed the item.
    virtual bool grant_progressive_tier(std::string_view name, std::int64_t index) = 0;
};

// The seed's item map as the slot-data application leaves it: framework item id -> full host
// item id ("tyIdsToItemIds"), the host id already cut to its 32 bits (a value that does not fit
// is dropped there, never cut). A frame's walk reads it in place.
using HostItemMap = std::unordered_map<std::int64_t, std::uint32_t>;
// Framework item id -> copies per grant ("itemCounts").
using ItemCounts = std::unordered_map<std::int64_t, std::int64_t>;

// hooks_through: one past the last position whose hooks ran in this binding.
// granted_through: one past the last position decided for the bound character (the persisted
// cursor). Both are advanced here; clamping and putting granted_through back when the grant
// cannot be placed are the caller's.
ReceiveDecision decide_grant(const ReceivedEntry& entry, std::int64_t& hooks_through, std::int64_t& granted_through,
                             const HostItemMap& item_map, const ItemCounts& item_counts, ItemGrantHook& hook);

namespace test_support {
// A one-line description of a decision, for test output.
std::string to_string(const ReceiveDecision& decision);
}  // namespace test_support

}  // namespace ks_logic::receive
