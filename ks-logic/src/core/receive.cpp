/*
 * Decides what to do with one received entry at a time, and renders such a decision as text for
 * tests. Two cursors owned by the caller drive it: one marks how far the hooks have run, the other
 * how far grants have been decided, and either may lag behind the other. Entries need to come in
 * ascending index order, because handling index 7 moves a cursor to 8 and lower entries then count
 * as done.
 */
#include "ks_logic/core/receive.hpp"

#include <fmt/format.h>

#include <limits>

namespace ks_logic::receive {

namespace {

// A missing, zero, negative or single count grants one copy. An absurdly large count saturates
// rather than wrapping to a small (possibly zero) number.
std::uint32_t grant_count(const ItemCounts& counts, std::int64_t item) {
    const auto found = counts.find(item);
    if (found == counts.end() || found->second < 2) {
        return 1;
    }
    if (found->second > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(found->second);
}

}  // namespace

ReceiveDecision decide_grant(const ReceivedEntry& entry, std::int64_t& hooks_through, std::int64_t& granted_through,
                             const HostItemMap& item_map, const ItemCounts& item_counts, ItemGrantHook& hook) {
    const std::int64_t i = entry.index;

    bool consumed = false;
    if (i >= hooks_through) {
        hook.grant_lock_riders(entry.name);
        consumed = hook.grant_progressive_tier(entry.name, i);
        hooks_through = i + 1;
    }

    // Checked after the hooks, so an entry whose grant is already settled can still run them: with
    // hooks_through 3 and granted_through 5, index 3 runs the hooks and then returns
    // AlreadyGranted.
    if (i < granted_through) {
        return AlreadyGranted{};
    }
    // Moved before the outcome is known, so an unmapped or consumed entry is not offered again.
    granted_through = i + 1;

    const auto mapped = item_map.find(entry.item);
    // Tested before consumed, so an echo is reported as one even when the hook took the entry.
    if (entry.echo_dedup) {
        if (mapped == item_map.end()) {
            return EchoDedup{entry.name, false, 0};
        }
        return EchoDedup{entry.name, true, mapped->second};
    }
    if (consumed) {
        return Consumed{};
    }
    if (mapped != item_map.end()) {
        return Grant{entry.name, i, mapped->second, grant_count(item_counts, entry.item)};
    }
    return Unmapped{entry.item};
}

std::string test_support::to_string(const ReceiveDecision& decision) {
    struct Describe {
        std::string operator()(const Grant& g) const {
            return fmt::format("Grant {{ name: '{}', index: {}, item_id: {:#x}, count: {} }}", g.name, g.index,
                               g.item_id, g.count);
        }
        std::string operator()(const Consumed&) const { return "Consumed"; }
        std::string operator()(const Unmapped& u) const { return fmt::format("Unmapped {{ item: {} }}", u.item); }
        std::string operator()(const EchoDedup& e) const {
            return fmt::format("EchoDedup {{ name: '{}', mapped: {}, item_id: {:#x} }}", e.name, e.mapped, e.item_id);
        }
        std::string operator()(const AlreadyGranted&) const { return "AlreadyGranted"; }
    };
    return std::visit(Describe{}, decision);
}

}  // namespace ks_logic::receive
