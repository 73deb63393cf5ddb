#include "kestrune_tessary/checks/scout_proof.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "ks_base/clock.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"
#include "tessary_rs/client/requests.hpp"
#include "tessary_rs/error.hpp"

namespace kestrune_tessary::scout_proof {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::scout_proof";

// The first goods row of the synthetic check goods: those stand for checks and are never sold.
constexpr std::uint32_t kFirstSyntheticGoodsRow = 3780001;

ks_base::Poisonable<std::optional<ItemMap>>& item_map() {  // lock A
    static ks_base::Poisonable<std::optional<ItemMap>> m;
    return m;
}
ks_base::Poisonable<std::optional<ScoutCache>>& cache() {  // lock B
    static ks_base::Poisonable<std::optional<ScoutCache>> c;
    return c;
}

template <class T>
auto lock_or_panic(ks_base::Poisonable<T>& p, const char* what) {
    auto guard = p.lock();
    if (!guard) ks_base::panic(std::string("scout_proof: the ") + what + " lock is poisoned");
    return std::move(*guard);
}

bool sellable(std::uint64_t full_id) {
    const auto low = static_cast<std::uint32_t>(full_id);
    switch (low >> 28) {
    case 0:
    case 1:
    case 2:
    case 8:
        return true;
    case 4:
        return (low & 0x0FFFFFFFu) < kFirstSyntheticGoodsRow;
    default:
        return false;
    }
}

// Puts `fresh` in place of the published cache; the one it replaces is freed off the frame.
void install(std::optional<ScoutCache> fresh) {
    std::optional<ScoutCache> old;
    {
        auto c = lock_or_panic(cache(), "scout cache");
        old = std::exchange(*c, std::move(fresh));
    }
    if (old) runtime::free_off_frame(std::move(*old));
}

}  // namespace

std::uint8_t classification_of(std::uint8_t flags) {
    if (flags & 0x04) return 3;
    if (flags & 0x01) return 0;
    if (flags & 0x02) return 1;
    return 2;
}

void configure_item_map(ItemMap map) { *lock_or_panic(item_map(), "item map") = std::move(map); }

namespace {

// Adds the entries of a reply to `into` (a later item for the same location wins). The caller
// reserves: a reservation per share would rehash all the shares before it each time.
void add_entries(ScoutCache& into, std::span<const tessary_rs::data::game::LocatedItem> items) {
    auto map = lock_or_panic(item_map(), "item map");
    for (const auto& item : items) {
        const std::uint32_t sender_slot = item.sender ? item.sender->slot : 0;
        const std::uint32_t receiver_slot = item.receiver ? item.receiver->slot : 0;
        const bool own = sender_slot == receiver_slot;
        ScoutEntry e;
        if (own && map->has_value() && !(*map)->empty()) {
            if (auto it = (*map)->find(item.item.id); it != (*map)->end() && sellable(it->second)) {
                e.ks_sell_id = it->second;
            }
        }
        e.item_name = item.item.name.str();
        if (item.receiver) {
            e.player_name = item.receiver->alias;
            e.player_game = item.receiver->game.str();
        }
        e.player_slot = receiver_slot;
        e.foreign = !own;
        e.classification = classification_of(item.flags);
        into.insert_or_assign(item.location.id, std::move(e));
    }
}

// The worker holds the item map's lock for this many entries at a time, so that a frame that
// configures the map waits for no more than these.
constexpr std::size_t kEntriesPerLock = 64;

}  // namespace

void publish_cache(std::span<const tessary_rs::data::game::LocatedItem> items) {
    ScoutCache fresh;
    fresh.reserve(items.size());
    add_entries(fresh, items);
    install(std::move(fresh));
}

bool is_cache_ready() { return lock_or_panic(cache(), "scout cache")->has_value(); }

