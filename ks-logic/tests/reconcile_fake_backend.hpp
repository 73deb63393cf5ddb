/*
 * Implements the planner's backend in memory so tests can script the world and inspect what was
 * done to it. Apart from the snapshot, a call first logs itself; those that can be refused check
 * that next, and only accepted ones change state and count as writes. Grants feed the inventory
 * that the holds calls read, unless a test hides them. A bundle receipt is begun once and then
 * advanced by passing back the count last read. The inline helpers at the end build the received
 * entries and the configuration for a pass.
 */
#pragma once
// A game stand-in for the reconcile planner: flags, an inventory that accepted grants show in,
// one bundle receipt kept the way the save keeps it, scripted refusals and a log of every call.

#include "ks_logic/delivery/reconcile.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace reconcile_test {

using namespace ks_logic::reconcile;

class FakeBackend : public ReconcileBackend {
public:
    // --- what the game looks like ------------------------------------------------------------
    BackendSnapshot snap{.ms_in_world = 10000,
                         .ms_since_start = 1000,
                         .world_epoch = 1,
                         .player_present = true,
                         .player_present_again = true,
                         .quiet = true,
                         .add_item_seen = true};
    // A flag that isn't in the map reads as unset, so tests need list only those that matter.
    std::map<std::uint32_t, bool> flags;
    // Grants and holds checks use the id exactly as passed, with no translation between them.
    std::map<std::uint32_t, std::uint32_t> inventory;  // goods and armour alike, by full id

    // --- how it misbehaves -------------------------------------------------------------------
    bool grants_show = true;                 // false: every grant is accepted but never shows
    // Hidden grants still enter the accepted lists and the write count; only the inventory stays
    // unchanged.
    std::set<std::uint32_t> invisible;       // grants of these ids are accepted but never show
    // This also covers rider flags set as part of a goods grant.
    std::set<std::uint32_t> stuck_flags;     // writes accepted, never read back
    // Ids in these keys are decimal, though the log prints goods in hex: refusing goods 0x40000064
    // needs "grant_with_flags 1073741924". Receipts use the short words "begin" and "bump" with
    // the index, and ledgered grants use index and id.
    std::map<std::string, int> refusals;     // call key -> how many more times to answer false
    // Drawn once per call key the first time it is seen (for randomised runs).
    std::function<int(const std::string&)> first_refusals;
    // After such a bump the receipt already reads one higher, so repeating it with the old count
    // is rejected. The caller has to read the receipt again.
    int bumps_land_but_fail = 0;  // bumps whose write lands but whose answer is false
    bool marker_present = true;   // the receipt needs the save marker

    // The save's single receipt: which bundle and how many members were handed out.
    struct Receipt {
        ReceiveIndex index = 0;
        std::uint8_t count = 0;
    };
    // There is one slot, so beginning a different bundle overwrites it and the former index then
    // reads as having no receipt.
    std::optional<Receipt> receipt;

    // --- what happened -----------------------------------------------------------------------
    std::vector<std::string> calls;  // every call but the snapshot, in order
    // Each entry holds the receive index, full id and quantity.
    std::vector<std::tuple<ReceiveIndex, std::uint32_t, std::uint32_t>> ledger_grants;
    std::vector<std::uint32_t> goods_grants;      // accepted grant_with_flags
    std::vector<std::uint32_t> protector_grants;  // accepted grant_unique
    // Both kinds share one list so that a test can check their relative order. Beginning the
    // bundle already in the slot adds nothing.
    std::vector<ReceiveIndex> ledger_order;       // accepted ledger grants and begun bundles
    int snapshots = 0;
    int writes = 0;  // accepted calls that change the game

    static std::string key(std::string_view op, std::uint64_t a) { return fmt::format("{} {}", op, a); }

    BackendSnapshot snapshot() override {
        // Counted but left out of the log, so the log shows only what a pass asked for or did.
        ++snapshots;
        return snap;
    }

    bool get_flag(std::uint32_t flag) override {
        calls.push_back(fmt::format("get_flag {}", flag));
        auto it = flags.find(flag);
        return it != flags.end() && it->second;
    }

