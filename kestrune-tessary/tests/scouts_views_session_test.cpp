// The connect-time scout and the viewed-shop ledger in a session connected over loopback to the
// test server fixture, driven through the core tick's scouts-and-hints phase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "kestrune_tessary/shops/shop_views.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace scouts_views_session_test {

namespace kc = kestrune_tessary::core;
namespace scout = kestrune_tessary::scout_proof;
namespace views = kestrune_tessary::shop_views;
namespace json = boost::json;
using session_test::Harness;
using ks_base::log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Or-ed with a row number this gives a full item id: 0x40000000 | 3780000 is 1077521824, the very
// number the room's slot data maps item 7001 to, so the tables below can compare sell ids by row.
constexpr std::uint32_t kGoods = 0x40000000;

// Tarn's world with one location per kind of scouted reward, every one of them flagged, and one
// flagged id the game's data does not know.
fixture::RoomSpec scout_room() {
    // Starts from the shared sample room and replaces only Kestrune's location names and checksum
    // and the first player's slot data and locations, so Wren's world and the item names still
    // come from the sample.
    auto room = session_test::sample_room();
    auto& game = room.games.at("Kestrune").as_object();
    game["location_name_to_id"] = json::parse(R"({"Old Chapel - Chest": 9001, "Old Chapel - Altar": 9002,
        "Broken Gate - Cellar": 9003, "Broken Gate - Wagon": 9004, "Windy Hill - Shack": 9005,
        "Windy Hill - Well": 9006, "Windy Hill - Cart": 9007})");
    game["checksum"] = "kestrune-scout-room";
    auto& tarn = room.players.at(0);
    // The item ids are decimal because JSON has no hex: 2147484648 is 0x80000000 + 1000 and
    // 805306378 is 0x30000000 + 10. Item 7005 is left out of the map on purpose, and flag 9999 has
    // no entry in the location names above.
    tarn.slot_data = json::parse(R"({
        "tyIdsToItemIds": {"7001": 1077521824, "7002": 1077521825, "7003": 2147484648, "7004": 805306378},
        "locationFlags": {"9001": 1001, "9002": 1002, "9003": 1003, "9004": 1004, "9005": 1005,
                          "9006": 1006, "9007": 1007, "9999": 1999}})");
    // Each value is item id, receiving slot and item flags. The slot decides whether an entry is
    // foreign, and the flags decide its classification: 0 becomes 2, 1 becomes 0, 2 becomes 1, and
    // 5 becomes 3.
    tarn.locations = {
        {9001, {7001, 1, 0}},  // goods row 3780000: sold natively
        {9002, {7002, 1, 1}},  // goods row 3780001: a check goods, never sold
        {9003, {7003, 1, 2}},  // a gem
        {9004, {7004, 1, 0}},  // category 3
        {9005, {7005, 1, 0}},  // not in the item map
        {9006, {5001, 2, 0}},  // Wren's
        {9007, {7001, 1, 5}},  // trap and progression
    };
    return room;
}

// Runs one core-tick phase by its number, leaving the others out, so a test controls exactly how
// many frames that phase sees. With a connected client the frame gets that client's seed name;
// otherwise it keeps what the caller passed. A number that matches no phase runs nothing.
void run_phase(session_test::Session& state, std::uint8_t number, kc::TickFrame frame = {}) {
    if (auto* client = kc::connected_client(state)) frame.room_seed = client->seed_name;
    for (const auto& phase : kc::phases()) {
        if (phase.number == number) phase.run(state, frame);
    }
}