std::optional<ScoutEntry> lookup(std::int64_t location) {
    auto c = lock_or_panic(cache(), "scout cache");
    if (!c->has_value()) return std::nullopt;
    auto it = (*c)->find(location);
    if (it == (*c)->end()) return std::nullopt;
    return it->second;
}

std::uint8_t entry_flags(std::int64_t location) {
    auto c = lock_or_panic(cache(), "scout cache");
    if (!c->has_value()) return 2;
    auto it = (*c)->find(location);
    if (it == (*c)->end()) return 2;
    return it->second.foreign ? 1 : 0;
}

ScoutCache cache_copy() {
    auto c = lock_or_panic(cache(), "scout cache");
    if (!c->has_value()) return {};
    return **c;
}

namespace {

// The client refuses a whole scout for one location its own game's data lacks, on every re-send:
// such ids are left out (for the rest of the connection) so that the others are still scouted.
// A share of the ids is looked up per frame; true once all have been.
bool leave_out_unknown(ScoutRequest& request, tessary_rs::client::Client& client) {
    const auto& game = client.own_game();
    auto& ids = request.request_ids;
    const auto start = ks_base::work_now();
    const std::size_t first = request.checked;
    const std::size_t end = std::min(ids.size(), first + kScoutLookupsPerFrame);
    for (; request.checked < end; ++request.checked) {
        if ((request.checked - first) % kScoutLookupCheck == 0 && request.checked != first &&
            ks_base::work_now() - start >= kScoutTakeTime) {
            break;
        }
        const std::int64_t id = ids[request.checked];
        if (tessary_rs::data::game::require_location(game, id)) {
            ids[request.kept++] = id;
        } else {
            request.unknown.push_back(id);
        }
    }
    if (request.checked < ids.size()) return false;
    ids.resize(request.kept);
    if (request.unknown.empty()) return true;
    const std::unordered_set<std::int64_t> unknown(request.unknown.begin(), request.unknown.end());
    std::erase_if(request.retry_ids, [&](std::int64_t id) { return unknown.contains(id); });
    ks_base::log::warn(kTarget, "TY item scout: leaving out {} location(s) the game data does not know: [{}]",
                      request.unknown.size(), fmt::join(request.unknown, ", "));
    request.unknown = {};
    return true;
}

// Hands the reply to the worker, which adds it to the replies so far (reserving room for every id
// of the request first) and frees it there.
void start_taking(ScoutRequest& request, std::vector<tessary_rs::data::game::LocatedItem> items) {
    request.answered += items.size();
    request.taking = runtime::OffFrame<ScoutCache>::start(
        [cache = std::exchange(request.received, {}), items = std::move(items),
         room = request.request_ids.size()]() mutable {
            if (cache.empty()) cache.reserve(room);
            const std::span<const tessary_rs::data::game::LocatedItem> all(items);
            for (std::size_t at = 0; at < all.size(); at += kEntriesPerLock) {
                add_entries(cache, all.subspan(at, std::min(kEntriesPerLock, all.size() - at)));
            }
            return std::move(cache);
        });
}

// Sends the next share of the ids; its reply is awaited before the share after it goes.
void send_next_share(ScoutRequest& request, tessary_rs::client::Client& client) {
    const auto& ids = request.request_ids;
    const std::size_t end = std::min(ids.size(), request.sent + kScoutIdsPerMessage);
    std::vector<std::int64_t> share(ids.begin() + static_cast<std::ptrdiff_t>(request.sent),
                                    ids.begin() + static_cast<std::ptrdiff_t>(end));
    request.sent = end;
    request.reply = std::make_shared<tessary_rs::client::oneshot::Receiver<tessary_rs::client::ScoutResult>>(
        tessary_rs::client::scout_locations(client, std::move(share), tessary_rs::protocol::CreateAsHint::No));
    request.pending = true;
}

}  // namespace

