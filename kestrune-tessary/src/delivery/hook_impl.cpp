#include "kestrune_tessary/delivery/hook_impl.hpp"

#include <optional>
#include <string>

#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/start_item_backfill.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::hook_impl {

void GrantHook::grant_lock_riders(std::string_view name) { hook_impl::grant_lock_riders(*this, name); }

bool GrantHook::grant_progressive_tier(std::string_view name, std::int64_t index) {
    return hook_impl::grant_progressive_tier(*this, name, index);
}

bool GrantHook::reconciler_owns_goods() {
    if (!owns_goods_) owns_goods_ = reconcile_io::owns_goods();
    return *owns_goods_;
}

bool GrantHook::reconciler_owns_ledger() {
    if (!owns_ledger_) owns_ledger_ = reconcile_io::owns_ledger();
    return *owns_ledger_;
}

std::string region_of_lock(std::string_view name) {
    constexpr std::string_view kSuffix = " Lock";
    while (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
    return std::string(name);
}

void grant_lock_riders(GrantHook& hook, std::string_view name) {
    keyitems::apply_rider_key_item(name);
    keyitems::apply_key_item_by_name(name);
    if (hook.regions_ == nullptr) return;
    // Given only while the lock's open flag reads clear, so a reload before the lock comes again
    // is the one way to have them twice.
    for (const auto rider : region::lock_item_open_flags(*hook.regions_, name)) {
        if (hook.grant_(rider, 1) == detour::GrantOutcome::Unavailable) {
            ks_base::log::warn(kLogTarget,
                              "lockGrantItems: '{}' rider {:#x} failed to place (in-world grant path) -- no retry; "
                              "re-grantable by reloading the save before re-receiving the lock",
                              name, rider);
        } else {
            ks_base::log::info(kLogTarget, "lockGrantItems: '{}' rider {:#x} granted", name, rider);
        }
    }
    if (region::apply_region_lock(*hook.regions_, name)) hook.opened_regions_.push_back(region_of_lock(name));
}

bool grant_progressive_tier(GrantHook& hook, std::string_view name, std::int64_t index) {
    // The tier's advance is put back should the game turn its goods away.
    const auto& progressive = hook.progressive_;
    const std::optional<std::int64_t> high_before =
        progressive.high_index != nullptr ? std::optional(*progressive.high_index) : std::nullopt;
    const auto tier = ks_logic::progressive::next_tier(hook.progressive_, name, index);
    if (!tier.handled) return false;
    for (const auto flag : tier.flags) event_flags::set_flag(flag, true);
    // Each tier goods follows its own class: the reconciler derives it from the stream when it
    // owns that class, and granting it here as well would land it twice.
    const bool reconciler_grants =
        (tier.consumed || tier.past_last) ? hook.reconciler_owns_ledger() : hook.reconciler_owns_goods();
    if (!reconciler_grants) {
        for (std::size_t k = 0; k < tier.goods.size(); ++k) {
            const auto goods = tier.goods[k];
            const bool unique = !tier.consumed && !tier.past_last;
            if (unique && index < hook.walked_before_ && start_item_backfill::bag_holds_all({goods})) {
                ks_base::log::info(kLogTarget, "progressive '{}' (idx {}): tier goods {:#x} already held -- not given again",
                                  name, index, goods);
                continue;
            }
            const auto outcome = hook.grant_(goods, 1);
            if (outcome == detour::GrantOutcome::Unavailable && k == 0 && high_before && index > *high_before) {
                // Nothing of the tier reached the bag (a full one turns an add away): the tier goes
                // back, and the walk holds the item to hand it out again, as it does any other.
                auto& count = (*progressive.counter)[std::string(name)];
                if (count > 0 && count < INT32_MAX) --count;
                *progressive.high_index = *high_before;
                hook.held_ = true;
                return true;
            }
            if (outcome == detour::GrantOutcome::Unavailable) {
                ks_base::log::warn(kLogTarget,
                                  "progressive '{}' (idx {}): tier grant {:#x} failed to place -- tier already advanced",
                                  name, index, goods);
            }
        }
    }
    return true;
}

}  // namespace kestrune_tessary::hook_impl
