/*
 * Picks the great runes from an inventory listing, keeping entries of kind 2 whose id without its
 * top four bits is known to lookup, in input order.
 */
#include "kestrune_tessary/delivery/reconcile_io.hpp"

#include "ks_logic/delivery/great_runes.hpp"

namespace kestrune_tessary::reconcile_io {

std::vector<std::pair<std::string, std::uint32_t>> collect_great_runes(const std::vector<InventoryEntry>& entries) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& entry : entries) {
        if (entry.kind == 2 && ks_logic::great_runes::lookup(entry.id & 0x0FFFFFFFu)) out.emplace_back(entry.name, entry.id);
    }
    return out;
}

}  // namespace kestrune_tessary::reconcile_io
