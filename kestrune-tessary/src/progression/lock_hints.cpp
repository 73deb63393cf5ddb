/*
 * Keeps a ledger of bought location hints in the server's data storage and publishes the hints it
 * holds. tick drives it as a small state machine: it builds the storage key, requests the stored
 * ledger, polls for the reply, and once that is loaded publishes the standing hints and sends
 * queued purchases. Purchases queued earlier wait in pending_purchases until then, so nothing is
 * bought before the stored ledger is known. The caller must keep one LockHintLedger alive across
 * ticks, since the whole progress lives in it.
 */
#include "kestrune_tessary/progression/lock_hints.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "ks_base/log.hpp"
#include "tessary_rs/client/requests.hpp"
#include "tessary_rs/protocol/client_message.hpp"

namespace kestrune_tessary::lock_hints {

namespace tc = tessary_rs::client;
namespace tp = tessary_rs::protocol;

// Returns false when the same hint for the same player is already in the ledger or already
// waiting, so one purchase isn't queued twice.
bool LockHintLedger::queue_purchase(LockHint hint) {
    if (std::find(ledger.begin(), ledger.end(), hint) != ledger.end()) return false;
    if (std::find(pending_purchases.begin(), pending_purchases.end(), hint) != pending_purchases.end()) return false;
    pending_purchases.push_back(hint);
    return true;
}

std::string storage_key(std::uint32_t own_slot) { return fmt::format("ks_lockhints_{}", own_slot); }

// Accepts two entry shapes: a bare integer is a location in the own slot, an object names its
// player. With own slot 1, [5, {\"location\": 7, \"player\": 2}] gives 5 for player 1 and 7 for
// player 2. Other shapes are skipped without failing the rest.
std::vector<LockHint> parse_ledger(const boost::json::array& ledger, std::uint32_t own_slot) {
    std::vector<LockHint> out;
    for (const auto& element : ledger) {
        if (element.is_int64()) {
            out.push_back({element.get_int64(), own_slot});
            continue;
        }
        const auto* object = element.if_object();
        if (object == nullptr) continue;
        const auto* location = object->if_contains("location");
        const auto* player = object->if_contains("player");
        if (location == nullptr || player == nullptr || !location->is_int64()) continue;
        std::optional<std::uint64_t> slot;
        if (player->is_int64() && player->get_int64() >= 0) slot = static_cast<std::uint64_t>(player->get_int64());
        if (player->is_uint64()) slot = player->get_uint64();
        // Checked before the narrowing cast below, which would otherwise turn an oversized slot
        // number into some other player's.
        if (!slot || *slot > std::numeric_limits<std::uint32_t>::max()) continue;
        out.push_back({location->get_int64(), static_cast<std::uint32_t>(*slot)});
    }
    return out;
}

namespace {

void publish(tc::Client& client, const LockHint& hint) {
    (void)tc::create_hints_for(client, hint.location, tc::HintOptions{.player = hint.player, .status = 0});
}

void carry_out_purchases(LockHintLedger& state, tc::Client& client) {
    // The queue is emptied before anything is sent, so a purchase that fails is dropped rather
    // than tried again on the next tick.
    auto purchases = std::exchange(state.pending_purchases, {});
    state.busy = true;
    for (const auto& hint : purchases) {
        tp::Set set;
        set.key = *state.storage_key;
        // The server starts from this empty array when the key doesn't exist yet, so the first
        // purchase needs no setup.
        set.default_value = boost::json::array{};
        set.want_reply = false;
        boost::json::object entry;
        entry["location"] = hint.location;
        entry["player"] = hint.player;
        // Appending on the server, rather than writing back the whole local list, keeps entries
        // that were added there since the ledger was read.
        set.operations.push_back(tp::DataStorageOperation{tp::DataStorageOperation::AddList{{boost::json::value(std::move(entry))}}});
        // The record goes out before the hint. If sending it fails, neither the local ledger nor
        // the published hints change.
        if (auto sent = client.send(tp::ClientMessage{std::move(set)}); !sent) {
            ks_base::log::warn(kLogTarget, "lock hints: purchase of player {} location {} failed ({}); nothing was charged",
                              hint.player, hint.location, tessary_rs::error::to_string(sent.error()));
            continue;
        }
        state.ledger.push_back(hint);
        publish(client, hint);
        ks_base::log::info(kLogTarget, "lock hints: bought a hint for player {} location {}", hint.player, hint.location);
    }
    state.busy = false;
}

void poll_read(LockHintLedger& state, const tc::Client& client) {
    const std::string& key = *state.storage_key;
    if (!state.pending_read) return;
    auto reply = state.pending_read->try_recv();
    // Empty only means that no reply has come yet, so the receiver is kept for the next tick. Any
    // other error is final for this request.
    if (!reply && reply.error() == tc::oneshot::RecvError::Empty) return;
    state.pending_read.reset();
    if (!reply) {
        state.disabled = true;
        ks_base::log::warn(kLogTarget, "lock hints: ledger request dropped; purchases stay disabled");
        return;
    }
    if (!*reply) {
        state.disabled = true;
        ks_base::log::warn(kLogTarget,
                          "lock hints: could not read {} ({}) -- hint purchases stay disabled this session rather than "
                          "re-granting spent credit",
                          key, tessary_rs::error::to_string(reply->error()));
        return;
    }
    std::vector<LockHint> ledger;
    // A missing key or a value that isn't an array gives an empty ledger and still counts as
    // loaded; before the first purchase there is nothing stored.
    if (auto it = (*reply)->find(key); it != (*reply)->end() && it->second.is_array()) {
        ledger = parse_ledger(it->second.get_array(), client.slot);
    }
    state.ledger = std::move(ledger);
    state.loaded = true;
    state.disabled = false;
    ks_base::log::info(kLogTarget, "lock hints: ledger loaded from {} -- {} hint(s) already bought", key,
                      state.ledger.size());
}

}  // namespace

void tick(LockHintLedger& state, tc::Client& client) {
    // Set once and then kept. poll_read and carry_out_purchases dereference the key without a
    // check, so this must stay ahead of them.
    if (!state.storage_key) {
        const auto own = tc::player_by_team_slot_or_panic(client);
        state.storage_key = storage_key(own->slot);
    }
    if (state.loaded) {
        if (!state.reasserted) {
            // Marked even when the ledger is empty, so hints bought later, which are published at
            // purchase, aren't published again by this step.
            state.reasserted = true;
            if (!state.ledger.empty()) {
                ks_base::log::info(kLogTarget, "lock hints: re-asserting {} standing hint(s) from the ledger",
                                  state.ledger.size());
                for (const auto& hint : state.ledger) publish(client, hint);
            }
        }
        if (!state.pending_purchases.empty()) carry_out_purchases(state, client);
        return;
    }
    if (!state.pending_read) {
        // The request and its first poll fall on different ticks; the game thread doesn't wait
        // here for the reply.
        state.pending_read = tc::get_keys(client, *state.storage_key);
        return;
    }
    poll_read(state, client);
}

namespace test_support {

// The order matters: a read in progress is reported as Reading even if an earlier one left
// disabled set.
LedgerState ledger_state(const LockHintLedger& ledger) {
    if (ledger.loaded) return LedgerState::Loaded;
    if (ledger.pending_read) return LedgerState::Reading;
    return ledger.disabled ? LedgerState::Disabled : LedgerState::Unloaded;
}

}  // namespace test_support

}  // namespace kestrune_tessary::lock_hints