// The locations of every LocationScouts the server received, with its create_as_hint.
std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> scouts_sent(const fixture::TestServer& server) {
    // Each received frame is a JSON array that may hold several messages. The full list of frames
    // is parsed again on each call, so the result is cumulative and a test compares sizes to see
    // whether something more was sent.
    std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> out;
    for (const auto& frame : server.frames()) {
        const auto doc = json::parse(frame.text);
        for (const auto& m : doc.as_array()) {
            const auto& o = m.as_object();
            if (o.at("cmd").as_string() != "LocationScouts") continue;
            std::vector<std::int64_t> ids;
            for (const auto& id : o.at("locations").as_array()) ids.push_back(id.to_number<std::int64_t>());
            out.emplace_back(std::move(ids), o.at("create_as_hint").to_number<std::int64_t>());
        }
    }
    return out;
}

// Returns the Set messages as serialized text, in order of arrival, so a test can compare the
// whole message, including its key order, with a literal.
std::vector<std::string> sets_sent(const fixture::TestServer& server) {
    std::vector<std::string> out;
    for (const auto& frame : server.frames()) {
        const auto doc = json::parse(frame.text);
        for (const auto& m : doc.as_array()) {
            if (m.as_object().at("cmd").as_string() == "Set") out.push_back(json::serialize(m));
        }
    }
    return out;
}

// Fixture for tests that share process-wide state: the scout cache, the viewed-shop ledger and the
// shop hints' list of views all live outside the session. Each is reset before and after a test so
// that nothing one test published can satisfy the waits of the next.
class ScoutsAndViews : public ::testing::Test {
protected:
    void SetUp() override {
        scout::test_support::reset();
        views::reset();
        kestrune_tessary::shop_hints::test_support::reset();
    }
    void TearDown() override {
        scout::test_support::reset();
        views::reset();
        kestrune_tessary::shop_hints::test_support::reset();
    }

    // Starts the server, connects a session and applies the slot data for one frame only, which is
    // not enough for a large seed; such tests go on running phase 11 themselves. Failures here are
    // only EXPECTs, so callers must assert the returned pointer before using it.
    session_test::SessionPtr connect(fixture::RoomSpec room) {
        h.start_server(std::move(room));
        auto state = h.core(h.config());
        EXPECT_TRUE(state && Harness::connect(*state));
        if (state) {
            kc::TickFrame frame;
            if (auto* client = kc::connected_client(*state)) frame.room_seed = client->seed_name;
            session_test::apply_slot_data(*state, frame);
        }
        return state;
    }
    // Runs the phase until `done` holds (the reply has to come over the socket).
    bool tick_until(session_test::Session& state, const std::function<bool()>& done) {
        // The phase runs before the condition is checked, so `done` sees the state that this very
        // step left behind, and the phase has run at least once whenever the condition is
        // evaluated.
        return Harness::pump_until(state, [&] {
            run_phase(state, 40);
            return done();
        });
    }

    // Holds the server and the fail_sends switch. While that switch is on, the session's sends
    // fail but the connection stays up, so replies already on their way can still arrive.
    Harness h;
};

