#include "kestrune_tessary/delivery/reconcile_io.hpp"

namespace kestrune_tessary::reconcile_io {

bool great_rune_row(std::uint32_t row) { return (row >= 191 && row <= 196) || (row >= 8148 && row <= 8153); }

std::vector<std::pair<std::string, std::uint32_t>> collect_great_runes(const std::vector<InventoryEntry>& entries,
                                                                       const GreatRuneLookup& lookup) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& entry : entries) {
        if (entry.kind == 2 && lookup(entry.id & 0x0FFFFFFFu)) out.emplace_back(entry.name, entry.id);
    }
    return out;
}

}  // namespace kestrune_tessary::reconcile_io