void request_scouts(ScoutRequest& request, tessary_rs::client::Client& client,
                    const std::function<bool()>& may_take_share) {
    if (request.done) return;
    if (request.send_due) {
        // The message is written on this tick: it waits for a tick whose share no other work took.
        if (may_take_share && !may_take_share()) return;
        request.send_due = false;
        send_next_share(request, client);
        return;
    }
    if (request.pending) {
        if (!request.reply) {
            request.pending = false;
            ks_base::log::warn(kTarget, "TY item scout: receiver dropped before a reply (connection lost?)");
            on_scout_failure(request);
            return;
        }
        auto polled = request.reply->try_recv();
        if (!polled && polled.error() == tessary_rs::client::oneshot::RecvError::Empty) return;
        request.reply.reset();
        request.pending = false;
        if (!polled) {
            ks_base::log::warn(kTarget, "TY item scout: receiver dropped before a reply (connection lost?)");
            on_scout_failure(request);
            return;
        }
        if (!*polled) {
            std::string text;
            tessary_rs::error::fmt_error(text, polled->error());
            ks_base::log::warn(kTarget, "TY item scout: server returned an error: {}", text);
            on_scout_failure(request);
            return;
        }
        start_taking(request, std::move(**polled));
    }
    if (request.taking.started()) {
        if (!request.taking.ready()) return;
        request.received = request.taking.take();
        if (request.sent < request.request_ids.size()) {
            request.send_due = true;
            return;
        }
        // Every share is answered: the cache is published whole, in place of the previous one.
        request.done = true;
        runtime::free_off_frame(std::exchange(request.request_ids, {}));
        install(std::exchange(request.received, {}));
        ks_base::log::info(kTarget, "TY item scout: cache ready with {} location(s)", request.answered);
        return;
    }
    if (!request.announced) {
        if (may_take_share && !may_take_share()) return;
        if (!leave_out_unknown(request, client)) return;
        if (request.request_ids.empty()) {
            ks_base::log::info(kTarget, "TY item scout: no locations to scout (locationFlags empty); skipping");
            request.done = true;
            return;
        }
        ks_base::log::info(kTarget, "TY item scout: requesting {} location(s) (CreateAsHint::No)",
                          request.request_ids.size());
        request.announced = true;
        // A request of one share is sent at once; a larger one's first share goes on the next
        // tick, this one having looked ids up.
        if (request.request_ids.size() > kScoutIdsPerMessage) {
            request.send_due = true;
            return;
        }
    }
    send_next_share(request, client);
}

void on_scout_failure(ScoutRequest& request) {
    if (request.retries >= kMaxScoutRetries) {
        request.done = true;
        publish_cache({});
        ks_base::log::error(kTarget,
                           "TY item scout: failed after {} retries -- shop naming/preview DEGRADED this session (TY#<id> "
                           "fallbacks)",
                           kMaxScoutRetries);
        return;
    }
    ++request.retries;
    // A fresh copy, looked up and sent from the start; what earlier shares answered is dropped.
    request.request_ids = request.retry_ids;
    request.checked = 0;
    request.kept = 0;
    request.unknown = {};
    request.announced = false;
    request.sent = 0;
    request.answered = 0;
    runtime::free_off_frame(std::exchange(request.received, {}));
    request.send_due = false;
    // A reply still being added is dropped on the worker, as is the cache it makes.
    if (request.taking.started()) runtime::free_off_frame(std::exchange(request.taking, {}));
    ks_base::log::warn(kTarget, "TY item scout: re-arming, retry {}/{}", request.retries, kMaxScoutRetries);
}

namespace test_support {
void reset() {
    item_map().clear_poison();
    cache().clear_poison();
    *item_map().lock_ignore_poison() = std::nullopt;
    *cache().lock_ignore_poison() = std::nullopt;
}
void publish(ScoutCache fresh) { *cache().lock_ignore_poison() = std::move(fresh); }
}  // namespace test_support

}  // namespace kestrune_tessary::scout_proof