TEST_F(ScoutsAndViews, OneScoutOfEveryFlaggedLocationFillsTheCache) {
    ks_base::log::Capture log;
    auto state = connect(scout_room());
    ASSERT_TRUE(state && state->seed.seed_config);
    // Drops the lines logged while connecting, so the exact list of warnings below covers the
    // scout step alone.
    log.clear();
    run_phase(*state, 40);
    EXPECT_THAT(log.messages(Level::Warn),
                ElementsAre("TY item scout: leaving out 1 location(s) the game data does not know: [9999]"));
    // Waits until the request has reached the server, without running the phase again; only then
    // does the loop below run frames to take the reply.
    ASSERT_TRUE(h.server->wait_until([&] { return !scouts_sent(*h.server).empty(); }));
    ASSERT_TRUE(tick_until(*state, [] { return scout::is_cache_ready(); }));
    const auto sent = scouts_sent(*h.server);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0].first, ElementsAre(9001, 9002, 9003, 9004, 9005, 9006, 9007));
    // Zero means the scout creates no hints, so looking up the rewards reveals nothing to the
    // other players.
    EXPECT_EQ(sent[0].second, 0);
    EXPECT_TRUE(log.contains("TY item scout: requesting 7 location(s) (CreateAsHint::No)"));
    EXPECT_TRUE(log.contains("TY item scout: cache ready with 7 location(s)"));

    // The tracker reads the whole cache on the render thread.
    scout::ScoutCache cache;
    // The copy is made on another thread, and join() orders that write before the reads below, so
    // `cache` needs no lock of its own.
    std::thread([&] { cache = scout::cache_copy(); }).join();
    struct Expect {
        std::int64_t location;
        std::optional<std::uint64_t> sell;
        bool foreign;
        std::uint8_t classification;
        std::string player;
    };
    // Only 9001, 9003 and 9007 have a sell id. 9002 is barred as a check goods, 9004 by its
    // category, 9005 for want of a mapping, and 9006 because it belongs to another player.
    const std::vector<Expect> table{
        {9001, kGoods | 3780000u, false, 2, "Tarn"},   {9002, std::nullopt, false, 0, "Tarn"},
        {9003, 0x80000000u | 1000u, false, 1, "Tarn"}, {9004, std::nullopt, false, 2, "Tarn"},
        {9005, std::nullopt, false, 2, "Tarn"},        {9006, std::nullopt, true, 2, "Wren"},
        {9007, kGoods | 3780000u, false, 3, "Tarn"},
    };
    // With equal sizes and each expected key found by at(), the cache can hold no extra entry, so
    // 9999 is not in it.
    ASSERT_EQ(cache.size(), table.size());
    for (const auto& e : table) {
        SCOPED_TRACE(e.location);
        const auto& got = cache.at(e.location);
        EXPECT_EQ(got.ks_sell_id, e.sell);
        EXPECT_EQ(got.foreign, e.foreign);
        EXPECT_EQ(got.classification, e.classification);
        EXPECT_EQ(got.player_name, e.player);
        // The flags are 1 for a foreign entry and 0 for an own one, sellable or not. A location
        // without an entry gives 2, as checked for 9999 below.
        EXPECT_EQ(scout::entry_flags(e.location), e.foreign ? 1 : 0);
    }
    EXPECT_EQ(cache.at(9006).item_name, "Lantern Oil");
    EXPECT_EQ(cache.at(9006).player_game, "Lanternfall");
    EXPECT_EQ(scout::entry_flags(9999), 2);

    // Done: later frames send nothing more.
    run_phase(*state, 40);
    EXPECT_EQ(scouts_sent(*h.server).size(), 1u);
}

