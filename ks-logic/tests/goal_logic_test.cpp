// The goal's pure decisions: boss requirement, requirement and DeathLink texts, the goal gate's
// outstanding requirements, flags and lines, the approach warning and the capital gate line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <set>
#include <string>
#include <vector>

#include "ks_logic/core/slot_data.hpp"
#include "ks_logic/core/text.hpp"
#include "ks_logic/gameplay/deathlink.hpp"
#include "ks_logic/gameplay/upgrades.hpp"
#include "ks_logic/progression/goal.hpp"
#include "ks_logic/progression/goal_gate.hpp"
#include "ks_logic/progression/region.hpp"

namespace goal_logic_test {

using ::testing::ElementsAre;
namespace gg = ks_logic::goal_gate;

// A slot without options, or without the list, simply requires no bosses. Once the list is present
// it is read strictly, and a single bad element rejects all of it.
TEST(RequiredBossFlags, Table) {
    struct Case {
        const char* slot;
        std::vector<std::uint32_t> flags;
        // Null when parsing must succeed.
        const char* error;
    };
    // Duplicates collapse, so [7, 7, 9] gives 7 and 9. 7.0 is refused although its value is whole,
    // because JSON parses it as a floating-point number. A list that is no array has its own
    // message.
    const std::vector<Case> cases{
        {R"({})", {}, nullptr},
        {R"({"options": {}})", {}, nullptr},
        {R"({"options": {"required_boss_flags": [7, 7, 9]}})", {7, 9}, nullptr},
        {R"({"options": {"required_boss_flags": [4294967295]}})", {4294967295u}, nullptr},
        {R"({"options": {"required_boss_flags": [7, 0]}})", {}, "required_boss_flags needs nonzero u32 flags"},
        {R"({"options": {"required_boss_flags": ["7"]}})", {}, "required_boss_flags needs nonzero u32 flags"},
        {R"({"options": {"required_boss_flags": [4294967296]}})", {}, "required_boss_flags needs nonzero u32 flags"},
        {R"({"options": {"required_boss_flags": [-3]}})", {}, "required_boss_flags needs nonzero u32 flags"},
        {R"({"options": {"required_boss_flags": [7.0]}})", {}, "required_boss_flags needs nonzero u32 flags"},
        {R"({"options": {"required_boss_flags": 7}})", {}, "required_boss_flags must be an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        const auto got = ks_logic::goal::parse_required_boss_flags(boost::json::parse(c.slot));
        if (c.error) {
            // Stops the case here, since error() may only be read when there is no value.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.flags);
        }
    }
}

TEST(BossDisplayName, TwoTitledVelkorsAndTheRestByNumber) {
    // Two flags share the name Velkor, so the full names must differ for a player to tell the
    // fights apart.
    EXPECT_NE(ks_logic::goal::boss_display_name(20010800), ks_logic::goal::boss_display_name(1252380800));
    EXPECT_THAT(ks_logic::goal::boss_display_name(20010800), ::testing::StartsWith("Velkor"));
    EXPECT_THAT(ks_logic::goal::boss_display_name(1252380800), ::testing::StartsWith("Velkor"));
    EXPECT_EQ(ks_logic::goal::boss_display_name(7), "boss defeat flag 7");
}

TEST(SlotDataLists, StringsAndNonzeroU32) {
    // Out-of-range numbers are skipped, not truncated: 4294967297 is 2^32 + 1 and would otherwise
    // show up as a second 1. Zero, negatives and 2.0 are skipped too, and unlike the boss list,
    // one bad element does not spoil the rest.
    const auto v = boost::json::parse(R"([1, "a", 0, -1, 4294967295, 4294967296, 4294967297, 2.0, "b", null, [3]])");
    EXPECT_THAT(ks_logic::slot_data::collect_json_strings(&v), ElementsAre("a", "b"));
    EXPECT_THAT(ks_logic::slot_data::collect_nonzero_u32_array(&v), ElementsAre(1u, 4294967295u));
    const auto obj = boost::json::parse(R"({"a": 1})");
    // An object or a null pointer counts as an empty list, so callers can pass the result of a
    // failed lookup straight in.
    EXPECT_TRUE(ks_logic::slot_data::collect_json_strings(&obj).empty());
    EXPECT_TRUE(ks_logic::slot_data::collect_nonzero_u32_array(nullptr).empty());
}

TEST(RequirementText, Parts) {
    const std::vector<std::string> runes{"R1", "R2", "R3", "R4", "R5", "R6", "R7"};
    const std::vector<std::string> items{"Fenmarch Lock", "Ostmere Lock"};
    const std::vector<std::string> none;
    EXPECT_EQ(ks_logic::goal::requirement_text(none, runes, 2),
              "goal: hold any 2 of these 7 Great Runes: R1, R2, R3, R4, R5, R6, R7");
    // The count is capped at the number of runes listed: 9 of 7 becomes 7, as the goal text must
    // not ask for more than exist.
    EXPECT_EQ(ks_logic::goal::requirement_text(none, runes, 9),
              "goal: hold any 7 of these 7 Great Runes: R1, R2, R3, R4, R5, R6, R7");
    // A count of 0 removes the rune part even though runes are listed.
    EXPECT_EQ(ks_logic::goal::requirement_text(items, runes, 0),
              "goal: you must HOLD these 2 item(s): Fenmarch Lock, Ostmere Lock");
    EXPECT_EQ(ks_logic::goal::requirement_text(items, std::vector<std::string>{"R1"}, 1),
              "goal: you must HOLD these 2 item(s): Fenmarch Lock, Ostmere Lock; hold any 1 of these 1 Great Runes: R1");
    // With no items and no runes there is nothing to state, whatever the count says.
    EXPECT_EQ(ks_logic::goal::requirement_text(none, none, 3), std::nullopt);
}

TEST(DeathLinkNotice, CauseAndSenderForms) {
    struct Case {
        std::string source;
        std::optional<std::string> cause;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"Bree", std::string("    "), "DeathLink: killed by Bree"},
        {"Bree", std::string(100, 'x'), "DeathLink: " + std::string(72, 'x')},
        {"Bree", std::string("fell\ninto lava"), "DeathLink: fell?into lava"},
        {"Bree", std::string("K\xC3\xA4se \x1b[2J"), "DeathLink: K?se ?[2J"},
        {std::string(30, 'z'), std::nullopt, "DeathLink: killed by " + std::string(24, 'z')},
        {"\xC3\xA4\xC3\xB6", std::nullopt, "DeathLink: killed by someone"},
        {"", std::nullopt, "DeathLink: killed by someone"},
        {" A", std::nullopt, "DeathLink: killed by A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ks_logic::deathlink::notice_text(c.source, c.cause), c.expected);
    }
}

TEST(PushAsciiPrintable, OneQuestionMarkPerCharacter) {
    // Not empty on purpose: the function must append to the text already there.
    std::string out = "x:";
    // After "~" come a tab, a two-byte letter, a three-byte sign and an invalid byte, which makes
    // exactly four marks.
    ks_logic::text::push_ascii_printable(out, "a \x7f~\t\xC3\xA4\xE2\x82\xAC\xFF");
    EXPECT_EQ(out, "x:a ?~????");
}

// A received-name test over a fixed set.
gg::ReceivedTest holding(std::set<std::string> names) {
    // The set is moved into the closure, so the returned test owns its names and outlives this
    // call. The lookup builds a std::string because a std::set with the default comparison cannot
    // search by string_view.
    return [names = std::move(names)](std::string_view n) { return names.contains(std::string(n)); };
}

TEST(Outstanding, ItemsHeld) {
    // The duplicate and the goal's own lock are deliberate: neither may show up as an extra
    // outstanding entry.
    const std::vector<std::string> required{"Ostmere Lock", "Fenmarch Lock", "Fenmarch Lock"};
    const std::vector<std::string> runes{"Rune A", "Rune B", "Rune C"};
    // Two of the three runes are needed, in any combination.
    const gg::GoalItems goal{required, runes, 2};
    using K = gg::Outstanding::Kind;
    // "Ostmere Lock" is required but left out of the result; it is the lock this gate grants, so
    // waiting for it would never end. A rune count of 0 adds no rune entry.
    EXPECT_EQ(gg::outstanding_items_held("Ostmere Lock", {required, {}, 0}, holding({})),
              (gg::Outstanding{K::list, {"Fenmarch Lock"}}));
    // Runes are summed up in one entry showing held and needed, not listed by name.
    EXPECT_EQ(gg::outstanding_items_held("Ostmere Lock", goal, holding({"Fenmarch Lock", "Rune B"})),
              (gg::Outstanding{K::list, {"Great Runes (1/2)"}}));
    EXPECT_EQ(gg::outstanding_items_held("Ostmere Lock", goal, holding({"Rune A"})),
              (gg::Outstanding{K::list, {"Fenmarch Lock", "Great Runes (1/2)"}}));
    // Runes A and C reach the count of 2, so the missing Rune B does not matter and the default
    // value means nothing is outstanding.
    EXPECT_EQ(gg::outstanding_items_held("Ostmere Lock", goal, holding({"Fenmarch Lock", "Rune A", "Rune C"})),
              gg::Outstanding{});
    // No lock name: unresolved, whatever is held.
    const auto unresolved = gg::outstanding_items_held("", goal, holding({}));
    // Must stay distinct from an empty list: that would mean "requirements met", while here the
    // gate could not be worked out at all.
    EXPECT_EQ(unresolved.kind, K::unresolved);
    EXPECT_THAT(unresolved.items, ElementsAre(std::string(gg::kUnresolvedText)));
}

TEST(Outstanding, RegionsCompleted) {
    const std::vector<std::string> runes{"Rune A", "Rune B"};
    using K = gg::Outstanding::Kind;
    // The regions passed in are the ones still open; they are deduplicated and sorted by name
    // together with the rune entry, which is why that entry lands in the middle.
    EXPECT_EQ(gg::outstanding_regions_completed({"Sallowmere", "Fenmarch", "Fenmarch"}, {{}, runes, 1}, holding({})),
              (gg::Outstanding{K::list, {"Fenmarch", "Great Runes (0/1)", "Sallowmere"}}));
    EXPECT_EQ(gg::outstanding_regions_completed({}, {{}, runes, 1}, holding({"Rune B"})), gg::Outstanding{});
}

TEST(GateLines, StatusLogAndAnnounce) {
    using K = gg::Outstanding::Kind;
    // The region name is the lock name without its " Lock" ending. The next two expectations
    // differ in number, as the wording switches between "requirement is" and "requirements are".
    EXPECT_EQ(gg::status_line("Ostmere Lock", {K::list, {"Great Runes (1/2)"}}),
              "Ostmere Lock is automatic (not in the pool) -- Ostmere opens when the 1 outstanding requirement is "
              "met: Great Runes (1/2)");
    EXPECT_EQ(gg::status_line("Ostmere Lock", {K::list, {"Fenmarch Lock", "Great Runes (1/2)"}}),
              "Ostmere Lock is automatic (not in the pool) -- Ostmere opens when the 2 outstanding requirements are "
              "met: Fenmarch Lock, Great Runes (1/2)");
    // Nothing is left once " Lock" is removed, so the generic "the goal region" takes the place of
    // an empty name.
    EXPECT_EQ(gg::status_line(" Lock", {K::list, {"x"}}),
              " Lock is automatic (not in the pool) -- the goal region opens when the 1 outstanding requirement is "
              "met: x");
    EXPECT_EQ(gg::status_line("Ostmere Lock", {}),
              "Ostmere Lock is automatic (not in the pool) -- requirements met; Ostmere is open");
    // The last argument tells whether the game already holds the flags. With false the line must
    // only promise the opening, not claim it.
    EXPECT_EQ(gg::status_line("Ostmere Lock", {}, false),
              "Ostmere Lock is automatic (not in the pool) -- requirements met; Ostmere opens once the game holds its "
              "flags");
    // An unresolved gate opens instead of trapping the player, and the text has to say so rather
    // than list requirements.
    EXPECT_EQ(gg::status_line("", {K::unresolved, {}}, false),
              "goal-region Lock is automatic (not in the pool) -- gate data did not resolve; the goal region opens "
              "fail-safe once the game holds its flags");
    EXPECT_EQ(gg::status_line("", {K::unresolved, {}}),
              "goal-region Lock is automatic (not in the pool) -- gate data did not resolve; the goal region was "
              "opened fail-safe");
    EXPECT_EQ(gg::outstanding_log_line("Ostmere Lock", {K::list, {"Fenmarch Lock", "Great Runes (1/2)"}}),
              "goal-gate: 2 goal item(s) outstanding, Ostmere Lock stays shut -- Fenmarch Lock, Great Runes (1/2)");
    EXPECT_EQ(gg::converged_log_line(3, "Ostmere Lock", false),
              "goal-gate: CONVERGED -- 3 flag(s) set and read back for Ostmere Lock (all goal items held decision)");
    // Without a lock name the opening covers all advertised regions, so the line names those and
    // gives the other decision in its closing words.
    EXPECT_EQ(gg::converged_log_line(9, "", true),
              "goal-gate: CONVERGED -- 9 flag(s) set and read back for all advertised regions (unresolved goal gate) "
              "(unresolvable-open decision)");
    EXPECT_EQ(gg::announce_text("Ostmere Lock"), "Region unlocked: Ostmere");
    EXPECT_EQ(gg::announce_text(" Lock"), "Region unlocked: Goal region");
    // A name lacking the " Lock" ending is not taken for a region, so the generic name appears
    // here too.
    EXPECT_EQ(gg::announce_text("Ostmere"), "Region unlocked: Goal region");
}

TEST(FlagsToOpen, ResolvedAndFailOpen) {
    const std::unordered_map<std::string, std::uint32_t> open{{"Ostmere Lock", 300}, {"Fenmarch Lock", 100}};
    const std::unordered_map<std::string, std::vector<std::uint32_t>> reveal{{"Ostmere Lock", {310, 0}},
                                                                             {"Fenmarch Lock", {110}}};
    // The grace list repeats flag 300, which is already the open flag, to check that a flag is
    // returned only once.
    const std::unordered_map<std::string, std::vector<std::uint32_t>> graces{{"Ostmere Lock", {320, 300}},
                                                                             {"Fenmarch Lock", {120, 5}}};
    // Holds only pointers to the maps above, so they must live as long as the tables are used.
    const gg::GateTables tables{&open, &reveal, &graces};
    // The open flag comes first, then the reveal and grace flags of that lock. The 0 in the reveal
    // list is no flag and is dropped, and the second 300 is ignored.
    EXPECT_THAT(gg::flags_to_open(300, "Ostmere Lock", tables), ElementsAre(300u, 310u, 320u));
    // A lock missing from the tables still opens by the flag passed in.
    EXPECT_THAT(gg::flags_to_open(300, "Nowhere Lock", tables), ElementsAre(300u));
    // With neither a flag nor a lock name, the flags of all locks in the three tables are
    // returned, sorted and without zeros or duplicates.
    EXPECT_THAT(gg::flags_to_open(0, "", tables), ElementsAre(5u, 100u, 110u, 120u, 300u, 310u, 320u));
    EXPECT_TRUE(gg::flags_to_open(0, "", {}).empty());
}

TEST(Policy, Names) {
    EXPECT_EQ(gg::policy_name(gg::GoalUnlockPolicy::regions_completed), "regions_completed");
    EXPECT_EQ(gg::policy_name(gg::GoalUnlockPolicy::items_held), "items_held");
}

TEST(ApproachWarning, OncePerVisit) {
    const std::vector<std::string> required{"Fenmarch Lock", "Sallowmere Lock", "Rune A"};
    // Owned by the caller and updated by each call. It is set once a warning is given and keeps
    // later calls quiet during the same visit.
    bool latch = false;
    const auto nothing = holding({});
    // Only names ending in " Lock" are counted, so "Rune A" is ignored and two of the three
    // remain.
    EXPECT_EQ(ks_logic::region::outstanding_locks_warning(true, required, nothing, latch),
              "2 Region Lock(s) outstanding -- the ending will not count yet.");
    EXPECT_TRUE(latch);
    EXPECT_EQ(ks_logic::region::outstanding_locks_warning(true, required, nothing, latch), std::nullopt);
    // Leaving the area lets the latch fall; the next visit warns again.
    EXPECT_EQ(ks_logic::region::outstanding_locks_warning(false, required, nothing, latch), std::nullopt);
    EXPECT_FALSE(latch);
    // The held lock is subtracted, so the number is what is missing now, not what is required in
    // total.
    EXPECT_EQ(ks_logic::region::outstanding_locks_warning(true, required, holding({"Fenmarch Lock"}), latch),
              "1 Region Lock(s) outstanding -- the ending will not count yet.");
    // Every lock held: silent, and the latch falls.
    EXPECT_EQ(ks_logic::region::outstanding_locks_warning(true, required, holding({"Fenmarch Lock", "Sallowmere Lock"}),
                                                          latch),
              std::nullopt);
    EXPECT_FALSE(latch);
    // With no requirements there is nothing to warn about, even inside the area.
    EXPECT_EQ(ks_logic::region::outstanding_locks_warning(true, {}, nothing, latch), std::nullopt);
}

TEST(DoorAndUnlockLines, Texts) {
    // The gate is open only with the lock held and at least the needed number of runes.
    EXPECT_EQ(ks_logic::region::door_state_name("Ostmere Lock", true, 2, 2),
              "Ostmere gate: Ostmere Lock held; Great Runes 2/2 -- open; no grace warp, enter from Crestal");
    // Enough runes alone do not open it: 3 of 2 are held, but the lock is missing. The surplus is
    // printed as it is, not capped.
    EXPECT_EQ(ks_logic::region::door_state_name("Ostmere Lock", false, 3, 2),
              "Ostmere gate: Ostmere Lock missing; Great Runes 3/2 -- closed; no grace warp, enter from Crestal");
    EXPECT_EQ(ks_logic::region::door_state_name("Ostmere Lock", true, 1, 2),
              "Ostmere gate: Ostmere Lock held; Great Runes 1/2 -- closed; no grace warp, enter from Crestal");
    // Without a lock name, or with a rune requirement of 0, there is no such gate to describe, so
    // no line is given.
    EXPECT_EQ(ks_logic::region::door_state_name("", true, 2, 2), std::nullopt);
    EXPECT_EQ(ks_logic::region::door_state_name("Ostmere Lock", true, 2, 0), std::nullopt);
    EXPECT_EQ(ks_logic::region::unlocked_text("Fenmarch", false), "Region unlocked: Fenmarch");
    EXPECT_EQ(ks_logic::region::unlocked_text("Fenmarch", true), "Region unlocked: Fenmarch -- walk in, no grace warp");
}


TEST(RegionTables, RegionsAndCoarseKeysGiveTheGoalLock) {
    // The tables mix in values of the wrong type on purpose: a string and a fraction among the
    // locations, a number where a list belongs, and a number as a coarse key.
    const auto slot = boost::json::parse(R"({
        "locationRegions": {"Ostmere Keep": [10, 11, -4, "12", 12.0], "Fenmarch": [20], "Bare": 5},
        "regionCoarseKeys": {"Ostmere Keep": "Ostmere", "Fenmarch": 7}
    })");
    const auto tables = ks_logic::slot_data::read_region_tables(slot);
    // "Bare" has no list but still counts as a region, which makes three.
    EXPECT_EQ(tables.location_regions.size(), 3u);
    EXPECT_EQ(tables.coarse_keys.at("Ostmere Keep"), "Ostmere");
    // A coarse key that is no string falls back to the region's own name.
    EXPECT_EQ(tables.coarse_keys.at("Fenmarch"), "Fenmarch");
    // Both locations lie in "Ostmere Keep", and the answer is its coarse key, not the fine region
    // name.
    EXPECT_EQ(ks_logic::slot_data::goal_region_lock(tables, std::vector<std::int64_t>{10, 11}), "Ostmere");
    // Location 20 belongs to "Fenmarch", so the goal locations disagree and no single lock can be
    // named.
    EXPECT_EQ(ks_logic::slot_data::goal_region_lock(tables, std::vector<std::int64_t>{10, 20}), std::nullopt);
}

TEST(SplitWeaponLevel, WeaponIdsOnly) {
    using P = std::pair<std::uint32_t, std::uint32_t>;
    // Flattens the result into a pair so that one comparison checks base and level, with nullopt
    // for ids that are no weapon.
    const auto split = [](std::uint32_t id) -> std::optional<P> {
        const auto w = ks_logic::upgrades::split_weapon_level(id);
        if (!w) return std::nullopt;
        return P(w->base, w->level);
    };
    // The last two decimal digits are the level: 17030005 splits into 17030000 and 5.
    EXPECT_EQ(split(17030005), P(17030000, 5));
    EXPECT_EQ(split(1000000), P(1000000, 0));
    // The highest accepted id, with the largest level two digits can hold. Ids from 1000000 up to
    // this one are weapons; the neighbours on both sides are refused below.
    EXPECT_EQ(split(89999999), P(89999900, 99));
    EXPECT_EQ(split(999999), std::nullopt);
    EXPECT_EQ(split(90000000), std::nullopt);
    EXPECT_EQ(split(0x40000001), std::nullopt);
}

TEST(FoldPlayRegion, Table) {
    // 6101010 gives 10000 even with 11 as the second argument, while 6101050 does so only with 10.
    EXPECT_EQ(ks_logic::region::fold_play_region(6101010, 11, 0), 10000u);
    EXPECT_EQ(ks_logic::region::fold_play_region(6101050, 10, 0), 10000u);
    // With 11 the id is just divided by 100, and 6101050 / 100 is 61010 in whole numbers.
    EXPECT_EQ(ks_logic::region::fold_play_region(6101050, 11, 0), 61010u);
    // Too small to be shortened, so it comes back unchanged, and the 10 has no effect here.
    EXPECT_EQ(ks_logic::region::fold_play_region(999999, 10, 0), 999999u);
    // -5 becomes 4294967291 as an unsigned number; it must pass through whole and not be divided
    // like a large id.
    EXPECT_EQ(ks_logic::region::fold_play_region(static_cast<std::uint32_t>(-5), 0, 0), static_cast<std::uint32_t>(-5));
}

}  // namespace goal_logic_test