    bool set_flag(std::uint32_t flag, bool value) override {
        calls.push_back(fmt::format("set_flag {} {}", flag, value));
        // Checked before any change, so a refused write leaves the flag and the write count as
        // they were.
        if (refuse(key("set_flag", flag))) {
            return false;
        }
        ++writes;
        if (!stuck_flags.contains(flag)) {
            flags[flag] = value;
        }
        return true;
    }

    bool holds_goods(std::uint32_t goods) override {
        calls.push_back(fmt::format("holds_goods {:#x}", goods));
        return holds(goods);
    }

    bool grant_with_flags(std::uint32_t goods, std::span<const std::uint32_t> riders) override {
        calls.push_back(fmt::format("grant_with_flags {:#x}", goods));
        if (refuse(key("grant_with_flags", goods))) {
            return false;
        }
        ++writes;
        goods_grants.push_back(goods);
        add(goods, 1);
        // Riders are set in the same call as the goods, so a refusal leaves both undone. They are
        // set even when the goods are hidden from the inventory.
        for (std::uint32_t flag : riders) {
            if (!stuck_flags.contains(flag)) {
                flags[flag] = true;
            }
        }
        return true;
    }

    bool holds_protector(std::uint32_t armour) override {
        calls.push_back(fmt::format("holds_protector {:#x}", armour));
        return holds(armour);
    }

    bool grant_unique(std::uint32_t full_id) override {
        calls.push_back(fmt::format("grant_unique {:#x}", full_id));
        if (refuse(key("grant_unique", full_id))) {
            return false;
        }
        ++writes;
        protector_grants.push_back(full_id);
        // Uniqueness isn't enforced here: a second grant raises the count to 2, and the repeat
        // shows in protector_grants.
        add(full_id, 1);
        return true;
    }

    std::optional<std::uint8_t> read_bundle_receipt(ReceiveIndex index) override {
        calls.push_back(fmt::format("read_bundle_receipt {}", index));
        return read_receipt(index);
    }

    bool begin_bundle_receipt(ReceiveIndex index) override {
        calls.push_back(fmt::format("begin_bundle_receipt {}", index));
        // The order matters. The range check keeps a negative index away from the unsigned cast,
        // and short-circuiting means a bad index or absent marker uses up no scripted refusal.
        // 131070 is the last index accepted.
        if (index < 0 || index > 131070 || !marker_present ||
            refuse(key("begin", static_cast<std::uint64_t>(index)))) {
            return false;
        }
        // Beginning again for the current bundle succeeds but keeps its count; resetting it to 0
        // would forget the members already handed out.
        if (!read_receipt(index)) {
            ++writes;
            receipt = Receipt{index, 0};
            ledger_order.push_back(index);
        }
        return true;
    }

    bool bump_bundle_receipt(ReceiveIndex index, std::uint8_t count) override {
        calls.push_back(fmt::format("bump_bundle_receipt {} {}", index, count));
        // The count must match the receipt, so bumping with 2 works only if it reads 2 and leaves
        // 3. The last accepted count is 14, giving 15. A missing receipt equals no count, so the
        // dereference below always has a receipt.
        if (count >= 15 || read_receipt(index) != count ||
            refuse(key("bump", static_cast<std::uint64_t>(index)))) {
            return false;
        }
        ++writes;
        receipt->count = static_cast<std::uint8_t>(count + 1);
        if (bumps_land_but_fail > 0) {
            --bumps_land_but_fail;
            return false;
        }
        return true;
    }

    // Unlike the other grants, this one can't be refused and leaves no ledger record, only the log
    // line and the inventory change.
    bool grant(std::uint32_t full_id, std::uint32_t qty) override {
        calls.push_back(fmt::format("grant {:#x} {}", full_id, qty));
        ++writes;
        add(full_id, qty);
        return true;
    }