// A seed with more flagged locations than one message carries: the scout goes in shares, each
// answered before the next is sent, and the cache is published once, whole.
TEST_F(ScoutsAndViews, ALargeSeedIsScoutedInSharesAndPublishedOnce) {
    constexpr std::int64_t kFirst = 20000;
    // Two full shares and a rest of 7, so three messages are needed and the last one is partly
    // filled.
    const std::size_t count = 2 * scout::kScoutIdsPerMessage + 7;
    auto room = scout_room();
    json::object names;
    json::object flags;
    auto& tarn = room.players.at(0);
    tarn.locations.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const auto id = kFirst + static_cast<std::int64_t>(i);
        names[fmt::format("Long Road - Stone {}", i)] = id;
        flags[std::to_string(id)] = 100000 + i;
        // Even indices hold the goods and odd ones the gem. The count is odd, so the last index,
        // count - 1, is even and holds the goods again, which the check of the last entry relies
        // on.
        tarn.locations[id] = {i % 2 == 0 ? 7001 : 7003, 1, 0};
    }
    flags["9999"] = 1999;  // unknown to the game data: left out, named once
    room.games.at("Kestrune").as_object()["location_name_to_id"] = std::move(names);
    tarn.slot_data.as_object()["locationFlags"] = std::move(flags);
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);
    // A seed this size applies over several ticks.
    for (int i = 0; i < 100 && !state->seed.slot_data_applied; ++i) run_phase(*state, 11);
    ASSERT_TRUE(state->seed.slot_data_applied);
    ks_base::log::Capture log;
    // A share's message waits for a tick whose one-off share no other work (the map-progression
    // tables' gathering) has taken.
    auto& request = state->seed.seed_config->scout_request;
    // Stops at the point where the ids are looked up and a message is due but has not been sent,
    // so the next two frames can show what the one-off share decides.
    ASSERT_TRUE(tick_until(*state, [&] { return request.send_due; }));
    kc::TickFrame taken;
    taken.one_off_share_taken = true;
    run_phase(*state, 40, taken);
    // The frame whose one-off share was taken sent nothing; the next frame, with the share free,
    // sends exactly one full message.
    EXPECT_EQ(request.sent, 0u);
    run_phase(*state, 40);
    EXPECT_EQ(request.sent, scout::kScoutIdsPerMessage);
    // Each reply is added to the cache off the frame; meanwhile nothing is published and the next
    // share waits.
    std::size_t handed = 0;
    // The checks inside run only on frames where a reply is still being added, so `handed` counts
    // those frames and the test requires at least one below. Otherwise the wait could succeed
    // without having checked anything.
    ASSERT_TRUE(tick_until(*state, [&] {
        if (request.taking.started()) {
            ++handed;
            EXPECT_FALSE(scout::is_cache_ready());
            // Rounds the answered locations up to whole shares; `answered` already includes the
            // share being added. After the first reply it equals one full share, so `shares` is 1
            // and `sent` must still be one share. For the last, partly filled share the min() caps
            // the product at the total count.
            const std::size_t shares = (request.answered + scout::kScoutIdsPerMessage - 1) / scout::kScoutIdsPerMessage;
            EXPECT_EQ(request.sent, std::min(count, shares * scout::kScoutIdsPerMessage));
        }
        return scout::is_cache_ready();
    }));
    EXPECT_GT(handed, 0u);

    const auto sent = scouts_sent(*h.server);
    ASSERT_EQ(sent.size(), 3u);
    std::vector<std::int64_t> all;
    for (const auto& [ids, as_hint] : sent) {
        EXPECT_LE(ids.size(), scout::kScoutIdsPerMessage);
        EXPECT_EQ(as_hint, 0);
        all.insert(all.end(), ids.begin(), ids.end());
    }
    ASSERT_EQ(all.size(), count);
    // Comparing by position shows that the shares join up without a gap, a repeat or a change of
    // order.
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(all[i], kFirst + static_cast<std::int64_t>(i));
    // The messages are logged per request and not per share, so each must appear once although
    // three messages went out.
    EXPECT_EQ(log.count("TY item scout: leaving out 1 location(s) the game data does not know: [9999]"), 1u);
    EXPECT_EQ(log.count(fmt::format("TY item scout: requesting {} location(s) (CreateAsHint::No)", count)), 1u);
    EXPECT_EQ(log.count(fmt::format("TY item scout: cache ready with {} location(s)", count)), 1u);
    const auto cache = scout::cache_copy();
    ASSERT_EQ(cache.size(), count);
    EXPECT_EQ(cache.at(kFirst).ks_sell_id, kGoods | 3780000u);
    EXPECT_EQ(cache.at(kFirst + static_cast<std::int64_t>(count) - 1).ks_sell_id, kGoods | 3780000u);
    EXPECT_EQ(cache.at(kFirst + 1).classification, 2);

    // Done: later frames send nothing more.
    run_phase(*state, 40);
    EXPECT_EQ(scouts_sent(*h.server).size(), 3u);
}

