/*
 * Sets a merchant's bell flag when their shop is opened and queues a text notice about it. hand_in
 * does this for the opened rows, while vanilla_baseline watches the bells that report_unstocked
 * found without stock and queues a notice for those whose flag was set some other way. Both record
 * flags in handed(), so one bell does not give two notices, and take_next_notice hands the texts
 * out one at a time. report_unstocked has to run for a seed before vanilla_baseline has bells to
 * watch.
 */
#include "kestrune_tessary/shops/merchant_bells.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <unordered_set>

#include "kestrune_tessary/host/event_flags.hpp"
#include "ks_logic/shops/merchant_bells.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"
#include "shops/shop_rows.hpp"

namespace kestrune_tessary::merchant_bells {

namespace {

namespace logic = ks_logic::merchant_bells;

constexpr std::string_view kTarget = "kestrune_tessary::merchant_bells";

using Bell = std::pair<std::uint32_t, std::string>;

std::atomic<bool> g_enabled{false};
// While false, the next vanilla_baseline records the flags it finds set without a notice; once
// true, a newly set flag is announced.
std::atomic<bool> g_primed{false};
std::atomic<std::uint64_t> g_handed_in{0};

ks_base::Poisonable<std::vector<Bell>>& unstocked() {
    static ks_base::Poisonable<std::vector<Bell>> s;
    return s;
}
// Flags already accounted for, by hand_in or by the baseline. It holds no set at all after
// reset_session, so both put an empty one in before they insert.
ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>>& handed() {
    static ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>> s;
    return s;
}
ks_base::Poisonable<std::deque<std::string>>& notices() {
    static ks_base::Poisonable<std::deque<std::string>> s;
    return s;
}

// Set under the queue's lock by every notice queued, cleared under it once the queue is empty:
// the per-frame take leaves an empty queue unlocked.
std::atomic<bool> g_notices_waiting{false};

}  // namespace

void enable(bool on) {
    g_enabled.store(on);
    // Texts still queued are dropped whether this switches on or off. g_notices_waiting may stay
    // set over the emptied queue; the next take finds nothing and clears it.
    if (auto g = notices().lock()) (*g)->clear();
    if (on) {
        ks_base::log::info(kTarget,
                          "merchant bells: ON -- opening a merchant's buy menu hands their Bell Bearing to the Hollow "
                          "Sisters ({} merchant(s) covered; buy menu only, and the four peddler / DLC seller bells that "
                          "release stock instead of adding a menu entry are not covered)",
                          logic::table().size());
    }
}

bool enabled() { return g_enabled.load(); }

void report_unstocked(std::vector<std::pair<std::uint32_t, std::uint32_t>> row_flags) {
    std::unordered_set<std::uint32_t> active;
    for (const auto& [row, flag] : row_flags) active.insert(row);
    auto bells = logic::collect_unstocked(active);
    ks_base::log::info(kTarget, "merchant bells: {} bell(s) have no TY stock in this seed ({} active shop row(s))",
                      bells.size(), active.size());
    *shop_rows::lock_or_panic(unstocked(), "merchant_bells", "unstocked bells") = std::move(bells);
    *shop_rows::lock_or_panic(handed(), "merchant_bells", "handed-in bells") = std::unordered_set<std::uint32_t>{};
    // Makes the next vanilla_baseline fill the fresh set silently. Without it, bells handed in
    // during an earlier session would be announced as new.
    g_primed.store(false);
}

// Leaves everything as it is when switched off, when the rows belong to no merchant, or when the
// flag is already set, so opening the same shop again neither counts nor announces twice.
void hand_in(std::int32_t start, std::int32_t end) {
    if (!g_enabled.load()) return;
    const auto merchant = logic::merchant_for_rows(start, end);
    if (!merchant) {
        ks_base::log::debug(kTarget, "merchant bells: shop {}..{} belongs to no bell-bearing merchant", start, end);
        return;
    }
    const auto& [flag, name] = *merchant;
    if (event_flags::get_flag(flag)) {
        ks_base::log::debug(kTarget, "merchant bells: {} (flag {}) is already handed in", name, flag);
        return;
    }
    // Recorded before the flag is set: the task thread's baseline, which sees the flag as soon as
    // it is set, must find it recorded as this hand-in's, or it queues a notice of its own.
    bool recorded = false;
    if (auto g = handed().lock()) {
        if (!(*g)->has_value()) **g = std::unordered_set<std::uint32_t>{};
        // insert tells whether the flag was new. Only then may a failed write below take it out
        // again, since an older entry was not made by this call.
        recorded = (*g)->value().insert(flag).second;
    }
    // The write must be seen to land: a flag whose block the host has not built reads back clear.
    if (!event_flags::set_flag(flag, true) || !event_flags::get_flag(flag)) {
        if (recorded) {
            if (auto g = handed().lock(); g && (*g)->has_value()) (*g)->value().erase(flag);
        }
        ks_base::log::warn(kTarget,
                          "merchant bells: could not set flag {} for {} -- the shop is open but the Hollow Sisters will "
                          "not stock it",
                          flag, name);
        return;
    }
    const auto n = g_handed_in.fetch_add(1) + 1;
    ks_base::log::info(kTarget, "merchant bells: {} handed to the Hollow Sisters (flag {} set on shop {}..{}); {} this session",
                      name, flag, start, end, n);
    // From here on only the notice can be lost: the flag is set and counted. The unstocked list is
    // locked while the queue is held; no other function here holds both, so the two locks cannot
    // block each other.
    auto queue = notices().lock();
    if (!queue) return;
    bool vanilla = false;
    if (auto bells = unstocked().lock()) {
        vanilla = std::any_of((*bells)->begin(), (*bells)->end(), [&](const Bell& b) { return b.first == flag; });
    }
    (*queue)->push_back(vanilla ? logic::vanilla_stock_text(name) : logic::delivered_text(name));
    g_notices_waiting.store(true, std::memory_order_release);
}

// Suppose bells A and B are watched. The first pass finds A set and records it silently; a later
// pass finds both set, A is already recorded, and only B gets a notice.
void vanilla_baseline() {
    std::vector<Bell> bells;
    {
        auto g = unstocked().lock();
        if (!g) return;
        // Copied so that the lock is free again before the flag reads below.
        bells = **g;
    }
    if (bells.empty()) {
        g_primed.store(true);
        return;
    }
    std::erase_if(bells, [](const Bell& b) { return !event_flags::get_flag(b.first); });
    std::vector<std::string> fresh;
    {
        auto g = handed().lock();
        if (!g) return;
        if (!(*g)->has_value()) **g = std::unordered_set<std::uint32_t>{};
        auto& set = (*g)->value();
        // Exchanged under the set's lock, so that of two passes only one does the silent fill.
        const bool was_primed = g_primed.exchange(true);
        if (!was_primed) {
            for (const auto& b : bells) set.insert(b.first);
            ks_base::log::info(kTarget, "merchant bells: vanilla-stock baseline primed with {} prior hand-in(s)",
                              bells.size());
            return;
        }
        for (const auto& b : bells) {
            if (set.insert(b.first).second) fresh.push_back(logic::vanilla_stock_text(b.second));
        }
    }
    if (fresh.empty()) return;
    if (auto g = notices().lock()) {
        for (auto& text : fresh) (*g)->push_back(std::move(text));
        g_notices_waiting.store(true, std::memory_order_release);
    }
}

std::optional<std::string> take_next_notice() {
    if (!g_notices_waiting.load(std::memory_order_acquire)) return std::nullopt;
    auto g = notices().lock();
    if (!g) return std::nullopt;
    if ((*g)->empty()) {
        g_notices_waiting.store(false, std::memory_order_relaxed);
        return std::nullopt;
    }
    std::string text = std::move((*g)->front());
    (*g)->pop_front();
    // Cleared under the lock with the last text, so a notice queued afterwards sets it again and
    // is not missed.
    if ((*g)->empty()) g_notices_waiting.store(false, std::memory_order_relaxed);
    return text;
}

// Keeps the on/off switch as it is. With the bell list emptied, vanilla_baseline has nothing to
// watch until report_unstocked runs again.
void reset_session() {
    const auto n = g_handed_in.exchange(0);
    if (n > 0) ks_base::log::info(kTarget, "merchant bells: {} bell(s) handed in this session", n);
    if (auto g = notices().lock()) (*g)->clear();
    if (auto g = unstocked().lock()) (*g)->clear();
    if (auto g = handed().lock()) **g = std::nullopt;
    g_primed.store(false);
}

namespace test_support {

// Unlike reset_session this also switches the feature off, and it clears the poison so that later
// plain lock() calls get a guard again.
void reset() {
    g_enabled.store(false);
    g_primed.store(false);
    g_handed_in.store(0);
    unstocked().clear_poison();
    handed().clear_poison();
    notices().clear_poison();
    unstocked().lock_ignore_poison()->clear();
    *handed().lock_ignore_poison() = std::nullopt;
    notices().lock_ignore_poison()->clear();
}

}  // namespace test_support

}  // namespace kestrune_tessary::merchant_bells
