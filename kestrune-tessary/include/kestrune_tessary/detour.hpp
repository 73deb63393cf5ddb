#pragma once
// The client's hold on the host's item path: pinned addresses, the add-item hook, the inventory
// pointer and the item grant.

#include "kestrune_tessary/detour/add_item.hpp"
#include "kestrune_tessary/detour/install.hpp"
#include "kestrune_tessary/detour/inventory_ptr.hpp"
#include "kestrune_tessary/detour/item_grant.hpp"
#include "kestrune_tessary/detour/pinned.hpp"