// The reply's entries are made on the file-jobs worker: while the worker is busy, frames go on
// and publish nothing; once it has added them, a frame publishes the cache.
TEST_F(ScoutsAndViews, TheReplyIsAddedToTheCacheOffTheFrame) {
    auto state = connect(scout_room());
    ASSERT_TRUE(state && state->seed.seed_config);
    // Blocks the file-jobs worker: the job queued below waits on this promise, so the job that
    // adds the reply cannot run until the test releases it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Release {
        std::promise<void>& p;
        // Releases the worker even when a failed ASSERT leaves the test early, as it would
        // otherwise wait forever. Being declared after `state`, the guard runs before the session
        // is destroyed. On the normal path the value is already set, so set_value() throws
        // future_error, which is swallowed here.
        ~Release() {
            try {
                p.set_value();
            } catch (const std::future_error&) {
            }
        }
    } release_at_end{release};
    kestrune_tessary::runtime::run_file_job([released] { released.wait(); });

    // The reply has come and been taken from the connection.
    ASSERT_TRUE(tick_until(*state, [&] {
        const auto& request = state->seed.seed_config->scout_request;
        // Something was sent and no reply is outstanding any more, so what remains is the work
        // queued behind the blocked job.
        return request.sent != 0 && !request.pending;
    }));
    // Many frames pass without blocking on the worker, and none of them may publish or mark the
    // request done.
    for (int i = 0; i < 20; ++i) run_phase(*state, 40);
    EXPECT_FALSE(scout::is_cache_ready());
    EXPECT_FALSE(state->seed.seed_config->scout_request.done);

    release.set_value();
    ASSERT_TRUE(tick_until(*state, [] { return scout::is_cache_ready(); }));
    EXPECT_EQ(scout::cache_copy().size(), 7u);
    EXPECT_EQ(scout::lookup(9006)->player_name, "Wren");
}

// A failed share re-sends the whole request, from its first share.
TEST_F(ScoutsAndViews, AFailedShareReArmsTheWholeRequest) {
    constexpr std::int64_t kFirst = 20000;
    // One full share and a second one of 3 ids, so the failure can be placed on the second share,
    // after the first was answered.
    const std::size_t count = scout::kScoutIdsPerMessage + 3;
    auto room = scout_room();
    json::object names;
    json::object flags;
    auto& tarn = room.players.at(0);
    tarn.locations.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const auto id = kFirst + static_cast<std::int64_t>(i);
        names[fmt::format("Long Road - Stone {}", i)] = id;
        flags[std::to_string(id)] = 100000 + i;
        tarn.locations[id] = {7001, 1, 0};
    }
    room.games.at("Kestrune").as_object()["location_name_to_id"] = std::move(names);
    tarn.slot_data.as_object()["locationFlags"] = std::move(flags);
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);
    // A seed this size applies over several ticks.
    for (int i = 0; i < 100 && !state->seed.slot_data_applied; ++i) run_phase(*state, 11);
    ASSERT_TRUE(state->seed.slot_data_applied);
    ks_base::log::Capture log;
    // The first share is sent once the ids are looked up (a share of them a frame); the second,
    // sent once the first is answered, fails.
    ASSERT_TRUE(tick_until(*state, [&] { return state->seed.seed_config->scout_request.sent != 0; }));
    // The first share must have reached the server before sends start to fail; otherwise the
    // failure could hit the wrong message.
    ASSERT_TRUE(h.server->wait_until([&] { return scouts_sent(*h.server).size() == 1; }));
    *h.fail_sends = true;
    ASSERT_TRUE(tick_until(*state, [&] { return log.contains("re-arming"); }));
    *h.fail_sends = false;
    // The entries of the answered first share are not published on their own; the cache appears
    // only when a whole request has succeeded.
    EXPECT_FALSE(scout::is_cache_ready());
    ASSERT_TRUE(tick_until(*state, [] { return scout::is_cache_ready(); }));
    const auto sent = scouts_sent(*h.server);
    // The failed send never reached the server, so it saw the first share, the first share again
    // after the re-arm, and then the 3 remaining ids.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].first, sent[1].first);
    EXPECT_EQ(sent[1].first.size() + sent[2].first.size(), count);
    // Starting over logs the request line a second time, while the ready line still comes once.
    EXPECT_EQ(log.count(fmt::format("TY item scout: requesting {} location(s) (CreateAsHint::No)", count)), 2u);
    EXPECT_TRUE(log.contains("TY item scout: re-arming, retry 1/3"));
    EXPECT_EQ(log.count(fmt::format("TY item scout: cache ready with {} location(s)", count)), 1u);
    EXPECT_EQ(scout::cache_copy().size(), count);
}

