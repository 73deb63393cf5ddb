// What one frame of the driver does once connected: connection tags, the world-entry hold and
// the configuration's version check, on a fake clock against the test server fixture.

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "driver_support.hpp"
#include "ks_base/log.hpp"

namespace driver_test {
namespace {

using namespace std::chrono_literals;
using shared::core::SeedTags;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Tags = std::vector<std::string>;

class DriverFrame : public ::testing::Test {
protected:
    void connect(shared::config::RawConfig config) {
        h.start_server();
        config.url = h.server->url("ws");
        session = h.session(config);
        ASSERT_TRUE(run_until_connected(*session));
    }
    void connect() { connect(h.config_for()); }

    // Runs `n` frames outside the world, then waits until the server has read what they sent:
    // the server answers a Say after everything sent before it, so its echo marks the end.
    void frames(int n = 3) {
        for (int i = 0; i < n; ++i) session->update(true);
        sync();
    }

    void sync() {
        auto* client = session->driver.connected_client();
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(client->send(tessary_rs::protocol::Say{"marker"}).has_value());
        ASSERT_TRUE(run_until(*session, true, [&] { return log_has(session->driver, "marker"); }));
        session->driver.log.clear();
    }

    std::vector<Tags> updates() { return tag_updates(*h.server); }

    Harness h;
    std::unique_ptr<FakeSession> session;
};

TEST_F(DriverFrame, NothingKnownSendsNoTags) {
    connect();
    frames();
    EXPECT_THAT(updates(), IsEmpty());
}

TEST_F(DriverFrame, OverrideAloneSendsDeathLinkOnce) {
    connect();
    session->driver.death_link_override = true;
    ks_base::log::Capture capture;
    frames(5);
    EXPECT_THAT(updates(), ElementsAre(Tags{"DeathLink"}));
    EXPECT_TRUE(session->driver.sent_death_link);
    EXPECT_FALSE(session->driver.sent_trap_link);
    EXPECT_EQ(capture.count("connection tags reconciled (DeathLink=true, TrapLink=false, RegionSync=false)"), 1u);
}

TEST_F(DriverFrame, SeedOptionsAndOverride) {
    connect();
    session->tags = SeedTags{true, false, true};
    frames();
    session->driver.death_link_override = false;  // the Settings menu turns DeathLink off
    frames();
    session->tags = SeedTags{true, true, true};
    frames();
    EXPECT_THAT(updates(), ElementsAre(Tags{"DeathLink", "RegionSync"}, Tags{"RegionSync"},
                                       Tags{"TrapLink", "RegionSync"}));
}

TEST_F(DriverFrame, FailedTagUpdateWarnsEveryFrameAndStoresOneWarningPerStreak) {
    connect();
    session->driver.death_link_override = true;
    *h.fail_sends = true;
    ks_base::log::Capture capture;
    for (int i = 0; i < 3; ++i) session->update(true);
    const std::string text =
        "connection tags could not reach the server (Write buffer is full) -- retrying";
    EXPECT_EQ(capture.count(text + " next tick"), 3u);
    EXPECT_EQ(session->driver.tag_warning, std::optional<std::string>(text));
    EXPECT_FALSE(session->driver.sent_death_link);

    // The overlay takes the warning; the same streak stores no other.
    session->driver.tag_warning.reset();
    session->update(true);
    EXPECT_FALSE(session->driver.tag_warning.has_value());

    *h.fail_sends = false;
    session->update(true);
    EXPECT_TRUE(session->driver.sent_death_link);
    EXPECT_FALSE(session->driver.tag_warning_shown);

    // A new streak stores a new warning.
    session->driver.death_link_override = false;
    *h.fail_sends = true;
    session->update(true);
    EXPECT_EQ(session->driver.tag_warning, std::optional<std::string>(text));
    *h.fail_sends = false;
}

TEST_F(DriverFrame, TickWaitsTenSecondsAfterEnteringTheWorld) {
    connect();
    const int outside = session->ticks;
    EXPECT_EQ(outside, 1);  // outside the world it runs every frame, the connecting one included

    session->update(false);
    EXPECT_EQ(session->ticks, outside);
    h.clock.advance(9999ms);
    session->update(false);
    EXPECT_EQ(session->ticks, outside);
    h.clock.advance(1ms);
    session->update(false);
    EXPECT_EQ(session->ticks, outside + 1);
    session->update(false);
    EXPECT_EQ(session->ticks, outside + 2);

    // Leaving runs the tick every frame; coming back starts a new hold.
    session->update(true);
    session->update(true);
    EXPECT_EQ(session->ticks, outside + 4);
    session->update(false);
    h.clock.advance(5s);
    session->update(false);
    EXPECT_EQ(session->ticks, outside + 4);
    h.clock.advance(5s);
    session->update(false);
    EXPECT_EQ(session->ticks, outside + 5);
}

// One text frame of `count` prints: they reach the driver in one poll.
std::string prints_frame(int count, const std::string& text) {
    boost::json::array messages;
    for (int i = 0; i < count; ++i) {
        messages.push_back(boost::json::object{{"cmd", "PrintJSON"},
                                               {"data", boost::json::array{boost::json::object{{"text", text}}}}});
    }
    return boost::json::serialize(messages);
}

// A poll that takes a long batch (the echo of a batch of checks) leaves the tick to the next
// frame, so that the messages and what the tick makes of them do not share one frame; a short one
// does not, and the tick never waits two frames in a row, however long every poll is. What else
// the server sends may share a poll with the test's prints, so each frame's poll is counted.
TEST_F(DriverFrame, APollOfALongBatchLeavesTheTickToTheNextFrame) {
    connect();
    struct Frame {
        std::size_t polled = 0;
        bool waited_before = false;
        bool ticked = false;
    };
    std::vector<Frame> seen;
    const auto run_until_logged = [&](std::uint64_t lines) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (session->driver.log_appended < lines && std::chrono::steady_clock::now() < deadline) {
            Frame f;
            f.waited_before = session->driver.tick_waited;
            const int ticks_before = session->ticks;
            session->update(true);
            // A print's line reaches the log once its rendering is done and the log's share of
            // the frame allows, so the lines appended in a frame do not tell what its poll took.
            f.polled = session->driver.last_polled;
            f.ticked = session->ticks != ticks_before;
            seen.push_back(f);
            std::this_thread::sleep_for(1ms);
        }
    };
    const std::size_t long_batch = shared::core::kTickWaitsAfterEvents;

