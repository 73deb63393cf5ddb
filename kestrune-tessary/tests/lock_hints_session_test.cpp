// The lock-hint ledger against the test server fixture: the ledger read from the server's data
// storage, the standing hints published again once a seed, purchases appended and published, a
// failed send not charged, and a read that never answers keeping purchases off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/progression/lock_hints.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace lock_hints_session_test {

namespace kc = kestrune_tessary::core;
namespace lh = kestrune_tessary::lock_hints;
namespace json = boost::json;
using session_test::Harness;
using ::testing::ElementsAre;

// Call connect() first, since the tick helpers dereference `state`. The ledger lives outside the
// session state, so a test can reconnect and see what it kept.
class LockHints : public ::testing::Test {
protected:
    void connect(std::optional<json::value> stored) {
        auto spec = session_test::sample_room();
        h.start_server(std::move(spec));
        // The value is seeded before the client connects so that the first read finds it. With
        // nullopt the key does not exist at all.
        if (stored) {
            h.server->with_room([&](fixture::Room& r) {
                r.seed_storage("ks_lockhints_1", *stored);
                return std::vector<fixture::Outgoing>{};
            });
        }
        state = h.core(h.config());
        ASSERT_TRUE(state && Harness::connect(*state));
    }
    // Ticks (pumping the client between them) until `done` holds; false after ten seconds.
    bool tick_until(const std::function<bool()>& done) {
        // The ledger ticks before `done` is checked, so the condition sees the result of that same
        // pass.
        return Harness::pump_until(*state, [&] {
            if (auto* client = kc::connected_client(*state)) lh::tick(ledger, *client);
            return done();
        });
    }
    // One pass for tests that check what a single tick does. Client events are pumped first, so
    // the ledger acts on replies that have already arrived.
    void tick() {
        shared::core::pump_client_events(state->driver);
        if (auto* client = kc::connected_client(*state)) lh::tick(ledger, *client);
    }
    std::vector<json::object> hints() {
        std::vector<json::object> out;
        h.server->inspect_room([&](const fixture::Room& r) { out = r.hint_requests(); });
        return out;
    }
    std::string stored() {
        std::string out;
        h.server->inspect_room([&](const fixture::Room& r) {
            const auto* v = r.data_storage().if_contains("ks_lockhints_1");
            // A stored JSON string would serialize with its quotes, so the bare word cannot be
            // mistaken for a stored value.
            out = v ? json::serialize(*v) : "absent";
        });
        return out;
    }
    std::size_t set_frames() {
        std::size_t n = 0;
        // The closing quote in the pattern keeps out longer command names that begin with Set.
        // Frames are counted, not commands within a frame.
        for (const auto& frame : h.server->frames()) n += frame.text.find("\"cmd\":\"Set\"") != std::string::npos;
        return n;
    }

    // Members are destroyed in reverse order, so the session goes before the harness that holds
    // its server.
    Harness h;
    session_test::SessionPtr state;
    lh::LockHintLedger ledger;
    ks_base::log::Capture log;
};

TEST_F(LockHints, AMixedLedgerLoadsAndItsHintsArePublishedOnceASeed) {
    // A bare number is a location for player 1, so 9004 loads as {9004, 1}. The string and the
    // entry with a fractional location are skipped without spoiling the rest.
    connect(json::parse(R"([9004, {"location": 6002, "player": 2}, "x", {"location": 1.5, "player": 2}])"));
    ASSERT_TRUE(tick_until([&] { return ledger.loaded; }));
    EXPECT_EQ(ledger.storage_key, "ks_lockhints_1");
    EXPECT_THAT(ledger.ledger, ElementsAre(lh::LockHint{9004, 1}, lh::LockHint{6002, 2}));
    EXPECT_TRUE(log.contains("lock hints: ledger loaded from ks_lockhints_1 -- 2 hint(s) already bought"));

    // tick_until stops as soon as the ledger is loaded; this further tick gives the standing hints
    // their chance to go out.
    tick();
    ASSERT_TRUE(h.server->wait_until([&] { return hints().size() == 2; }));
    EXPECT_TRUE(log.contains("lock hints: re-asserting 2 standing hint(s) from the ledger"));
    EXPECT_EQ(hints()[1].at("locations"), json::parse("[6002]"));
    EXPECT_EQ(hints()[1].at("player"), 2);

    // A reconnect keeps the state: the hints are not published again.
    tessary_rs::client::reconnect(state->driver);
    ASSERT_TRUE(Harness::connect(*state));
    // Several ticks after the reconnect give a second publication every chance to show up before
    // the counts are checked.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(log.count("re-asserting"), 1u);
    EXPECT_EQ(hints().size(), 2u);
}