TEST_F(ScoutsAndViews, ADropWhileTheReplyIsHeldReArmsAndTheReconnectPublishes) {
    // Before a publication a location reads as having no entry, the same value 2 that an unknown
    // location gives later.
    EXPECT_EQ(scout::entry_flags(9001), 2);
    EXPECT_TRUE(scout::cache_copy().empty());
    // An earlier connection's cache stays readable until the new reply.
    tessary_rs::data::game::LocatedItem old;
    // Only the id is set. It lies outside the room's locations, so finding 4242 later proves that
    // the earlier cache is still the one being read.
    old.location.id = 4242;
    scout::publish_cache(std::span(&old, 1));

    auto state = connect(scout_room());
    ASSERT_TRUE(state);
    h.server->with_room([](fixture::Room& r) {
        r.hold_location_info(true);
        return std::vector<fixture::Outgoing>{};
    });
    ks_base::log::Capture log;
    run_phase(*state, 40);
    // The request has to be at the server, with its reply held back, before the connection drops;
    // this makes the loss one of a reply and not of a send.
    ASSERT_TRUE(h.server->wait_until([&] { return scouts_sent(*h.server).size() == 1; }));
    h.server->drop();
    ASSERT_TRUE(Harness::pump_until(*state, [&] { return !state->driver.connected(); }));
    run_phase(*state, 40);  // not connected: nothing happens
    EXPECT_FALSE(log.contains("re-arming"));
    // The hold belongs to the room and not to the connection, so it is lifted before reconnecting
    // or the second scout would go unanswered too.
    h.server->with_room([](fixture::Room& r) {
        r.hold_location_info(false);
        return std::vector<fixture::Outgoing>{};
    });
    tessary_rs::client::reconnect(state->driver);
    ASSERT_TRUE(Harness::connect(*state));
    EXPECT_TRUE(scout::lookup(4242).has_value());

    run_phase(*state, 40);
    // The viewed-shop ledger's request may be caught by the same drop, depending on timing; only
    // the scout's own lines matter here.
    std::vector<std::string> scout_warnings;
    for (const auto& line : log.messages(Level::Warn)) {
        if (std::string_view(line).starts_with("TY item scout")) scout_warnings.emplace_back(line);
    }
    // The order matters: the unknown location is named once, and then the lost reply and the
    // re-arm follow. The second request does not name 9999 again.
    EXPECT_THAT(scout_warnings,
                ElementsAre(::testing::HasSubstr("leaving out"),
                            "TY item scout: receiver dropped before a reply (connection lost?)",
                            "TY item scout: re-arming, retry 1/3"));
    // Waits on an entry of the new reply, because the earlier publication already makes
    // is_cache_ready() true and that would end the wait at once.
    ASSERT_TRUE(tick_until(*state, [] { return scout::entry_flags(9001) == 0; }));
    EXPECT_FALSE(scout::lookup(4242).has_value());
    EXPECT_EQ(scouts_sent(*h.server).size(), 2u);
}

