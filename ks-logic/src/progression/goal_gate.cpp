/*
 * Works out what still keeps the goal region shut, words that for status and log lines, and
 * collects the flags that open the region. outstanding_items_held and
 * outstanding_regions_completed each build an Outstanding, adding the same rune count to their own
 * kind of entries. status_line picks its sentence from the kind of that result, while
 * flags_to_open works from the goal flag and the tables. No state is kept here: the caller
 * supplies the received test, the tables and whether the region was opened.
 */
#include "ks_logic/progression/goal_gate.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace ks_logic::goal_gate {

namespace {

constexpr std::string_view kLockSuffix = " Lock";

void sort_unique(std::vector<std::string>& items) {
    // std::unique removes only neighbouring duplicates, so the sort has to come first; it also
    // gives the messages a stable order.
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

void add_great_runes(std::vector<std::string>& items, const GoalItems& goal, const ReceivedTest& received) {
    std::uint64_t held = 0;
    for (const auto& name : goal.great_rune_items) {
        if (received(name)) ++held;
    }
    // Any runes will do, so the shortfall is one line such as "Great Runes (2/4)" and not a list
    // of missing names. With 0 required, held can never be smaller and nothing is added.
    if (held < goal.great_runes_required) items.push_back(great_rune_text(held, goal.great_runes_required));
}

Outstanding from_list(std::vector<std::string> items) {
    sort_unique(items);
    if (items.empty()) return {};
    return {Outstanding::Kind::list, std::move(items)};
}

bool ends_with_lock(std::string_view name) {
    // The name must be longer than the suffix, so a bare " Lock" does not count and region_of_lock
    // cannot cut a name down to nothing.
    return name.size() > kLockSuffix.size() && name.substr(name.size() - kLockSuffix.size()) == kLockSuffix;
}

}  // namespace

std::string_view policy_name(GoalUnlockPolicy policy) {
    return policy == GoalUnlockPolicy::regions_completed ? "regions_completed" : "items_held";
}

std::string great_rune_text(std::uint64_t held, std::uint64_t required) {
    return fmt::format("Great Runes ({}/{})", held, required);
}

Outstanding outstanding_items_held(std::string_view goal_lock, const GoalItems& goal, const ReceivedTest& received) {
    // Without a lock name there is no gate to judge. A kind of its own keeps this apart from both
    // a met goal and a list of missing items.
    if (goal_lock.empty()) return {Outstanding::Kind::unresolved, {std::string(kUnresolvedText)}};
    std::vector<std::string> items;
    for (const auto& name : goal.required_items) {
        // The goal lock is skipped even if it is listed as required: it is not in the pool, so
        // waiting to receive it would keep its own gate shut.
        if (name != goal_lock && !received(name)) items.push_back(name);
    }
    add_great_runes(items, goal, received);
    return from_list(std::move(items));
}

Outstanding outstanding_regions_completed(std::vector<std::string> regions_not_completed, const GoalItems& goal,
                                          const ReceivedTest& received) {
    add_great_runes(regions_not_completed, goal, received);
    return from_list(std::move(regions_not_completed));
}

// "Ashen Lock" gives "Ashen", and a name without the suffix gives the fallback. Callers pass a
// fallback that suits their sentence: lower case inside status_line, a capital in announce_text.
std::string region_of_lock(std::string_view lock_name, std::string_view fallback) {
    if (!ends_with_lock(lock_name)) return std::string(fallback);
    return std::string(lock_name.substr(0, lock_name.size() - kLockSuffix.size()));
}

std::string status_line(std::string_view lock_name, const Outstanding& r, bool opened) {
    const std::string region = region_of_lock(lock_name, "the goal region");
    switch (r.kind) {
        case Outstanding::Kind::list: {
            const bool one = r.items.size() == 1;
            return fmt::format("{} is automatic (not in the pool) -- {} opens when the {} outstanding {} {} met: {}",
                               lock_name, region, r.items.size(), one ? "requirement" : "requirements",
                               one ? "is" : "are", fmt::join(r.items, ", "));
        }
        case Outstanding::Kind::met:
            if (!opened) {
                return fmt::format("{} is automatic (not in the pool) -- requirements met; {} opens once the game "
                                   "holds its flags",
                                   lock_name, region);
            }
            return fmt::format("{} is automatic (not in the pool) -- requirements met; {} is open", lock_name, region);
        case Outstanding::Kind::unresolved:
            // Leaves the switch for the texts below, which do not mention lock_name because an
            // unresolved gate may have none.
            break;
    }
    if (!opened) {
        return "goal-region Lock is automatic (not in the pool) -- gate data did not resolve; the goal region opens "
               "fail-safe once the game holds its flags";
    }
    return "goal-region Lock is automatic (not in the pool) -- gate data did not resolve; the goal region was opened "
           "fail-safe";
}

std::string outstanding_log_line(std::string_view lock_name, const Outstanding& r) {
    return fmt::format("goal-gate: {} goal item(s) outstanding, {} stays shut -- {}", r.items.size(), lock_name,
                       fmt::join(r.items, ", "));
}

std::string converged_log_line(std::size_t count, std::string_view lock_name, bool unresolved) {
    return fmt::format("goal-gate: CONVERGED -- {} flag(s) set and read back for {} ({} decision)", count,
                       lock_name.empty() ? std::string_view("all advertised regions (unresolved goal gate)") : lock_name,
                       unresolved ? "unresolvable-open" : "all goal items held");
}

std::string announce_text(std::string_view lock_name) {
    return fmt::format("Region unlocked: {}", region_of_lock(lock_name, "Goal region"));
}

std::vector<std::uint32_t> flags_to_open(std::uint32_t goal_open_flag, std::string_view lock_name,
                                         const GateTables& tables) {
    std::vector<std::uint32_t> out;
    const auto add_list = [&](const std::vector<std::uint32_t>& flags) { out.insert(out.end(), flags.begin(), flags.end()); };
    // With a goal flag, only entries filed under exactly this lock name are added. A null table or
    // an absent name adds nothing, so the result can be the goal flag alone.
    if (goal_open_flag != 0) {
        out.push_back(goal_open_flag);
        const std::string key(lock_name);
        if (tables.lock_reveal_flags) {
            if (auto it = tables.lock_reveal_flags->find(key); it != tables.lock_reveal_flags->end()) add_list(it->second);
        }
        if (tables.region_graces) {
            if (auto it = tables.region_graces->find(key); it != tables.region_graces->end()) add_list(it->second);
        }
    } else {
        // Without a goal flag the region cannot be singled out, so lock_name is ignored and the
        // flags of all regions in the tables are taken.
        if (tables.region_open_flags) {
            for (const auto& [name, flag] : *tables.region_open_flags) out.push_back(flag);
        }
        if (tables.lock_reveal_flags) {
            for (const auto& [name, flags] : *tables.lock_reveal_flags) add_list(flags);
        }
        if (tables.region_graces) {
            for (const auto& [name, flags] : *tables.region_graces) add_list(flags);
        }
    }
    // Zero stands for no flag, so it is dropped before the rest is sorted and made unique: 0, 7,
    // 5, 7 gives 5, 7.
    std::erase(out, 0u);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace ks_logic::goal_gate
