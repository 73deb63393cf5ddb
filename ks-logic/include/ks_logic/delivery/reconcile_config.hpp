#pragma once
// What the item reconciler is told about the received items (the configuration), the tables it
// works from, and the narrow interface through which it reads and changes the game. All of it is
// plain data plus one pure function; the game's backend and the tests' fakes implement the
// interface.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ks_logic::reconcile {

// Position in the stream of items received for this slot; 0 is the first received item.
using ReceiveIndex = std::int64_t;

// Start items sit below every received item: the k-th start item has this index plus k.
inline constexpr ReceiveIndex kStartItemIndexBase = -1000000;

// A rung of a progressive item. Goods are full goods ids; a consumed tier is a counted grant,
// any other tier is a set of goods the player must hold.
struct ProgressiveTier {
    std::vector<std::uint32_t> goods;
    std::vector<std::uint32_t> flags;
    bool consumed = false;

    bool operator==(const ProgressiveTier&) const = default;
};

// What one received item means for delivery (decided by the core).
struct ReceivedKind {
    // Event flags the item stands for.
    struct Flags {
        std::vector<std::uint32_t> flags;
        bool operator==(const Flags&) const = default;
    };
    // A good the player must hold, with rider flags set alongside it and held set on their own.
    struct UniqueGoods {
        std::uint32_t goods = 0;
        std::vector<std::uint32_t> flags;
        bool operator==(const UniqueGoods&) const = default;
    };
    // A counted grant at the entry's index; a delivered one already reached the player by its
    // own road and only moves the watermark.
    struct Ledgered {
        std::uint32_t full_id = 0;
        std::uint32_t qty = 0;
        bool delivered = false;
        bool operator==(const Ledgered&) const = default;
    };
    // Armour pieces handed out one at a time under a save-backed receipt.
    struct Bundle {
        std::vector<std::uint32_t> members;
        bool operator==(const Bundle&) const = default;
    };
    // The k-th copy received (among entries of one item key) gets tier k, later copies the
    // fallback.
    struct Progressive {
        std::uint32_t fallback = 0;
        std::vector<ProgressiveTier> tiers;
        bool operator==(const Progressive&) const = default;
    };
    struct Nothing {
        bool operator==(const Nothing&) const = default;
    };

    using Variant = std::variant<Flags, UniqueGoods, Ledgered, Bundle, Progressive, Nothing>;
    Variant value = Nothing{};

    ReceivedKind() = default;
    template <typename T>
        requires(!std::same_as<std::remove_cvref_t<T>, ReceivedKind> &&
                 std::constructible_from<Variant, T &&>)
    ReceivedKind(T&& kind) : value(std::forward<T>(kind)) {}  // NOLINT: implicit by design

    bool operator==(const ReceivedKind&) const = default;
};

struct ReceivedEntry {
    std::string item_key;  // the item's name; groups the copies of one progressive item
    ReceivedKind kind;
    ReceiveIndex index = 0;

    bool operator==(const ReceivedEntry&) const = default;
};

struct StartItem {
    std::uint32_t full_id = 0;
    std::uint32_t qty = 1;

    bool operator==(const StartItem&) const = default;
};

// Rebuilt by the core every tick; the reconciler rebuilds its tables only when it changes.
struct ReconcileConfig {
    std::string room_seed;  // empty until the core has it
    std::string identity;   // the slot's per-seed name
    std::vector<ReceivedEntry> received;
    std::vector<std::uint32_t> start_grace_flags;
    std::vector<std::uint32_t> start_flags;
    std::vector<std::uint32_t> map_reveal_flags;  // wanted only with reveal_all_maps
    std::vector<std::uint32_t> start_item_flags;
    std::vector<StartItem> start_items;
    std::vector<std::uint32_t> great_rune_flags;
    bool reveal_all_maps = false;

    bool operator==(const ReconcileConfig&) const = default;
};

// A counted grant; grant false means the entry only moves the watermark past its index.
struct LedgerGrant {
    ReceiveIndex index = 0;
    std::uint32_t full_id = 0;
    std::uint32_t qty = 0;
    bool grant = true;

    bool operator==(const LedgerGrant&) const = default;
};

struct BundleGrant {
    std::vector<std::uint32_t> members;  // armour full ids, in slot-data order
    ReceiveIndex index = 0;