TEST_F(ScoutsAndViews, FourFailuresPublishAnEmptyCacheForTheRestOfTheSession) {
    auto state = connect(scout_room());
    ASSERT_TRUE(state);
    *h.fail_sends = true;
    ks_base::log::Capture log;
    // More frames than the first try and its three retries need, so the surplus ones also show
    // that the count stops at four errors.
    for (int i = 0; i < 8; ++i) run_phase(*state, 40);
    EXPECT_EQ(log.count("TY item scout: server returned an error: "), 4u);
    EXPECT_TRUE(log.contains("TY item scout: re-arming, retry 1/3"));
    EXPECT_TRUE(log.contains("TY item scout: re-arming, retry 3/3"));
    EXPECT_THAT(log.messages(Level::Error),
                ElementsAre("TY item scout: failed after 3 retries -- shop naming/preview DEGRADED this session "
                            "(TY#<id> fallbacks)"));
    // Giving up still counts as a publication: readers see a ready cache in which each lookup
    // comes back empty, so they can use their fallbacks and need not wait any longer.
    EXPECT_TRUE(scout::is_cache_ready());
    EXPECT_FALSE(scout::lookup(9001).has_value());
    log.clear();
    run_phase(*state, 40);
    EXPECT_FALSE(log.contains("TY item scout"));
}

TEST_F(ScoutsAndViews, ASeedWithoutFlaggedLocationsScoutsNothingAndPublishesNothing) {
    auto room = scout_room();
    // The locationFlags key is missing altogether, which is handled like an empty one. Unlike
    // giving up after failures, this leaves the cache unpublished.
    room.players.at(0).slot_data = json::parse(R"({"tyIdsToItemIds": {}})");
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);
    ks_base::log::Capture log;
    run_phase(*state, 40);
    run_phase(*state, 40);
    EXPECT_EQ(log.count("TY item scout: no locations to scout (locationFlags empty); skipping"), 1u);
    EXPECT_FALSE(scout::is_cache_ready());
}

TEST_F(ScoutsAndViews, ATalkHookThatDidNotInstallIsReportedWithTheSlotData) {
    // No host game in this process: the talk-command handler is unknown.
    kestrune_tessary::esd_probe::test_support::reset();
    kestrune_tessary::esd_probe::install();
    ASSERT_TRUE(kestrune_tessary::esd_probe::hook_failed());
    // The capture must start before connect(), because the line is logged while the slot data is
    // applied there.
    ks_base::log::Capture log;
    auto state = connect(scout_room());
    // Comes before the assertion so that the failed-hook state is cleared even if the connection
    // failed, and does not reach later tests.
    kestrune_tessary::esd_probe::test_support::reset();
    ASSERT_TRUE(state);
    EXPECT_EQ(log.count("shop hints INACTIVE this session -- the ESD talk hook did not install (see the SHOP HINTS "
                        "INACTIVE line above). Opening a merchant will announce nothing to the multiworld; everything "
                        "else is unaffected."),
              1u);
}

// --- the viewed-shop ledger ----------------------------------------------------------------------

