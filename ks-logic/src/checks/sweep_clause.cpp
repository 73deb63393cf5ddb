/*
 * Rewrites the grant clause of a location label to agree with the sweep tables in the slot data.
 * The index of swept locations comes from two tables, and a location found in it has its clause
 * replaced by the names of the sweeps that hold it. A location outside the index loses the clause.
 * When the tables cannot be read in full, the label is returned unchanged.
 */
#include "ks_logic/checks/sweep_clause.hpp"

#include "core/json_view.hpp"
#include "ks_logic/checks/log_location.hpp"
#include "ks_logic/checks/sweep_boss_names.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <set>

namespace ks_logic::sweep_clause {

namespace detail = ks_logic::slot_data::detail;
using boost::json::value;

namespace {

constexpr std::string_view kTables[] = {"dungeonSweepFlags", "dungeonSweeps"};
constexpr std::string_view kAreaSweep = "an area sweep";

bool holds(const boost::json::array& members, std::int64_t id) {
    for (const auto& e : members) {
        auto n = ks_logic::detail::as_non_negative(e);
        // The sign is tested before the cast, since -1 would turn into a huge unsigned number.
        if (n && id >= 0 && *n == static_cast<std::uint64_t>(id)) return true;
    }
    return false;
}

}  // namespace

// An empty index means that nothing is swept, while nullopt means that this is not known; callers
// must keep the two apart.
std::optional<SweepIndex> read_sweep_maps(const value& slot) {
    SweepIndex index;
    bool found = false;
    for (auto key : kTables) {
        const auto* table = detail::member(slot, key);
        if (table == nullptr) continue;
        const auto* obj = table->if_object();
        if (obj == nullptr) return std::nullopt;
        for (const auto& kv : *obj) {
            const auto* members = kv.value().if_array();
            if (members == nullptr) return std::nullopt;
            for (const auto& e : *members) {
                auto n = ks_logic::detail::as_non_negative(e);
                // One bad member rejects the whole index, because a partial one would make swept
                // locations look unswept.
                if (!n) return std::nullopt;
                index.insert(static_cast<std::int64_t>(*n));
            }
        }
        found = true;
    }
    if (found) return index;
    // With neither table present, only an option that is explicitly 0 or "none" proves there are
    // no sweeps.
    const auto* option = detail::option(slot, "dungeon_sweep");
    if (option != nullptr) {
        if ((option->is_int64() && option->get_int64() == 0) || (option->is_uint64() && option->get_uint64() == 0) ||
            (option->is_string() && option->get_string() == "none")) {
            return index;
        }
    }
    return std::nullopt;
}

std::string clause_text(std::string_view label, std::int64_t location, const SweepIndex* keep) {
    // A null `keep` spares no location, so the clause is always cut.
    if (keep != nullptr && keep->contains(location)) return std::string(label);
    auto at = log_location::find_grant_clause(label);
    if (!at) return std::string(label);
    std::string out(label.substr(0, *at));
    auto tail = label.substr(*at);
    // The flag suffix sits behind the clause and is put back: "A", a clause and " [f12]" give "A
    // [f12]".
    if (auto flag = tail.find(" [f"); flag != std::string_view::npos) out += tail.substr(flag);
    return out;
}

std::string sweep_form_label(std::string_view label, std::int64_t location, const value& slot) {
    if (!log_location::find_grant_clause(label)) return std::string(label);
    auto index = read_sweep_maps(slot);
    if (!index) return std::string(label);
    std::string base = clause_text(label, location, nullptr);
    if (!index->contains(location)) return base;

    // The set sorts the names and drops repeats, so several unnamed sweeps are listed once.
    std::set<std::string> names;
    for (auto key : kTables) {
        const auto* table = detail::member(slot, key);
        const auto* obj = table == nullptr ? nullptr : table->if_object();
        if (obj == nullptr) continue;
        for (const auto* kv : detail::sorted_members(*obj)) {
            const auto* members = kv->value().if_array();
            if (members == nullptr || !holds(*members, location)) continue;
            std::string name(kAreaSweep);
            // Only keys of the first table are looked up as boss flags; the other table and
            // unknown flags keep the general name.
            if (key == kTables[0]) {
                if (auto flag = detail::parse_u32_key(kv->key())) {
                    if (auto boss = sweep_boss_names::boss_name(*flag)) name = *boss;
                }
            }
            names.insert(std::move(name));
        }
    }
    // The names go in front of the flag suffix: "A [f12]" becomes "A, swept by B [f12]".
    auto split = base.find(" [f");
    if (split == std::string::npos) split = base.size();
    return fmt::format("{}, swept by {}{}", base.substr(0, split), fmt::join(names, " / "), base.substr(split));
}

}  // namespace ks_logic::sweep_clause
