/*
 * Turns a configuration into the tables of wanted state: flags, unique goods, ledger grants and
 * bundles. derive_tables takes the start content first, then files each received entry by its
 * kind, and settles progressive items last because their tiers depend on the whole list. The
 * ledger and bundle tables come out sorted by index, which the planner's binary searches need.
 * fresh_watermark then gives the index from which nothing in those tables is missed.
 */
#include "ks_logic/delivery/reconcile_config.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace ks_logic::reconcile {
namespace {

// The copies of one progressive item, gathered over the whole received list before any tier is
// handed out, because a tier belongs to the k-th copy by index rather than by list position.
struct ProgressiveCopies {
    std::uint32_t fallback = 0;
    std::vector<ProgressiveTier> tiers;
    std::vector<ReceiveIndex> indices;
};

void add_flags(std::set<std::uint32_t>& into, const std::vector<std::uint32_t>& flags) {
    into.insert(flags.begin(), flags.end());
}

}  // namespace

ReconcileTables derive_tables(const ReconcileConfig& config) {
    ReconcileTables tables;

    add_flags(tables.flags, config.start_grace_flags);
    add_flags(tables.flags, config.great_rune_flags);
    add_flags(tables.flags, config.start_flags);
    if (config.reveal_all_maps) {
        add_flags(tables.flags, config.map_reveal_flags);
    }
    add_flags(tables.flags, config.start_item_flags);

    // Start items are numbered upward from the base in list order, so an item's place in the list
    // decides its index.
    ReceiveIndex start_index = kStartItemIndexBase;
    for (const StartItem& item : config.start_items) {
        tables.ledger.push_back({start_index++, item.full_id, item.qty, true});
    }

    // std::string orders by unsigned bytes, which is the order progressive keys are settled in.
    std::map<std::string, ProgressiveCopies> progressive;
    for (const ReceivedEntry& entry : config.received) {
        std::visit(
            [&](const auto& kind) {
                using Kind = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<Kind, ReceivedKind::Flags>) {
                    add_flags(tables.flags, kind.flags);
                } else if constexpr (std::is_same_v<Kind, ReceivedKind::UniqueGoods>) {
                    // Assignment, so a later entry for the same good replaces the riders of an
                    // earlier one, while the flags of both stay in the flag set.
                    tables.unique_goods[kind.goods] = kind.flags;
                    add_flags(tables.flags, kind.flags);
                } else if constexpr (std::is_same_v<Kind, ReceivedKind::Ledgered>) {
                    // An entry already delivered stays in the table with its grant bit false; the
                    // planner turns it into a skip, so the watermark can still move past its
                    // index.
                    tables.ledger.push_back({entry.index, kind.full_id, kind.qty, !kind.delivered});
                } else if constexpr (std::is_same_v<Kind, ReceivedKind::Bundle>) {
                    tables.bundles.push_back({kind.members, entry.index});
                } else if constexpr (std::is_same_v<Kind, ReceivedKind::Progressive>) {
                    auto [it, inserted] = progressive.try_emplace(entry.item_key);
                    // The first entry listed for a key supplies the fallback and the tiers; later
                    // copies add only their index.
                    if (inserted) {
                        it->second.fallback = kind.fallback;
                        it->second.tiers = kind.tiers;
                    }
                    it->second.indices.push_back(entry.index);
                }
            },
            entry.kind.value);
    }

    for (auto& [key, copies] : progressive) {
        // Sorting makes the tiers independent of list order: with two tiers, copies at 9, 4 and 7
        // give the first tier to 4, the second to 7 and the fallback to 9.
        std::sort(copies.indices.begin(), copies.indices.end());
        for (std::size_t k = 0; k < copies.indices.size(); ++k) {
            const ReceiveIndex index = copies.indices[k];
            if (k >= copies.tiers.size()) {
                tables.ledger.push_back({index, copies.fallback, 1, true});
                continue;
            }
            const ProgressiveTier& tier = copies.tiers[k];
            for (std::uint32_t goods : tier.goods) {
                // Consumed goods go through the ledger, which hands them out by index. As unique
                // goods they would be wanted again as soon as the bag no longer held them.
                if (tier.consumed) {
                    tables.ledger.push_back({index, goods, 1, true});
                } else {
                    // A unique good named elsewhere keeps the riders it was given there.
                    tables.unique_goods.try_emplace(goods);
                }
            }
            add_flags(tables.flags, tier.flags);
        }
    }

    // Stable, so entries that share an index keep the order they were added in. The planner
    // resumes inside an index by counting finished entries, and another order could repeat one and
    // lose another.
    std::stable_sort(tables.ledger.begin(), tables.ledger.end(),
                     [](const LedgerGrant& a, const LedgerGrant& b) { return a.index < b.index; });
    std::stable_sort(tables.bundles.begin(), tables.bundles.end(),
                     [](const BundleGrant& a, const BundleGrant& b) { return a.index < b.index; });
    return tables;
}

ReceiveIndex fresh_watermark(const ReconcileTables& tables) {
    // Starting from 0 means the result is never positive: indices 2 and 5 give 0, while -3, 0 and
    // 5 give -3.
    ReceiveIndex lowest = 0;
    for (const LedgerGrant& grant : tables.ledger) {
        lowest = std::min(lowest, grant.index);
    }
    for (const BundleGrant& bundle : tables.bundles) {
        lowest = std::min(lowest, bundle.index);
    }
    return lowest;
}

std::string debug_text(const ApplyClasses& classes) {
    return fmt::format("ApplyClasses {{ flags: {}, goods: {}, ledger: {} }}", classes.flags,
                       classes.goods, classes.ledger);
}

}  // namespace ks_logic::reconcile
