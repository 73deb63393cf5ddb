// The console, the log's part texts and the received-item tallies on a
// session connected over loopback to the test server fixture, whose Kestrune package carries
// decorated location names of this world.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/core/command.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/message_part.hpp"
#include "kestrune_tessary/core/received_items.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/gameplay/lothe_blessing.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "ks_logic/core/items.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"
#include "shared/overlay.hpp"
#include "tessary_rs/client.hpp"
#include "tessary_rs/client/requests.hpp"

namespace command_session_test {

namespace core = kestrune_tessary::core;
namespace tc = tessary_rs::client;
namespace sim = platform::host::sim;
using session_test::Harness;
using ::testing::ElementsAreArray;

constexpr std::int64_t kCrypt = 9201;  // swept, decorated with every suffix
constexpr std::int64_t kLoft = 9202;   // with an "also granted" clause
// The name carries three decorations that the log treats differently: the map suffix and the flag
// suffix are cut for this seed's locations, while the sweep clause is kept or shortened depending
// on the seed data.
constexpr char kCryptName[] = "Old Chapel :: Crypt - Bell, may be sweep-granted by Warden (m10_01_02_03) [f1234]";
constexpr char kLoftName[] = "Windy Hill :: Loft - Coin, also granted by Gate Warden [f77]";

// Thirty shrines whose names begin with a non-ASCII capital, flagged 101..130 in block 0.
std::string shrine(int n) { return fmt::format("Örtal Shrine {:02}", n); }

// The extra names must be in the package before the server starts, because the client takes its
// location names from there.
fixture::RoomSpec decorated_room() {
    auto room = session_test::sample_room();
    auto& names = room.games["Kestrune"].as_object()["location_name_to_id"].as_object();
    names[kCryptName] = kCrypt;
    names[kLoftName] = kLoft;
    for (int n = 1; n <= 30; ++n) names[shrine(n)] = 9100 + n;
    // Without start items the client's received list begins empty, so the totals passed to give
    // further down count just what the test hands out.
    for (auto& p : room.players) p.start_items.clear();
    return room;
}

// Joins the simulated host and its flags with the loopback server, so one test can set a flag in
// the simulated game and read the answer from the session's log.
class Session : public ks_test::HookSim, protected Harness {
protected:
    void SetUp() override {
        // This override hides HookSim's own SetUp, which has to run first because the flag blocks
        // below are built on its host.
        HookSim::SetUp();
        flags.reset();
        flags.emplace(host, std::vector<sim::FlagBlock>{{0}, {75}});
        start_server(decorated_room());
        state = core(config());
        ASSERT_TRUE(state);
        ASSERT_TRUE(Harness::connect(*state));
    }

    // Dereferences the connected client without a check, so this and the helpers built on it may
    // be called only while the connection is up.
    tc::Client& client() { return *state->driver.connected_client(); }
    tc::PlayerPtr player(std::uint32_t slot) { return *tc::player_by_team_slot(client(), 0, slot); }
    // The location part a server print would carry: the package's own name for the id.
    tc::TextPart own_location(std::int64_t id) {
        const auto* game = tc::game_data_by_name(client(), tessary_rs::intern("Kestrune"));
        // An id the package lacks gets its placeholder name.
        return tc::part::Location{tessary_rs::data::game::location_name(*game, id).name, id, player(1)};
    }
    // Takes the log size noted before an action and returns what was appended since as plain text,
    // which keeps connection messages out of the comparisons.
    std::vector<std::string> log_since(std::size_t before) {
        std::vector<std::string> out;
        for (auto i = before; i < state->driver.log.size(); ++i) out.push_back(tc::to_string(state->driver.log[i].text));
        return out;
    }

