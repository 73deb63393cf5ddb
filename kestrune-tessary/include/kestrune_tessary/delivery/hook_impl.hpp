#pragma once
// The riders of a received item, offered once per stream position per binding before the item's
// own grant is decided: lock riders (key-item effects, the "lockGrantItems" riders of a region
// lock while its region is still closed, the lock itself) and progressive tiers.
//
// Log target: "kestrune_tessary::hook_impl".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune_tessary/host/item_grant.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "ks_logic/core/receive.hpp"
#include "ks_logic/delivery/progressive.hpp"

namespace kestrune_tessary::hook_impl {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::hook_impl";

using GrantFn = std::function<detour::GrantOutcome(std::uint32_t full_item_id, std::int32_t quantity)>;

// The hook object of one walk of the received items.
class GrantHook final : public ks_logic::receive::ItemGrantHook {
public:
    GrantHook(ks_logic::progressive::ProgressiveGrants progressive, const region::RegionLockConfig* regions,
              GrantFn grant)
        : progressive_(progressive), regions_(regions), grant_(std::move(grant)) {}

    void grant_lock_riders(std::string_view name) override;
    bool grant_progressive_tier(std::string_view name, std::int64_t index) override;

    // The regions whose lock this walk applied, in order; taken out after the walk.
    std::vector<std::string> take_opened_regions() { return std::move(opened_regions_); }

    ks_logic::progressive::ProgressiveGrants progressive_;
    const region::RegionLockConfig* regions_;
    GrantFn grant_;
    std::vector<std::string> opened_regions_;
    // A progressive tier whose goods the game turned away: the tier was put back, and the walk
    // holds the item for another try.
    bool held_ = false;
    // Positions below this one were walked before for this character (the cursor was taken back
    // to the save's marker): a tier's unique goods already in the bag is not given again.
    std::int64_t walked_before_ = 0;

    // Which classes the reconciler owns, read once per walk: the switches come from the
    // environment, and a walk is one frame's slice.
    bool reconciler_owns_goods();
    bool reconciler_owns_ledger();

private:
    std::optional<bool> owns_goods_;
    std::optional<bool> owns_ledger_;
};

void grant_lock_riders(GrantHook& hook, std::string_view name);
bool grant_progressive_tier(GrantHook& hook, std::string_view name, std::int64_t index);

// The region name of a lock item: every trailing " Lock" stripped.
std::string region_of_lock(std::string_view name);

}  // namespace kestrune_tessary::hook_impl
