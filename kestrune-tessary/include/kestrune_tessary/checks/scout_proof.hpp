#pragma once
// What lies at the locations of this world, as the server answered a scout: one process-wide
// table (the scout cache), published whole from a reply and read by the shop features, the
// goods-name injection and the tracker. A reader copies what it needs under a short lock and
// never waits for a publication.
//
// Log target: "kestrune_tessary::scout_proof".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <memory>
#include <vector>

#include "kestrune_tessary/runtime/off_frame.hpp"
#include "tessary_rs/client/client.hpp"
#include "tessary_rs/client/oneshot.hpp"
#include "tessary_rs/data/game.hpp"

namespace kestrune_tessary::scout_proof {

// TY item id -> host full item id (its low 32 bits), from the seed's "tyIdsToItemIds".
using ItemMap = std::unordered_map<std::int64_t, std::uint64_t>;

struct ScoutEntry {
    // The host item to sell natively: only for a reward of this world whose item maps to a
    // sellable host category.
    std::optional<std::uint64_t> ks_sell_id;
    std::string item_name;
    std::string player_name;
    std::string player_game;
    std::uint32_t player_slot = 0;
    bool foreign = false;
    std::uint8_t classification = 2;  // 0 progression, 1 useful, 2 filler, 3 trap
    friend bool operator==(const ScoutEntry&, const ScoutEntry&) = default;
};

using ScoutCache = std::unordered_map<std::int64_t, ScoutEntry>;

// One connection's scout: the slot-data application builds a fresh one each time it applies the
// slot data; the session keeps it between frames. A large seed's ids are looked up over several
// frames and sent in shares, one message each, the next once the last is answered, so that no
// frame builds, writes or takes in the whole of it.
struct ScoutRequest {
    std::vector<std::int64_t> retry_ids;    // every flagged location, kept for the re-sends
    std::vector<std::int64_t> request_ids;  // the ids of this sending
    bool pending = false;                   // a reply is awaited
    std::uint32_t retries = 0;
    bool done = false;
    // The receiver of the reply in flight (shared so that the session's record stays copyable).
    std::shared_ptr<tessary_rs::client::oneshot::Receiver<tessary_rs::client::ScoutResult>> reply;
    std::size_t checked = 0;            // request_ids looked up in the game data so far
    std::size_t kept = 0;               // of those, the known ones (moved to the front)
    std::vector<std::int64_t> unknown;  // of those, the unknown ones, named once all are looked up
    bool announced = false;             // all are looked up and the sending has begun
    std::size_t sent = 0;               // request_ids sent so far
    std::size_t answered = 0;           // items in the replies so far
    ScoutCache received;                // the replies so far, published once all are in
    bool send_due = false;  // the next share goes on the next tick, which has done nothing else
    // The replies so far with the reply in flight added, made on the file-jobs worker: each entry
    // copies three names into a node of its own, and the pages of a large seed's nodes fault in
    // as they are first written, which on a frame took longer than the rest of it.
    runtime::OffFrame<ScoutCache> taking;
};

inline constexpr std::uint32_t kMaxScoutRetries = 3;
// Ids looked up in the game data per frame (fewer once `kScoutTakeTime` has passed, looked at
// every `kScoutLookupCheck` ids), and ids per scout message: writing a message checks and writes
// every id of it on the frame that sends it, so a share is sent on a tick of its own and is kept
// small enough for that tick.
inline constexpr std::size_t kScoutLookupsPerFrame = 4096;
inline constexpr std::size_t kScoutLookupCheck = 16;
inline constexpr std::size_t kScoutIdsPerMessage = 250;
// The time a frame may spend looking ids up (looked at every `kScoutLookupCheck` ids).
inline constexpr auto kScoutTakeTime = std::chrono::microseconds(30);

// The classification of an item's flag bits (bit 0 progression, bit 1 useful, bit 2 trap): trap
// over progression over useful; none set is filler.
std::uint8_t classification_of(std::uint8_t flags);

// Replaces the item map whole.
void configure_item_map(ItemMap map);

// Builds a cache from a scout reply (a later item for the same location wins) and publishes it in
// place of the previous one.
void publish_cache(std::span<const tessary_rs::data::game::LocatedItem> items);

// Whether a cache has been published (an empty one too).
bool is_cache_ready();

// A copy of the location's entry; nothing when unpublished or unscouted.
std::optional<ScoutEntry> lookup(std::int64_t location);

// 0 scouted, own world; 1 scouted, foreign; 2 not in the cache (or nothing published).
std::uint8_t entry_flags(std::int64_t location);

// A copy of the whole published cache; empty when nothing is published.
ScoutCache cache_copy();

// One step of the request, once per frame while connected: looks up a share of the ids, sends a
// share, polls the reply in flight without waiting, hands a reply to the file-jobs worker to be
// added to the cache being built and takes the cache back once it is (the next share is sent on
// the tick after), publishes the cache once every share is answered, or re-arms after a failure
// (the whole request again: three re-sends, then an empty cache). `may_take_share`, when given,
// is asked before a share of ids is looked up or sent; without its leave the step waits for the
// next tick.
void request_scouts(ScoutRequest& request, tessary_rs::client::Client& client,
                    const std::function<bool()>& may_take_share = {});
// The retry step after a failed reply.
void on_scout_failure(ScoutRequest& request);

namespace test_support {
// Back to no item map and no published cache.
void reset();
// Publishes a cache as it stands.
void publish(ScoutCache cache);
}  // namespace test_support

}  // namespace kestrune_tessary::scout_proof
