/*
 * Remembers which shop checks were satisfied by viewing a merchant's inventory, and keeps that set
 * in the server's data storage under a per-slot key. Each tick does one step: until the stored set
 * has been read back it starts or polls that request, and afterwards it takes newly viewed shops
 * and sends them. viewed_checks gives nothing until the read has succeeded, so callers can tell
 * "not known yet" from "none viewed". All state sits in one locked struct that reset replaces
 * whole.
 */
#include "kestrune_tessary/shops/shop_views.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "kestrune_tessary/shops/shop_hints.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"
#include "tessary_rs/client/client.hpp"
#include "tessary_rs/client/requests.hpp"
#include "tessary_rs/error.hpp"

namespace kestrune_tessary::shop_views {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::shop_views";

using GetReceiver = tessary_rs::client::oneshot::Receiver<tessary_rs::client::GetResult>;

// viewed can be relied on only once restored is true. read holds the pending request between ticks
// and is empty before the first request and after a successful restore.
struct State {
    std::optional<std::string> key;
    std::unordered_set<std::int64_t> viewed;
    bool restored = false;
    std::unique_ptr<GetReceiver> read;
};

ks_base::Poisonable<State>& state() {
    static ks_base::Poisonable<State> s;
    return s;
}

std::string error_text(const tessary_rs::error::Error& e) {
    std::string text;
    tessary_rs::error::fmt_error(text, e);
    return text;
}

void append_views(State& s, tessary_rs::client::Client& client) {
    for (const std::int64_t location : shop_hints::take_viewed_shops()) {
        // Inserting first filters out duplicates: a location already restored or sent is not sent
        // again.
        if (!s.viewed.insert(location).second) continue;
        tessary_rs::protocol::Set set{*s.key, boost::json::array{}, false, collect_records(location)};
        if (auto sent = client.send(set); sent) {
            ks_base::log::info(kTarget, "region-completion: shop check {} satisfied by viewing its merchant inventory",
                              location);
        } else {
            // Undoes the insert, so viewing the shop again passes the duplicate check above and
            // retries the send.
            s.viewed.erase(location);
            ks_base::log::warn(kTarget,
                              "region-completion: could not persist viewed shop check {} ({}); reopen the shop to retry",
                              location, error_text(sent.error()));
        }
    }
}

// Never blocks: the first call sends the request and later calls poll it, so at least two ticks
// pass before the set is restored.
void restore(State& s, tessary_rs::client::Client& client) {
    if (!s.read) {
        s.read = std::make_unique<GetReceiver>(tessary_rs::client::get_keys(client, *s.key));
        return;
    }
    auto polled = s.read->try_recv();
    if (!polled) {
        // Empty means the reply is still on its way, so the receiver is kept. Any other error
        // drops it, and the next tick sends a fresh request.
        if (polled.error() == tessary_rs::client::oneshot::RecvError::Empty) return;
        s.read.reset();
        ks_base::log::warn(kTarget, "region-completion: viewed-shop ledger request dropped; goal gate stays shut");
        return;
    }
    if (!*polled) {
        // The spent receiver stays; the next step finds it closed and asks again.
        ks_base::log::warn(kTarget, "region-completion: could not read viewed-shop ledger ({}); goal gate stays shut",
                          error_text(polled->error()));
        return;
    }
    const auto& values = **polled;
    const auto it = values.find(*s.key);
    // A key missing from the reply counts as an empty set, not a failure, so a slot with nothing
    // stored still becomes restored.
    s.viewed = views_from_value(it == values.end() ? nullptr : &it->second);
    s.restored = true;
    s.read.reset();
    ks_base::log::info(kTarget, "region-completion: restored {} viewed shop check(s)", s.viewed.size());
}

}  // namespace

std::vector<tessary_rs::protocol::DataStorageOperation> collect_records(std::int64_t location) {
    using Op = tessary_rs::protocol::DataStorageOperation;
    // Wraps the location in a one-element list, so the operation adds to the stored list and
    // leaves its earlier entries in place.
    return {Op{Op::AddList{{boost::json::value(location)}}}};
}

// Null or non-array input gives an empty set, and elements that aren't integers are skipped.
// Repeated locations collapse into one.
std::unordered_set<std::int64_t> views_from_value(const boost::json::value* stored) {
    std::unordered_set<std::int64_t> views;
    if (stored == nullptr || !stored->is_array()) return views;
    for (const auto& v : stored->get_array()) {
        if (v.is_int64()) {
            // The range check comes before the cast: 9223372036854775807 is accepted, while one
            // more would turn negative and is skipped.
            views.insert(v.get_int64());
        } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
            views.insert(static_cast<std::int64_t>(v.get_uint64()));
        }
    }
    return views;
}

void tick(tessary_rs::client::Client& client) {
    auto locked = state().lock();
    if (!locked) return;
    State& s = **locked;
    // Built once and kept until reset; slot 3 gives "ks_region_completion_shop_views_3".
    if (!s.key) {
        const auto own = tessary_rs::client::player_by_team_slot_or_panic(client);
        s.key = fmt::format("ks_region_completion_shop_views_{}", own->slot);
    }
    if (s.restored) {
        append_views(s, client);
    } else {
        restore(s, client);
    }
}

// Returns a copy, so the caller can use it without the lock. An empty set means the read succeeded
// and no shop was viewed.
std::optional<std::unordered_set<std::int64_t>> viewed_checks() {
    auto locked = state().lock();
    if (!locked || !(*locked)->restored) return std::nullopt;
    return (*locked)->viewed;
}

// Also destroys a pending receiver, so a reply to the old request can't fill the new state. The
// next tick works out the key again.
void reset() {
    auto locked = state().lock();
    if (!locked) return;
    **locked = State{};
}

namespace test_support {
// nullopt puts the state back to "not restored"; a set, even an empty one, marks it restored
// without a server read.
void set_viewed_checks(std::optional<std::unordered_set<std::int64_t>> checks) {
    auto locked = state().lock();
    if (!locked) return;
    (*locked)->restored = checks.has_value();
    (*locked)->viewed = checks.value_or(std::unordered_set<std::int64_t>{});
}
}  // namespace test_support

}  // namespace kestrune_tessary::shop_views
