#include "kestrune_tessary/checks/scout_proof.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "shared/log.hpp"
#include "shared/panic.hpp"
#include "shared/sync.hpp"
#include "tessary_rs/client/requests.hpp"
#include "tessary_rs/error.hpp"

namespace kestrune_tessary::scout_proof {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::scout_proof";

// The first goods row of the synthetic check goods: those stand for checks and are never sold.
constexpr std::uint32_t kFirstSyntheticGoodsRow = 3780001;

shared::Poisonable<std::optional<ItemMap>>& item_map() {  // lock A
    static shared::Poisonable<std::optional<ItemMap>> m;
    return m;
}
shared::Poisonable<std::optional<ScoutCache>>& cache() {  // lock B
    static shared::Poisonable<std::optional<ScoutCache>> c;
    return c;
}

template <class T>
auto lock_or_panic(shared::Poisonable<T>& p, const char* what) {
    auto guard = p.lock();
    if (!guard) shared::panic(std::string("scout_proof: the ") + what + " lock is poisoned");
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

}  // namespace

std::uint8_t classification_of(std::uint8_t flags) {
    if (flags & 0x04) return 3;
    if (flags & 0x01) return 0;
    if (flags & 0x02) return 1;
    return 2;
}

void configure_item_map(ItemMap map) { *lock_or_panic(item_map(), "item map") = std::move(map); }

void publish_cache(std::span<const tessary_rs::data::game::LocatedItem> items) {
    auto map = lock_or_panic(item_map(), "item map");
    ScoutCache fresh;
    fresh.reserve(items.size());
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
        fresh.insert_or_assign(item.location.id, std::move(e));
    }
    *lock_or_panic(cache(), "scout cache") = std::move(fresh);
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
void leave_out_unknown(ScoutRequest& request, tessary_rs::client::Client& client) {
    std::vector<std::int64_t> unknown;
    const auto& game = client.own_game();
    std::erase_if(request.request_ids, [&](std::int64_t id) {
        if (tessary_rs::data::game::require_location(game, id)) return false;
        unknown.push_back(id);
        return true;
    });
    if (unknown.empty()) return;
    std::erase_if(request.retry_ids, [&](std::int64_t id) {
        return std::find(unknown.begin(), unknown.end(), id) != unknown.end();
    });
    shared::log::warn(kTarget, "TY item scout: leaving out {} location(s) the game data does not know: [{}]",
                      unknown.size(), fmt::join(unknown, ", "));
}

}  // namespace

void request_scouts(ScoutRequest& request, tessary_rs::client::Client& client) {
    if (request.done) return;
    if (!request.pending) {
        // Nothing in flight: what is left to send goes now (after a failure, a fresh copy).
        leave_out_unknown(request, client);
        auto ids = std::exchange(request.request_ids, {});
        if (ids.empty()) {
            shared::log::info(kTarget, "TY item scout: no locations to scout (locationFlags empty); skipping");
            request.done = true;
            return;
        }
        shared::log::info(kTarget, "TY item scout: requesting {} location(s) (CreateAsHint::No)", ids.size());
        request.reply = std::make_shared<tessary_rs::client::oneshot::Receiver<tessary_rs::client::ScoutResult>>(
            tessary_rs::client::scout_locations(client, std::move(ids), tessary_rs::protocol::CreateAsHint::No));
        request.pending = true;
        return;
    }
    if (!request.reply) {
        request.pending = false;
        return;
    }
    auto polled = request.reply->try_recv();
    if (!polled && polled.error() == tessary_rs::client::oneshot::RecvError::Empty) return;
    request.reply.reset();
    request.pending = false;
    if (!polled) {
        shared::log::warn(kTarget, "TY item scout: receiver dropped before a reply (connection lost?)");
        on_scout_failure(request);
        return;
    }
    if (!*polled) {
        std::string text;
        tessary_rs::error::fmt_error(text, polled->error());
        shared::log::warn(kTarget, "TY item scout: server returned an error: {}", text);
        on_scout_failure(request);
        return;
    }
    request.done = true;
    const auto& items = **polled;
    publish_cache(items);
    shared::log::info(kTarget, "TY item scout: cache ready with {} location(s)", items.size());
}

void on_scout_failure(ScoutRequest& request) {
    if (request.retries >= kMaxScoutRetries) {
        request.done = true;
        publish_cache({});
        shared::log::error(kTarget,
                           "TY item scout: failed after {} retries -- shop naming/preview DEGRADED this session (TY#<id> "
                           "fallbacks)",
                           kMaxScoutRetries);
        return;
    }
    ++request.retries;
    request.request_ids = request.retry_ids;
    shared::log::warn(kTarget, "TY item scout: re-arming, retry {}/{}", request.retries, kMaxScoutRetries);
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