TEST_F(ScoutsAndViews, TheLedgerRestoresThenAppendsEachNewViewOnce) {
    auto room = scout_room();
    auto state = connect(std::move(room));
    ASSERT_TRUE(state);
    h.server->with_room([](fixture::Room& r) {
        // Stored after connecting but before the first run of phase 40, which sends the read. Of
        // the five values only the integers count, and 9001 counts once, so 9001 and 9003 are
        // restored; 1.5 and the string "9002" are skipped.
        r.seed_storage("ks_region_completion_shop_views_1", json::parse(R"([9001, 9001, 1.5, "9002", 9003])"));
        return std::vector<fixture::Outgoing>{};
    });
    // A view recorded before the restore waits in shop hints' list; no credit before the restore.
    kestrune_tessary::shop_hints::test_support::record_view(9004);
    ks_base::log::Capture log;
    run_phase(*state, 40);
    // An empty optional means the ledger has not been read yet, which differs from a ledger that
    // was read and holds nothing.
    EXPECT_FALSE(views::viewed_checks().has_value());
    ASSERT_TRUE(tick_until(*state, [] { return views::viewed_checks().has_value(); }));
    EXPECT_TRUE(log.contains("region-completion: restored 2 viewed shop check(s)"));

    // The first frame after the restore takes the waiting view of 9004. Recording it again below,
    // along with the restored 9001, must add nothing, so 9005 is the only new view of the three.
    run_phase(*state, 40);
    kestrune_tessary::shop_hints::test_support::record_view(9004);
    kestrune_tessary::shop_hints::test_support::record_view(9001);
    kestrune_tessary::shop_hints::test_support::record_view(9005);
    run_phase(*state, 40);
    EXPECT_EQ(views::viewed_checks(), (std::unordered_set<std::int64_t>{9001, 9003, 9004, 9005}));
    EXPECT_EQ(log.count("satisfied by viewing its merchant inventory"), 2u);
    // Sends arrive at the server asynchronously, so the test waits for both before comparing their
    // text. Each new view has its own Set that adds a one-element list.
    ASSERT_TRUE(h.server->wait_until([&] { return sets_sent(*h.server).size() == 2; }));
    EXPECT_THAT(sets_sent(*h.server),
                ElementsAre(R"({"cmd":"Set","key":"ks_region_completion_shop_views_1","default":[],"want_reply":false,)"
                            R"("operations":[{"operation":"add","value":[9004]}]})",
                            R"({"cmd":"Set","key":"ks_region_completion_shop_views_1","default":[],"want_reply":false,)"
                            R"("operations":[{"operation":"add","value":[9005]}]})"));
    // The append leaves the stored list as it was, odd values and duplicate included, and puts
    // 9004 and 9005 at its end. A client that wrote back its own cleaned set would lose them.
    h.server->inspect_room([](const fixture::Room& r) {
        EXPECT_EQ(json::serialize(r.data_storage().at("ks_region_completion_shop_views_1")),
                  R"([9001,9001,1.5E0,"9002",9003,9004,9005])");
    });

    // An append that cannot be sent is forgotten; viewing the shop again sends it.
    *h.fail_sends = true;
    kestrune_tessary::shop_hints::test_support::record_view(9006);
    run_phase(*state, 40);
    EXPECT_TRUE(log.contains("region-completion: could not persist viewed shop check 9006 ("));
    // The credit is taken back along with the failed append, so the local set does not claim a
    // view that the server never stored, and a later view of the same shop counts as new.
    EXPECT_FALSE(views::viewed_checks()->contains(9006));
    *h.fail_sends = false;
    kestrune_tessary::shop_hints::test_support::record_view(9006);
    run_phase(*state, 40);
    EXPECT_TRUE(views::viewed_checks()->contains(9006));

    // The per-seed reset forgets everything; the next step reads the ledger again.
    views::reset();
    EXPECT_FALSE(views::viewed_checks().has_value());
}

TEST_F(ScoutsAndViews, AFailedReadErrsThenDropsThenAsksAgain) {
    auto state = connect(scout_room());
    ASSERT_TRUE(state);
    *h.fail_sends = true;
    ks_base::log::Capture log;
    // Three frames let the failed read go through both of its stages, the error and then the
    // dropped request, before the log is checked.
    run_phase(*state, 40);  // the Get fails at once
    run_phase(*state, 40);
    run_phase(*state, 40);
    EXPECT_THAT(log.messages(Level::Warn),
                ::testing::Contains(::testing::StartsWith("region-completion: could not read viewed-shop ledger (")));
    EXPECT_TRUE(log.contains("region-completion: viewed-shop ledger request dropped; goal gate stays shut"));
    EXPECT_FALSE(views::viewed_checks().has_value());
    *h.fail_sends = false;
    // No reconnect is needed: once sends work again, the phase itself asks for the ledger anew.
    ASSERT_TRUE(tick_until(*state, [] { return views::viewed_checks().has_value(); }));
    EXPECT_TRUE(log.contains("region-completion: restored 0 viewed shop check(s)"));
    // The key was never stored on this server, and the read still succeeds: the optional now holds
    // an empty set, where it held nothing while the read was failing.
    EXPECT_THAT(*views::viewed_checks(), IsEmpty());
}

}  // namespace scouts_views_session_test