    session_test::SessionPtr state;
};

TEST_F(Session, CheckListsTwentyFiveOfThirtyMatchesForAnUpperCaseNonAsciiQuery) {
    std::unordered_map<std::int64_t, std::uint32_t> table;
    for (int n = 1; n <= 30; ++n) table[9100 + n] = static_cast<std::uint32_t>(100 + n);
    table[9001] = 131;  // "Old Chapel - Chest"
    state->seed.flag_poll_table = table;
    // Flag 103 belongs to shrine 3 (100 + 3), so the third line must read true and the others
    // false.
    flags->set(103, true);

    const auto before = state->driver.log.size();
    // Query and names both write the Ö as a capital and differ in the letters after it. The match
    // has to fold those while leaving the two-byte Ö intact.
    EXPECT_TRUE(state->handle_command("!check", "ÖRTAL"));
    std::vector<std::string> want;
    // The two-digit padding in shrine makes name order equal number order, so the first 25 matches
    // are shrines 01 to 25.
    for (int n = 1; n <= 25; ++n) want.push_back(fmt::format("{}: flag {} = {}; !setflag {} 1", shrine(n), 100 + n, n == 3, 100 + n));
    want.push_back("...5 more match(es); narrow the search");
    want.push_back("note: !setflag on a check also drops its vanilla item locally -- use it for checks that never fired.");
    EXPECT_THAT(log_since(before), ElementsAreArray(want));

    // An empty argument lists every check (the first 25, in name order).
    const auto all = state->driver.log.size();
    state->handle_command("!check", "");
    const auto lines = log_since(all);
    // 31 checks are in the table now: 25 lines, the line for the 6 left over and the closing note
    // make 27. The chest comes first because a plain O sorts before Ö.
    ASSERT_EQ(lines.size(), 27u);
    EXPECT_EQ(lines[0], "Old Chapel - Chest: flag 131 = false; !setflag 131 1");
    EXPECT_EQ(lines[25], "...6 more match(es); narrow the search");

    const auto none = state->driver.log.size();
    // The explicit length keeps the zero byte and the x. Built from the bare literal the string
    // would end at the zero byte and be empty, and an empty argument lists every check.
    state->handle_command("!check", std::string("\0x", 2));
    EXPECT_THAT(log_since(none),
                ElementsAreArray({"!check: no flag-poll check matches '" + std::string("\0x", 2) +
                                  "' (only enemy/boss/NPC-drop checks carry a settable flag)"}));
}

TEST_F(Session, FlagInChatFromThisSlotIsAnsweredInTheConnectionLog) {
    flags->set(42, true);
    auto say = [&](std::uint32_t slot) {
        boost::json::object print{{"cmd", "PrintJSON"}, {"type", "Chat"}, {"team", 0}, {"slot", slot},
                                  {"message", "@Tarn flag 42"},
                                  {"data", boost::json::array{boost::json::object{{"text", "@Tarn flag 42"}}}}};
        // Server messages travel as a JSON array of packets, so the single object is wrapped in
        // brackets.
        server->send_text("[" + boost::json::serialize(print) + "]");
    };
    say(2);  // another player's slot: dropped
    say(1);
    ASSERT_TRUE(Harness::pump_until(*state, [&] {
        // The session's update runs on every pass of the wait, ahead of the search, so the log is
        // searched after the session has had a chance to answer.
        state->update(true);
        for (const auto& e : state->driver.log) {
            if (tc::to_string(e.text) == "flag 42 = true") return true;
        }
        return false;
    }));
    std::size_t answers = 0;
    for (const auto& e : state->driver.log) answers += tc::to_string(e.text) == "flag 42 = true";
    EXPECT_EQ(answers, 1u);
}

TEST_F(Session, MessagePartsOfThisWorldShowTheirLogForm) {
    const auto now = clock.now();
    // One second before the seed began. A part stamped with this time belongs to an earlier seed,
    // so the current seed's location sets must not colour it.
    const auto before_seed = state->seed.seed_started_at - std::chrono::seconds(1);
    auto text = [&](const tc::TextPart& part, ks_base::Clock::Monotonic at) {
        return core::format_message_part(state->driver, state->seed, part, at);
    };
    // The parts are built up front because own_location needs the live client, and crypt is
    // formatted once more after the connection is gone.
    const tc::TextPart crypt = own_location(kCrypt);
    const tc::TextPart loft = own_location(kLoft);
    const tc::TextPart other = tc::part::Location{tessary_rs::intern("Harbour - Crate"), 6001, player(2)};
    // Same id, another text; and an own id the package does not hold (a placeholder name).
    const tc::TextPart renamed = tc::part::Location{tessary_rs::intern(kLoftName), kCrypt, player(1)};
    const tc::TextPart stranger = own_location(9999);
    // Carries the same text as the crypt location but is an item, which shows that the part's
    // kind, not its wording, decides whether suffixes are cut.
    const tc::TextPart item = tc::part::Item{tessary_rs::intern(kCryptName), 7002, player(1)};
    const tc::TextPart who = tc::part::Player{player(1)};

    // Outside this seed's locations: plain. Before the seed change: mode 2, no markers.
    EXPECT_EQ(text(crypt, now), kCryptName);
    // The map and flag suffixes are gone, while the sweep clause stays in its long form.
    EXPECT_EQ(text(crypt, before_seed), "Old Chapel :: Crypt - Bell, may be sweep-granted by Warden");
    EXPECT_EQ(text(other, now), "Harbour - Crate");

    // 9999 is included so that its plain form below cannot be put down to the id being outside
    // this slot; what sets it apart is the missing package name.
    state->seed.slot_locations = {kCrypt, kLoft, 9999};
    // kCrypt is in both of these sets and gets both markers; kLoft is in neither and gets none.
    state->seed.progression_locations = {kCrypt};
    state->seed.sweep_granted_locations = {kCrypt};
    // No flag-poll table: mode 2 with the markers.
    EXPECT_EQ(text(crypt, now), "[P] [S] Old Chapel :: Crypt - Bell, may be sweep-granted by Warden");
    EXPECT_EQ(text(loft, now), "Windy Hill :: Loft - Coin, also granted by Gate Warden");

    // With a table present the clauses change: "may be sweep-granted by Warden" shrinks to "sweep:
    // Warden", and "also granted by Gate Warden" disappears. kLoft has no entry in the table or
    // the group set and still loses its clause, so that cut does not depend on an entry of its
    // own.
    state->seed.flag_poll_table = std::unordered_map<std::int64_t, std::uint32_t>{{kCrypt, 1234}};
    state->seed.sweep_group_locations = {kCrypt};
    EXPECT_EQ(text(crypt, now), "[P] [S] Old Chapel :: Crypt - Bell, sweep: Warden");
    EXPECT_EQ(text(loft, now), "Windy Hill :: Loft - Coin");
    // The same text as before any seed data was set, so the table and the sets have no effect on
    // older lines.
    EXPECT_EQ(text(crypt, before_seed), "Old Chapel :: Crypt - Bell, may be sweep-granted by Warden");

    // The id is known, but its text is not the package's name for it, so the part is shown
    // untouched and without markers.
    EXPECT_EQ(text(renamed, now), kLoftName);
    // Compared with the library's own plain rendering, so the test does not fix the placeholder's
    // wording; the next line merely requires that the id can be read in it.
    EXPECT_EQ(text(stranger, now), tc::to_string(tc::RichText{tc::print::Plain{}, {stranger}}));
    EXPECT_NE(text(stranger, now).find("9999"), std::string::npos);
    EXPECT_EQ(text(item, now), kCryptName);
    EXPECT_EQ(text(who, now), "Tarn");

    // The overlay draws through the session's part of the shell.
    ASSERT_NE(state->mod_overlay(), nullptr);
    EXPECT_EQ(state->mod_overlay()->format_message_part(crypt, now), "[P] [S] Old Chapel :: Crypt - Bell, sweep: Warden");

    // Without a connection every part is plain.
    server.reset();
    // The client needs pumping to notice that the server is gone. The seed data is still filled in
    // afterwards, so the plain text that follows comes from the lost connection alone.
    ASSERT_TRUE(Harness::pump_until(*state, [&] { return !state->driver.connected(); }));
    EXPECT_EQ(text(crypt, now), kCryptName);
}

// Covers the whole way from items sent by the server, through the client's received list, to the
// numbers the stone and fragment steps were last given.
TEST_F(Session, HistoryPassHandsTheStoneTallyAndFragmentSumToTheirSteps) {
    constexpr std::int64_t kStone = 7001;     // goods row 10103, three copies a grant
    constexpr std::int64_t kFragment = 7002;  // row 2010000 of another category, two copies
    state->seed.seed_config = core::SeedConfig{};
    state->seed.seed_config->item_map = {{kStone, 0x40000000 + 10103}, {kFragment, 0x20000000 + 2010000},
                                    {7003, 0x40000000 + 10200}};
    // 7003 has no entry here and therefore counts as a single copy.
    state->seed.seed_config->item_counts = {{kStone, 3}, {kFragment, 2}};
    kestrune_tessary::stone_upgrade::set_armed(true);
    kestrune_tessary::lothe_blessing::tick(0);

    // Here total is the length of the client's whole received list after the gift, not the number
    // just given, hence 5, 7 and 8 for gifts of 5, 2 and 1. Waiting for it ensures that the next
    // pass sees every item.
    auto give = [&](const std::vector<std::int64_t>& items, std::size_t total) {
        std::vector<fixture::SentItem> sent;
        for (auto id : items) sent.push_back({id, 6001, 2, 0});
        server->with_room([&](fixture::Room& r) { return r.give_items(1, sent); });
        ASSERT_TRUE(Harness::pump_until(*state, [&] { return client().received_items.size() == total; }));
    };
    // The grant callback reports each item as dispatched without touching a game, so the pass runs
    // on as if every grant had worked.
    auto pass = [&] {
        std::vector<std::string> opened;
        core::grant_received_items(
            core::tick_context(*state), state->receive, state->session_start, state->seed, state->tobbin, false, 0,
            [](std::uint32_t, std::int32_t) { return kestrune_tessary::detour::GrantOutcome::Dispatched; }, opened,
            [&] { core::write_save_state(*state); });
    };

    give({kStone, kFragment, 7003, kStone, kFragment}, 5);
    pass();
    ks_logic::items::StoneTally want;
    // Two stones at three copies each make 6 in slot 4; the lone 7003 puts 1 in slot 20. The two
    // fragments at two copies each give the 4 checked below.
    want.slots[4] = 6;
    want.slots[20] = 1;
    EXPECT_EQ(kestrune_tessary::stone_upgrade::test_support::last_tally(), want);
    EXPECT_EQ(kestrune_tessary::lothe_blessing::test_support::last_fragments(), 4u);

    // The next pass counts on; with the stone switch off only the fragments go on.
    give({kStone, kFragment}, 7);
    pass();
    // The tally covers the whole history, not just the new items: 6 + 3 = 9 in slot 4, slot 20
    // keeps its 1, and the fragments go from 4 to 6.
    want.slots[4] = 9;
    EXPECT_EQ(kestrune_tessary::stone_upgrade::test_support::last_tally(), want);
    EXPECT_EQ(kestrune_tessary::lothe_blessing::test_support::last_fragments(), 6u);
    kestrune_tessary::stone_upgrade::set_armed(false);
    give({kFragment}, 8);
    pass();
    // The stone step keeps the last tally it was handed while the fragment sum moves on from 6 to
    // 8, so the two steps do not share the switch.
    EXPECT_EQ(kestrune_tessary::stone_upgrade::test_support::last_tally(), want);
    EXPECT_EQ(kestrune_tessary::lothe_blessing::test_support::last_fragments(), 8u);
}

}  // namespace command_session_test