    h.server->send_text(prints_frame(2, "short"));
    run_until_logged(session->driver.log_appended + 2);
    h.server->send_text(prints_frame(static_cast<int>(long_batch), "long"));
    run_until_logged(session->driver.log_appended + long_batch);
    // A flood: every poll is long.
    const auto flood_from = session->driver.log_appended;
    for (int i = 0; i < 40; ++i) h.server->send_text(prints_frame(10, "flood"));
    run_until_logged(flood_from + 400);
    ASSERT_GE(session->driver.log_appended, flood_from + 400);

    bool short_ticked = false;
    bool long_waited = false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Frame& f = seen[i];
        const bool waits = f.polled >= long_batch && !f.waited_before;
        EXPECT_EQ(f.ticked, !waits) << "frame " << i << " polled " << f.polled;
        if (i > 0) {
            EXPECT_FALSE(!seen[i - 1].ticked && !f.ticked) << "frames " << i - 1 << " and " << i;
        }
        short_ticked = short_ticked || (f.polled > 0 && f.polled < long_batch && f.ticked);
        long_waited = long_waited || !f.ticked;
    }
    EXPECT_TRUE(short_ticked);
    EXPECT_TRUE(long_waited);
}

TEST_F(DriverFrame, NoTickBeforeConnected) {
    h.start_server();
    h.server->set_accepting(false);
    session = h.session(h.config_for());
    for (int i = 0; i < 20; ++i) session->update(true);
    EXPECT_EQ(session->ticks, 0);
}

struct VersionCase {
    std::optional<std::string> client_version;
    bool halts;
};

class VersionCheck : public DriverFrame, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionCheck, OnlyTheExactContractVersionRunsTheTick) {
    auto config = h.config_for();
    config.client_version = GetParam().client_version;
    connect(config);
    session->update(true);
    session->update(true);
    auto& d = session->driver;
    if (!GetParam().halts) {
        EXPECT_EQ(session->ticks, 3);
        EXPECT_FALSE(d.fatal_error.has_value());
        return;
    }
    EXPECT_EQ(session->ticks, 0);
    ASSERT_TRUE(d.fatal_error.has_value());
    EXPECT_EQ(d.fatal_error->message,
              "Your tyconfig.json was generated using static randomizer v" + *GetParam().client_version +
                  ", but this client is v1.0.0. Re-run the static randomizer with the current version.");

    // Halted: no tags, no commands, no tick; the log still fills.
    d.death_link_override = true;
    d.commands.push_back({"!give", "1"});
    sync();
    EXPECT_EQ(session->ticks, 0);
    EXPECT_THAT(session->ran, IsEmpty());
    EXPECT_THAT(updates(), IsEmpty());

    // What the server sends a halted driver is not kept for a tick that never runs.
    for (int i = 0; i < 200; ++i) h.server->send_text(R"([{"cmd":"Bounced","tags":["DeathLink"],"data":{}}])");
    sync();
    EXPECT_THAT(d.events, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Configs, VersionCheck,
                         ::testing::Values(VersionCase{std::nullopt, false}, VersionCase{"1.0.0", false},
                                           VersionCase{"1.0.0 ", true}, VersionCase{"0.9.4", true},
                                           VersionCase{"", true}));

}  // namespace
}  // namespace driver_test
