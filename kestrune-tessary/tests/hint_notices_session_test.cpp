// Hint notices over a session connected to the test server fixture: hint prints that reach the
// connection log become toasts once (not those already there at the first scan), the scan keeps
// its place after the log drops lines, and the player's own serpent-hunter request is answered.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/overlay/hint_notices.hpp"
#include "session_support.hpp"

namespace hint_notices_session_test {


std::string hint_print(std::int64_t item, std::int64_t location, std::uint32_t finder, std::uint32_t receiver) {
    return fmt::format(
        R"([{{"cmd":"PrintJSON","type":"Hint","receiving":{},"item":{{"item":{},"location":{},"player":{},"flags":1}},"found":false,"data":[{{"text":"hint"}}]}}])",
        receiver, item, location, finder);
}

std::string chat_print(std::uint32_t slot, const std::string& message) {
    return fmt::format(R"([{{"cmd":"PrintJSON","type":"Chat","team":0,"slot":{},"message":"{}","data":[{{"text":"chat"}}]}}])",
                       slot, message);
}

std::vector<std::string> toast_texts(const session_test::Session& core) {
    std::vector<std::string> out;
    for (const auto& t : core.toasts.toasts) out.push_back(t.text);
    return out;
}

class HintNoticesSession : public ::testing::Test {
protected:
    void SetUp() override {
        h.start_server();
        core = h.core(h.config());
        ASSERT_TRUE(core);
        ASSERT_TRUE(session_test::Harness::connect(*core));
    }
    // Sends `json` and pumps until the log has grown by one line.
    void deliver(const std::string& json) {
        const auto before = core->driver.log_appended;
        h.server->send_text(json);
        ASSERT_TRUE(session_test::Harness::pump_until(*core, [&] { return core->driver.log_appended > before; }));
    }
    // The hint scan at `now`, over the parts of the session it reads and writes.
    void scan(std::uint64_t now) {
        kestrune_tessary::core::hint_scan_step(kestrune_tessary::core::tick_context(*core), core->seed, core->view, now);
    }
    std::size_t says(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& frame : h.server->frames()) {
            if (frame.text.find("\"Say\"") != std::string::npos && frame.text.find(text) != std::string::npos) ++n;
        }
        return n;
    }

    session_test::Harness h;
    session_test::SessionPtr core;
};

TEST_F(HintNoticesSession, NewHintsToastOnceAndFillTheHintMaps) {
    // Already in the log at the first scan: learnt, not toasted.
    deliver(hint_print(7001, 6002, 2, 1));
    scan(100);
    EXPECT_TRUE(toast_texts(*core).empty());

    deliver(hint_print(7002, 6001, 2, 1));  // the own item in another world
    deliver(hint_print(5002, 9002, 1, 2));  // another player's item in the own world
    deliver(hint_print(5001, 6002, 2, 2));  // nothing of ours
    scan(200);
    const auto toasts = toast_texts(*core);
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_TRUE(toasts[0].starts_with("Hint: Whetstone Shard at ")) << toasts[0];
    EXPECT_TRUE(toasts[0].ends_with("'s Harbour - Crate")) << toasts[0];
    EXPECT_TRUE(toasts[1].starts_with("Your world: Bridge Key for ")) << toasts[1];
    EXPECT_TRUE(toasts[1].ends_with(" at Old Chapel - Altar")) << toasts[1];

    // Pairs, not a map: the same location id may be hinted from two worlds.
    EXPECT_TRUE(core->view.hinted_for_me.contains({6001, 2}));
    EXPECT_TRUE(core->view.hinted_for_me.contains({6002, 2}));
    ASSERT_TRUE(core->view.hinted_locations.contains(9002));
    EXPECT_TRUE(core->view.hinted_locations.at(9002).mine);
    EXPECT_EQ(core->view.hinted_locations.at(9002).item, "Bridge Key");
    EXPECT_FALSE(core->view.hinted_locations.contains(6001));

    // A second scan without new lines toasts nothing new.
    core->toasts.toasts.clear();
    scan(300);
    EXPECT_TRUE(toast_texts(*core).empty());
}

TEST_F(HintNoticesSession, PastTheLogCapacityNewLinesAreScannedOnce) {
    scan(100);  // primes
    for (int i = 0; i < 1100; ++i) shared::core::log_string(core->driver, fmt::format("line {}", i));
    ASSERT_EQ(core->driver.log.size(), shared::core::kConnectionLogCapacity);
    deliver(hint_print(7002, 6001, 2, 1));
    scan(200);
    EXPECT_EQ(toast_texts(*core).size(), 1u);
    core->toasts.toasts.clear();
    for (int i = 0; i < 10; ++i) shared::core::log_string(core->driver, fmt::format("more {}", i));
    scan(300);
    EXPECT_TRUE(toast_texts(*core).empty());
    EXPECT_EQ(core->view.hint_scan_cursor, core->driver.log_appended);
}

TEST_F(HintNoticesSession, OwnSerpentHunterRequestGetsOneAnswer) {
    const std::string answer(kestrune_tessary::core::kSerpentHunterAnswer.substr(0, 40));
    deliver(chat_print(2, "!hint Serpent-Hunter"));
    scan(100);
    deliver(chat_print(1, "!hint Serpent-Hunter"));
    scan(200);
    ASSERT_TRUE(h.server->wait_until([&] { return says(answer) >= 1; }));
    // The fixture echoes the answer as the own chat: no request, no second answer.
    deliver(chat_print(1, "hello"));
    scan(300);
    scan(400);
    EXPECT_EQ(says(answer), 1u);
}

}  // namespace hint_notices_session_test
