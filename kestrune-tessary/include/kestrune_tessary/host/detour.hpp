#pragma once
// The client's hold on the host's item path: pinned addresses, the add-item hook, the inventory
// pointer and the item grant.

#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/host/install.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/host/item_grant.hpp"
#include "kestrune_tessary/host/pinned.hpp"