TEST_F(LockHints, PurchasesAreAppendedInOrderAndAFailedSendIsNotCharged) {
    connect(std::nullopt);
    ASSERT_TRUE(tick_until([&] { return ledger.loaded; }));
    // A key that was never stored loads as an empty ledger, not as a failed read, so purchases can
    // start.
    EXPECT_TRUE(log.contains("lock hints: ledger loaded from ks_lockhints_1 -- 0 hint(s) already bought"));
    tick();
    EXPECT_FALSE(log.contains("re-asserting"));

    ASSERT_TRUE(ledger.queue_purchase({9003, 1}));
    ASSERT_TRUE(ledger.queue_purchase({6001, 2}));
    // One tick drains the whole queue: two purchases, two Set frames, stored in the order they
    // were queued.
    tick();
    EXPECT_TRUE(ledger.pending_purchases.empty());
    EXPECT_FALSE(ledger.busy);
    ASSERT_TRUE(h.server->wait_until([&] { return hints().size() == 2; }));
    EXPECT_EQ(set_frames(), 2u);
    EXPECT_EQ(stored(), R"([{"location":9003,"player":1},{"location":6001,"player":2}])");
    EXPECT_TRUE(log.contains("lock hints: bought a hint for player 2 location 6001"));

    *h.fail_sends = true;
    ASSERT_TRUE(ledger.queue_purchase({6002, 2}));
    tick();
    *h.fail_sends = false;
    // The reason between the parentheses varies, so the text on either side is matched separately.
    EXPECT_TRUE(log.contains("lock hints: purchase of player 2 location 6002 failed ("));
    EXPECT_TRUE(log.contains("); nothing was charged"));
    EXPECT_EQ(ledger.bought(), 2u);
    EXPECT_TRUE(ledger.pending_purchases.empty()) << "a failed purchase is not retried";
}

TEST_F(LockHints, AReadThatIsDroppedKeepsPurchasesOffAndAsksAgain) {
    connect(json::parse("[3]"));
    // Replies are held before the first ledger tick sends its Get, which leaves the read in
    // flight.
    h.server->with_room([](fixture::Room& r) {
        r.hold_get_replies(true);
        return std::vector<fixture::Outgoing>{};
    });
    tick();
    EXPECT_EQ(lh::test_support::ledger_state(ledger), lh::test_support::LedgerState::Reading);
    // The drop must come after the Get has reached the server, so that what gets lost is a pending
    // reply and not an unsent request.
    ASSERT_TRUE(h.server->wait_until([&] {
        for (const auto& f : h.server->frames()) {
            if (f.text.find("\"cmd\":\"Get\"") != std::string::npos) return true;
        }
        return false;
    }));
    // Queued while the ledger is unread: it must wait, neither sent nor lost, until the last check
    // finds it stored.
    ledger.queue_purchase({9, 1});
    tick();
    EXPECT_FALSE(ledger.loaded);

    h.server->drop();
    ASSERT_TRUE(Harness::pump_until(*state, [&] { return !state->driver.connected(); }));
    h.server->with_room([](fixture::Room& r) {
        r.hold_get_replies(false);
        return std::vector<fixture::Outgoing>{};
    });
    tessary_rs::client::reconnect(state->driver);
    ASSERT_TRUE(Harness::connect(*state));
    tick();
    // The first tick after the reconnect only reports the lost request and turns purchases off.
    // Later ticks ask again, so Disabled is a passing state here.
    EXPECT_TRUE(log.contains("lock hints: ledger request dropped; purchases stay disabled"));
    EXPECT_EQ(lh::test_support::ledger_state(ledger), lh::test_support::LedgerState::Disabled);
    EXPECT_EQ(set_frames(), 0u) << "nothing is bought while the ledger is unread";

    ASSERT_TRUE(tick_until([&] { return ledger.loaded; }));
    EXPECT_FALSE(ledger.disabled);
    EXPECT_THAT(ledger.ledger, ElementsAre(lh::LockHint{3, 1}));
    tick();
    // The waiting purchase is appended after the old entry, and the bare 3 keeps its stored form
    // instead of being rewritten as an object.
    ASSERT_TRUE(h.server->wait_until([&] { return stored() == R"([3,{"location":9,"player":1}])"; }));
}

TEST_F(LockHints, ALedgerThatIsNoArrayReadsEmpty) {
    for (const char* value : {"null", R"({"location": 5})", "\"x\""}) {
        // Without a fresh ledger, `loaded` from the previous value would end the wait at once and
        // the new value would go untested.
        ledger = {};
        connect(json::parse(value));
        ASSERT_TRUE(tick_until([&] { return ledger.loaded; })) << value;
        EXPECT_TRUE(ledger.ledger.empty()) << value;
        // The session is released before its server, and the next value gets a server of its own.
        state.reset();
        h.server.reset();
    }
}

}  // namespace lock_hints_session_test