    bool operator==(const BundleGrant&) const = default;
};

struct ReconcileTables {
    std::vector<LedgerGrant> ledger;   // by index; equal indices keep insertion order
    std::vector<BundleGrant> bundles;  // by index, stable
    std::set<std::uint32_t> flags;     // must read set
    std::map<std::uint32_t, std::vector<std::uint32_t>> unique_goods;  // goods -> rider flags
    // Never filled from a configuration: only armour owed from earlier play lands here.
    std::set<std::uint32_t> unique_protectors;

    bool operator==(const ReconcileTables&) const = default;
};

ReconcileTables derive_tables(const ReconcileConfig& config);

// The smallest index among the ledger and bundles, capped at 0 (0 when there are none): where a
// reconciler with no history starts.
ReceiveIndex fresh_watermark(const ReconcileTables& tables);

// Items the player must keep owning are only granted once the game has stopped shuffling its
// inventory after a load; before that a possession test could miss what is there.
inline constexpr std::uint64_t kGoodsGateSettleMs = 8000;

// What the backend reports first in every pass.
struct BackendSnapshot {
    std::uint64_t ms_in_world = 0;     // since the player was first seen after the last load
    std::uint64_t ms_since_start = 0;  // the pacing clock
    std::uint64_t world_epoch = 0;     // changes at every load, quit and warp
    bool player_present = false;
    bool player_present_again = false;  // the same test, made again right after
    bool quiet = false;                 // no talk-script command lately, no respec running
    bool add_item_seen = false;         // the game's add-item function has run in this process

    bool stable() const { return player_present && player_present_again; }
    bool goods_gate_open() const {
        return stable() && quiet && (add_item_seen || ms_in_world >= kGoodsGateSettleMs);
    }

    bool operator==(const BackendSnapshot&) const = default;
};

// The reconciler's only view of the game. The planner calls these one at a time on the task
// thread. A false answer means "not now": it must never stand for a lasting condition, or every
// ledger entry behind it would wait for good.
class ReconcileBackend {
public:
    virtual ~ReconcileBackend() = default;

    virtual BackendSnapshot snapshot() = 0;
    virtual bool get_flag(std::uint32_t flag) = 0;
    // True when the write was accepted; it may still not read back.
    virtual bool set_flag(std::uint32_t flag, bool value) = 0;
    virtual bool holds_goods(std::uint32_t goods) = 0;
    // Grants one goods, then sets every rider flag; true when the game accepted the grant.
    virtual bool grant_with_flags(std::uint32_t goods, std::span<const std::uint32_t> flags) = 0;
    virtual bool holds_protector(std::uint32_t armour) = 0;
    virtual bool grant_unique(std::uint32_t full_id) = 0;
    // Members recorded for the bundle at this index; none when no receipt is for it.
    virtual std::optional<std::uint8_t> read_bundle_receipt(ReceiveIndex index) = 0;
    // Makes sure a receipt for this index exists, leaving an existing one alone.
    virtual bool begin_bundle_receipt(ReceiveIndex index) = 0;
    // Advances the receipt from count to count + 1; true when that read back.
    virtual bool bump_bundle_receipt(ReceiveIndex index, std::uint8_t count) = 0;
    virtual bool grant(std::uint32_t full_id, std::uint32_t qty) = 0;
    virtual bool grant_ledgered(ReceiveIndex index, std::uint32_t full_id, std::uint32_t qty) = 0;

protected:
    ReconcileBackend() = default;
    ReconcileBackend(const ReconcileBackend&) = default;
    ReconcileBackend& operator=(const ReconcileBackend&) = default;
};

// How fast the reconciler may grant. Filled from the environment by the game side.
struct GrantPacing {
    std::uint64_t burst = 2;                  // grants per burst
    std::uint64_t flag_writes_per_tick = 32;  // flag writes per pass
    std::uint64_t interval_ms = 150;          // pause between bursts; 0 = unpaced

    bool operator==(const GrantPacing&) const = default;
};

// Which action classes the reconciler owns; the rest stay with the older handlers.
struct ApplyClasses {
    bool flags = true;
    bool goods = true;
    bool ledger = true;

    bool operator==(const ApplyClasses&) const = default;
};

// "ApplyClasses { flags: true, goods: true, ledger: false }"
std::string debug_text(const ApplyClasses& classes);

}  // namespace ks_logic::reconcile
