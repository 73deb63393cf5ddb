#pragma once
// The reconciler's host-facing side: its store file, switches and armed cell, the save identity
// and refusal (in their own headers, gathered here), and the inventory helpers below.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrune_tessary/delivery/reconcile_store.hpp"
#include "kestrune_tessary/delivery/reconcile_switches.hpp"
#include "kestrune_tessary/delivery/save_identity.hpp"

namespace kestrune_tessary::reconcile_io {

// One entry of the inventory as the reconciler lists it.
struct InventoryEntry {
    std::string name;
    std::uint32_t kind = 0;  // 2: goods
    std::uint32_t id = 0;
};

// (name, id) of the goods entries whose id without its top four bits is a great rune (either
// variant), in the entries' order.
std::vector<std::pair<std::string, std::uint32_t>> collect_great_runes(const std::vector<InventoryEntry>& entries);

}  // namespace kestrune_tessary::reconcile_io