    bool grant_ledgered(ReceiveIndex index, std::uint32_t full_id, std::uint32_t qty) override {
        calls.push_back(fmt::format("grant_ledgered {} {:#x} {}", index, full_id, qty));
        // The index is part of the key, so the same item received at two positions is refused
        // separately.
        if (refuse(fmt::format("grant_ledgered {} {}", index, full_id))) {
            return false;
        }
        ++writes;
        ledger_grants.emplace_back(index, full_id, qty);
        ledger_order.push_back(index);
        add(full_id, qty);
        return true;
    }

    // Calls whose text starts with `op`.
    int count_calls(std::string_view op) const {
        int n = 0;
        for (const std::string& call : calls) {
            // This is a prefix match: "grant" also counts the unique, ledgered and with-flags
            // calls, so use "grant " with a space for the plain one.
            n += call.starts_with(op) ? 1 : 0;
        }
        return n;
    }

private:
    bool holds(std::uint32_t id) const {
        // An entry a test has set to zero counts as not held, just like a missing one.
        auto it = inventory.find(id);
        return it != inventory.end() && it->second > 0;
    }

    void add(std::uint32_t id, std::uint32_t qty) {
        if (grants_show && !invisible.contains(id)) {
            inventory[id] += qty;
        }
    }

    bool refuse(const std::string& call_key) {
        // The first sight of a key stores its number, even 0, so first_refusals is asked only once
        // per key and scripted entries take precedence. A stored 2 refuses two calls and accepts
        // the third.
        auto it = refusals.find(call_key);
        if (it == refusals.end()) {
            it = refusals.emplace(call_key, first_refusals ? first_refusals(call_key) : 0).first;
        }
        if (it->second > 0) {
            --it->second;
            return true;
        }
        return false;
    }

    std::optional<std::uint8_t> read_receipt(ReceiveIndex index) const {
        // Without the marker the receipt is hidden but not erased, so it reads again once the
        // marker is back. Begin and bump use this helper directly to avoid logging a read the
        // planner never made.
        if (!marker_present || !receipt || receipt->index != index) {
            return std::nullopt;
        }
        return receipt->count;
    }
};

// --- building configurations ---------------------------------------------------------------

inline ReceivedEntry flags_item(std::string key, ReceiveIndex index, std::vector<std::uint32_t> f) {
    return {std::move(key), ReceivedKind::Flags{std::move(f)}, index};
}
inline ReceivedEntry unique_item(std::string key, ReceiveIndex index, std::uint32_t goods,
                                 std::vector<std::uint32_t> riders = {}) {
    return {std::move(key), ReceivedKind::UniqueGoods{goods, std::move(riders)}, index};
}
inline ReceivedEntry ledgered_item(std::string key, ReceiveIndex index, std::uint32_t id,
                                   std::uint32_t qty = 1, bool delivered = false) {
    return {std::move(key), ReceivedKind::Ledgered{id, qty, delivered}, index};
}
inline ReceivedEntry bundle_item(std::string key, ReceiveIndex index,
                                 std::vector<std::uint32_t> members) {
    return {std::move(key), ReceivedKind::Bundle{std::move(members)}, index};
}
inline ReceivedEntry progressive_item(std::string key, ReceiveIndex index,
                                      std::vector<ProgressiveTier> tiers,
                                      std::uint32_t fallback = 0x40000B67) {
    return {std::move(key), ReceivedKind::Progressive{fallback, std::move(tiers)}, index};
}
inline ReceivedEntry nothing_item(std::string key, ReceiveIndex index) {
    return {std::move(key), ReceivedKind::Nothing{}, index};
}

// The identity is fixed, so two configurations built here differ only in their seed and received
// entries.
inline ReconcileConfig room_config(std::vector<ReceivedEntry> received, std::string seed = "seed-a") {
    ReconcileConfig config;
    config.room_seed = std::move(seed);
    config.identity = "Player1";
    config.received = std::move(received);
    return config;
}

// A pass with no pacing limits worth noticing.
inline constexpr GrantPacing kUnpaced{.burst = 1000, .flag_writes_per_tick = 1000, .interval_ms = 0};

}  // namespace reconcile_test
