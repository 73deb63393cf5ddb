// The companion-ability options: strict booleans, the validation of a seed's declarations with its
// refusal texts, the library fitness check, the wanted values and the fold of received items.

#include "ks_logic/core/options.hpp"
#include "ks_logic/core/text.hpp"
#include "ks_logic/integrations/tobbin.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace tobbin_options_test {

namespace tb = ks_logic::tobbin;
namespace json = boost::json;

// Every capability mapped once (items 1..9), the base of a valid Tobbin seed.
constexpr const char* kCapabilityItems =
    R"("1":"progressive_jump","2":"long_jump","3":"wall_kick","4":"dive","5":"ground_pound",)"
    R"("6":"enemy_grab","7":"boss_swing","8":"backflip","9":"side_flip")";

// The arguments are raw JSON pieces pasted into the template, in which doubled braces stand for
// single ones. extra_items and extra_top follow existing members, so a nonempty one must begin
// with its own comma. A piece that breaks the JSON makes parse throw.
json::value seed(std::string_view options, std::string_view features, std::string_view extra_items = "",
                 std::string_view extra_top = "") {
    return json::parse(fmt::format(R"({{"options":{{{}}},"requiresClientFeatures":[{}],"abilityUnlockItems":{{{}{}}}{}}})",
                                   options, features, kCapabilityItems, extra_items, extra_top));
}

// Fragments for seed, written with the JSON quotes they need inside the object or array.
constexpr const char* kMode = R"("tobbin_mode":1)";
constexpr const char* kCaps = R"("tobbin_capabilities_v1")";

TEST(TobbinOptions, StrictBooleans) {
    struct Case {
        const char* slot;
        std::optional<bool> value;  // nothing: the must-be-boolean text
    } cases[] = {
        {R"({})", false},
        {R"({"options":{}})", false},
        {R"({"options":{"k":true}})", true},
        {R"({"options":{"k":0}})", false},
        {R"({"options":{"k":1}})", true},
        {R"({"options":{"k":"1"}})", std::nullopt},
        {R"({"options":{"k":null}})", std::nullopt},
        {R"({"options":{"k":2}})", std::nullopt},
        {R"({"options":{"k":-1}})", std::nullopt},
        {R"({"options":{"k":1.0}})", std::nullopt},
        {R"({"options":{"k":[1]}})", std::nullopt},
    };
    // A missing option reads as false, but one that is present with the wrong type is an error,
    // null included. 1.0 is refused although it equals 1, because it parses as a floating-point
    // number and not as an integer.
    for (const auto& c : cases) {
        const auto got = ks_logic::options::read_bool_strict(json::parse(c.slot), "k");
        if (c.value) {
            EXPECT_EQ(got, *c.value) << c.slot;
        } else {
            EXPECT_EQ(got, std::unexpected(std::string("options.k must be boolean or 0/1"))) << c.slot;
        }
    }
    // The largest signed 64-bit value, which a detour through a double would round to
    // 9223372036854775808.
    EXPECT_EQ(ks_logic::text::format_u64_decimal(9223372036854775807ull), "9223372036854775807");
}

// Validation stops at the first broken rule and returns its text. Several seeds here break more
// than one rule, so the cases fix the order of the checks as well as the wording.
TEST(TobbinOptions, ValidationRefusals) {
    struct Case {
        const char* what;
        json::value slot;
        const char* refusal;
    };
    // An option and its handshake must appear together, and this is checked before missing
    // families: the hatling case has no addon items either, yet gets the handshake text. Item keys
    // have two refusals: "7.0", "-" and 2^63 are not 64-bit signed integers, while "007", "+70",
    // "-7" and "0" are numbers but not in plain positive form. With both addons incomplete,
    // hatling is named first.
    const std::vector<Case> cases{
        {"mode as text", json::parse(R"({"options":{"tobbin_mode":"1"}})"), "options.tobbin_mode must be boolean or 0/1"},
        {"mode null", json::parse(R"({"options":{"tobbin_mode":null}})"), "options.tobbin_mode must be boolean or 0/1"},
        {"regression without mode", json::parse(R"({"requiresClientFeatures":["tobbin_regression_v1"]})"),
         "Tobbin capability feature declared but tobbin_mode is off"},
        {"hatling without handshake", seed(R"("tobbin_mode":1,"tobbin_hatling":true)", kCaps),
         "tobbin_hatling and tobbin_hatling_v1 handshake must both be enabled"},
        {"dashling handshake alone", seed(kMode, R"("tobbin_capabilities_v1","tobbin_dashling_movement_v1")"),
         "tobbin_dashling_movement and tobbin_dashling_movement_v1 handshake must both be enabled"},
        {"addon items while off", seed(kMode, kCaps, R"(,"20":"cap_throw")"),
         "Tobbin addon items declared while tobbin_hatling is off"},
        {"spraypack handshake", seed(R"("tobbin_mode":1,"tobbin_spraypack":1)", kCaps),
         "Tobbin SPRAYPACK and tobbin_spraypack_v1 handshake must both be enabled"},
        {"spraypack items while off", seed(kMode, kCaps, R"(,"20":"spraypack_turbo")"),
         "Tobbin SPRAYPACK items declared while tobbin_spraypack is off"},
        {"stats handshake", seed(kMode, R"("tobbin_capabilities_v1","tobbin_stats_v1")"),
         "Tobbin stat upgrades and tobbin_stats_v1 handshake must both be enabled"},
        {"stat items while off", seed(kMode, kCaps, R"(,"20":"progressive_power")"),
         "Tobbin stat items declared while tobbin_stat_upgrades is off"},
        {"no capabilities handshake", seed(kMode, ""), "Tobbin mode needs tobbin_capabilities_v1 handshake"},
        {"items not an object",
         json::parse(R"({"options":{"tobbin_mode":1},"requiresClientFeatures":["tobbin_capabilities_v1"],"abilityUnlockItems":[]})"),
         "Tobbin abilityUnlockItems must be an object"},
        {"key 007", seed(kMode, kCaps, R"(,"007":"dive")"), "Tobbin TY item id must be canonical and positive"},
        {"key +7", seed(kMode, kCaps, R"(,"+70":"dive")"), "Tobbin TY item id must be canonical and positive"},
        {"key -7", seed(kMode, kCaps, R"(,"-7":"dive")"), "Tobbin TY item id must be canonical and positive"},
        {"key 0", seed(kMode, kCaps, R"(,"0":"dive")"), "Tobbin TY item id must be canonical and positive"},
        {"key 7.0", seed(kMode, kCaps, R"(,"7.0":"dive")"), "Tobbin TY item id must be an integer"},
        {"key 2^63", seed(kMode, kCaps, R"(,"9223372036854775808":"dive")"), "Tobbin TY item id must be an integer"},
        {"key sign alone", seed(kMode, kCaps, R"(,"-":"dive")"), "Tobbin TY item id must be an integer"},
        {"also a game item", seed(kMode, kCaps, "", R"(,"tyIdsToItemIds":{"4":123})"),
         "Tobbin unlock item must not also grant an Kestrune item"},
        {"value not text", seed(kMode, kCaps, R"(,"20":5)"), "Tobbin unlockItems values must be strings"},
        {"dive twice", seed(kMode, kCaps, R"(,"20":"dive")"), "Tobbin unlockItems must map each locked move exactly once"},
        {"unknown name", seed(kMode, kCaps, R"(,"20":"Dive")"), "Unknown Tobbin capability Dive"},
        // "10" sorts before "9": the unknown name of key 10 is met before the duplicate of key 9.
        {"keys in text order", seed(kMode, kCaps, R"(,"90":"dive","10":"Dive")"), "Unknown Tobbin capability Dive"},
        {"half a hatling family",
         seed(R"("tobbin_mode":1,"tobbin_hatling":1)", R"("tobbin_capabilities_v1","tobbin_hatling_v1")",
              R"(,"20":"cap_throw")"),
         "Tobbin unlockItems is missing a tobbin_hatling_v1 family"},
        {"cap_throw twice",
         seed(R"("tobbin_mode":1,"tobbin_hatling":1)", R"("tobbin_capabilities_v1","tobbin_hatling_v1")",
              R"(,"20":"cap_throw","21":"cap_throw")"),
         "Tobbin unlockItems must map each enabled addon family exactly once"},
        {"both addons incomplete",
         seed(R"("tobbin_mode":1,"tobbin_hatling":1,"tobbin_dashling_movement":1)",
              R"("tobbin_capabilities_v1","tobbin_hatling_v1","tobbin_dashling_movement_v1")", R"(,"20":"spin_dash")"),
         "Tobbin unlockItems is missing a tobbin_hatling_v1 family"},
        {"stats missing power",
         seed(R"("tobbin_mode":1,"tobbin_stat_upgrades":1)", R"("tobbin_capabilities_v1","tobbin_stats_v1")",
              R"(,"20":"progressive_health")"),
         "Tobbin unlockItems is missing progressive_power"},
        {"health twice",
         seed(R"("tobbin_mode":1,"tobbin_stat_upgrades":1)", R"("tobbin_capabilities_v1","tobbin_stats_v1")",
              R"(,"20":"progressive_health","21":"progressive_health")"),
         "Tobbin unlockItems must map each stat family exactly once"},
        {"spraypack incomplete",
         seed(R"("tobbin_mode":1,"tobbin_spraypack":1)", R"("tobbin_capabilities_v1","tobbin_spraypack_v1")",
              R"(,"20":"spraypack_hover")"),
         "Tobbin unlockItems is missing a SPRAYPACK family"},
        {"a move missing",
         json::parse(R"({"options":{"tobbin_mode":1},"requiresClientFeatures":["tobbin_capabilities_v1"],"abilityUnlockItems":{"1":"dive"}})"),
         "Tobbin unlockItems is missing a locked move"},
    };
    for (const auto& c : cases) {
        const auto got = tb::validate_addon_options(c.slot);
        // error() may be called only when there is no value, so a seed that is wrongly accepted
        // must end the test here.
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error(), c.refusal) << c.what;
    }
}

TEST(TobbinOptions, ValidConfigurations) {
    // The result has two layers: the outer one says whether the seed is acceptable, the inner one
    // whether it uses this mode. A seed with the mode missing or off is accepted and has no
    // config.
    for (const char* vanilla : {"{}", R"({"options":{"tobbin_mode":false}})"}) {
        const auto got = tb::validate_addon_options(json::parse(vanilla));
        ASSERT_TRUE(got.has_value()) << vanilla;
        EXPECT_FALSE(got->has_value()) << vanilla;
    }

    // Everything is switched on and each family is mapped once, so this seed shows the least that
    // a full configuration needs.
    const auto full = tb::validate_addon_options(
        seed(R"("tobbin_mode":true,"tobbin_stat_upgrades":1,"tobbin_spraypack":1,"tobbin_hatling":1,"tobbin_dashling_movement":1)",
             R"("tobbin_capabilities_v1","tobbin_regression_v1","tobbin_stats_v1","tobbin_spraypack_v1","tobbin_hatling_v1","tobbin_dashling_movement_v1")",
             R"(,"30":"progressive_health","31":"progressive_power","40":"spraypack_hover","41":"spraypack_rocket",)"
             R"("42":"spraypack_turbo","43":"progressive_spraypack_tank","50":"cap_throw","51":"cap_bounce",)"
             R"("60":"spin_dash","61":"drop_dash","62":"air_dash")",
             R"(,"tyIdsToItemIds":{"1000":1})"));
    // Both layers are checked before the double dereference below.
    ASSERT_TRUE(full.has_value()) << full.error();
    ASSERT_TRUE(full->has_value());
    const tb::TobbinConfig& c = **full;
    EXPECT_TRUE(c.regression && c.stat_upgrades && c.spraypack);
    // Nine items manage ten capability bits, because progressive_jump carries two of them: 0x81 is
    // bits 0 and 7. The other eight items have one bit each, and 2 + 8 = 10 bits make 0x3ff.
    EXPECT_EQ(c.managed, 0x3ffu);
    EXPECT_EQ(c.health_item, 30);
    EXPECT_EQ(c.power_item, 31);
    // The order is hover, rocket, turbo, tank. The first three positions are also the nozzle bit
    // numbers, so item 42 later sets 0x4.
    EXPECT_EQ(c.spraypack_items, (std::array<std::int64_t, 4>{40, 41, 42, 43}));
    EXPECT_EQ(c.capability_items.at(1), 0x81u);
    // An addon entry holds the addon's index, 0 for hatling and 1 for dashling, and the bit of the
    // move within that addon.
    EXPECT_EQ(c.addon_items.at(51), (std::pair<std::uint8_t, std::uint32_t>{0, 0x2}));
    EXPECT_EQ(c.addon_items.at(62), (std::pair<std::uint8_t, std::uint32_t>{1, 0x4}));
    EXPECT_TRUE(tb::is_unlock_item(*full, 43));
    EXPECT_TRUE(tb::is_unlock_item(*full, 1));
    // Item 1000 is in the seed, but as a game item, so it does not count as an unlock. Without a
    // config nothing does.
    EXPECT_FALSE(tb::is_unlock_item(*full, 1000));
    EXPECT_FALSE(tb::is_unlock_item(std::nullopt, 1));

    EXPECT_EQ(tb::capability_bit("side_flip"), 0x200u);
    // The lookup is case-sensitive, which is why "Dive" is refused as unknown in the cases above.
    EXPECT_FALSE(tb::capability_bit("Dive"));
}

// An addon has no switch of its own in the config: it is in play when addon_items has an entry
// with its index. One entry each is enough for these tests, and the keys 50 and 60 are merely
// sample item ids.
tb::TobbinConfig config_with(bool regression, bool stats, bool spraypack, bool hatling, bool dashling) {
    tb::TobbinConfig c;
    c.regression = regression;
    c.stat_upgrades = stats;
    c.spraypack = spraypack;
    if (hatling) c.addon_items[50] = {0, 1};
    if (dashling) c.addon_items[60] = {1, 1};
    return c;
}

TEST(TobbinOptions, LibraryFitness) {
    // The members stand for the stat exports, the SPRAYPACK exports, and the exports of hatling
    // and dashling. A feature bit alone is not enough; the matching exports must be present too.
    const tb::PairsPresent all{true, true, {true, true}};
    struct Case {
        tb::TobbinConfig config;
        std::uint32_t flags;
        tb::PairsPresent pairs;
        std::optional<std::string> refusal;
    };
    // Each refused flag value clears the bit of a feature the config uses: 0x08 for regression,
    // 0x10 for stats, 0x20 for spraypack, 0x40 for hatling and 0x80 for dashling. So 0xE8 lacks
    // the stat bit, and 0x38 lacks both addon bits and names hatling first. The last four cases
    // have the bits but lack the exports. A config that uses nothing accepts a library that offers
    // nothing.
    const std::vector<Case> cases{
        {config_with(false, false, false, false, false), 0, {}, std::nullopt},
        {config_with(true, false, false, false, false), 0xF0, all,
         "Tobbin seed refused: update ks_tobbin.dll for the Rite of Unwinding statue interaction"},
        {config_with(false, true, true, true, true), 0xE8, all,
         "Tobbin stat seed refused: update ks_tobbin.dll for tobbin_stats_v1"},
        {config_with(false, false, true, false, false), 0xD8, all,
         "Tobbin SPRAYPACK seed refused: update ks_tobbin.dll for tobbin_spraypack_v1"},
        {config_with(false, false, false, true, true), 0x38, all,
         "Tobbin seed refused: update ks_tobbin.dll for tobbin_hatling_v1"},
        {config_with(false, false, false, false, true), 0x78, all,
         "Tobbin seed refused: update ks_tobbin.dll for tobbin_dashling_movement_v1"},
        {config_with(false, true, false, false, false), 0xF8, {false, true, {true, true}},
         "Tobbin stat seed refused: ks_tobbin.dll is missing the stat ABI exports"},
        {config_with(false, false, true, false, false), 0xF8, {true, false, {true, true}},
         "Tobbin SPRAYPACK seed refused: ks_tobbin.dll is missing SPRAYPACK ABI exports"},
        {config_with(false, false, false, true, true), 0xF8, {true, true, {false, false}},
         "Tobbin seed refused: ks_tobbin.dll is missing tobbin_hatling_v1 ABI exports"},
        {config_with(false, false, false, false, true), 0xF8, {true, true, {true, false}},
         "Tobbin seed refused: ks_tobbin.dll is missing tobbin_dashling_movement_v1 ABI exports"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(tb::fitness_check(c.config, tb::CapabilityState{1, c.flags, 0, 0}, c.pairs), c.refusal) << i;
    }
}

TEST(TobbinOptions, WantedValuesAndAcknowledgement) {
    tb::TobbinSyncState s;
    // Without a config the wanted values are 8 wedges and 10000 basis points, which is 100
    // percent.
    EXPECT_EQ(tb::wanted_stats(s), (tb::WantedStats{8, 10000}));
    s.config = config_with(false, true, true, true, false);
    s.progress.health_level = 5;  // more than the cap
    // With stat upgrades on, the power starts below normal, at 7500 for level 0, and reaches 15000
    // at level 3. Health level 5 is held to the cap and still gives 8 wedges.
    EXPECT_EQ(tb::wanted_stats(s), (tb::WantedStats{8, 7500}));
    s.progress.power_level = 3;
    EXPECT_EQ(tb::wanted_stats(s).power_basis_points, 15000u);
    s.progress.nozzles = 0x5;
    s.progress.tank_level = 7;
    // The nozzle bits pass through unchanged, while tank level 7 is held to 3.
    EXPECT_EQ(tb::wanted_spraypack(s), (tb::WantedSpraypack{0x5, 3, true}));
    s.progress.addon_unlocked = {0x3, 0x7};
    EXPECT_EQ(tb::wanted_addon(s, tb::Hatling), (tb::AddonConfig{0x3, true}));
    // Dashling is not in the config, so its unlocked bits 0x7 are ignored and the wanted state is
    // empty and disabled.
    EXPECT_EQ(tb::wanted_addon(s, tb::Dashling), (tb::AddonConfig{0, false}));

    // The library's report has nozzles 0x5 and tank level 2 fixed, so the checks below vary just
    // the flags, the capacity and the enabled state asked for.
    const auto spray = [](std::uint32_t flags, std::uint32_t capacity) {
        return tb::SpraypackState{1, flags, 0x5, 2, 0, 0, capacity};
    };
    EXPECT_TRUE(tb::spraypack_state_matches(spray(0x7, 100), 0x5, 2, true));
    // The capacity is a minimum, not an exact value: for tank level 2 both 100 and 500 pass and 90
    // does not. Bit 0x1 of the flags is not needed for a match, but bit 0x4 is, as 0x3 fails.
    EXPECT_TRUE(tb::spraypack_state_matches(spray(0x6, 500), 0x5, 2, true));
    EXPECT_FALSE(tb::spraypack_state_matches(spray(0x7, 90), 0x5, 2, true));
    EXPECT_FALSE(tb::spraypack_state_matches(spray(0x3, 100), 0x5, 2, true));
    EXPECT_FALSE(tb::spraypack_state_matches(spray(0x7, 100), 0x5, 2, false));
    // The nozzles and the level agree with the request, so the refusal must come from the huge
    // level or from the capacity of 60. A minimum computed from that level in 32 bits could wrap
    // round to a small number and let this pass.
    EXPECT_FALSE(tb::spraypack_state_matches(tb::SpraypackState{1, 0x7, 0, 0xFFFFFFFF, 0, 0, 0x3C}, 0, 0xFFFFFFFF, true));

    const tb::TobbinConfig stats_on = config_with(false, true, false, false, false);
    // The flags 0x17 include bit 0x1, which the acknowledgement needs, and the stat feature bit
    // 0x10. The last value, 0x81, is the unlocked set that must equal the requested one.
    const tb::CapabilityState ready{1, 0x17, 0x3ff, 0x81};
    EXPECT_TRUE(tb::capability_and_stats_acknowledged(stats_on, ready, tb::StatState{1, 7, 6, 10000}, 0x81, 6, 10000));
    // With stat upgrades in play, a missing stat record is not an acknowledgement, and neither is
    // one whose flags lack bit 0x1, as the 6 in the next check does.
    EXPECT_FALSE(tb::capability_and_stats_acknowledged(stats_on, ready, std::nullopt, 0x81, 6, 10000));
    EXPECT_FALSE(tb::capability_and_stats_acknowledged(stats_on, ready, tb::StatState{1, 6, 6, 10000}, 0x81, 6, 10000));
    EXPECT_FALSE(tb::capability_and_stats_acknowledged(stats_on, tb::CapabilityState{1, 0x16, 0x3ff, 0x81},
                                                       tb::StatState{1, 7, 6, 10000}, 0x81, 6, 10000));
    // The fitness check runs again on the record: the stat feature bit went away.
    EXPECT_FALSE(tb::capability_and_stats_acknowledged(stats_on, tb::CapabilityState{1, 0x07, 0x3ff, 0x81},
                                                       tb::StatState{1, 7, 6, 10000}, 0x81, 6, 10000));
}

// Items arrive as pairs of stream index and item id. The fold remembers which indexes it has
// counted, and applying it raises the progress to match the counts.
TEST(TobbinOptions, FoldCountsEachIndexOnce) {
    tb::TobbinConfig c = config_with(false, true, true, true, false);
    c.capability_items = {{1, 0x81}, {4, 0x008}};
    c.health_item = 30;
    c.power_item = 31;
    c.spraypack_items = {40, 41, 42, 43};
    // Progress lists the addon bits, unlocked moves, health level, power level, nozzles and tank
    // level. Item 1 holds 0x81 and gives its lowest bit first: one copy makes 0x001, two make
    // 0x081, and a third adds nothing. Five health items stop at level 4 and four tanks at level
    // 3. Item 999 is not in the config and is passed over.
    struct Case {
        std::vector<std::pair<std::uint64_t, std::int64_t>> items;
        tb::Progress progress;
    } cases[] = {
        {{{0, 1}}, {{0, 0}, 0x001}},
        {{{0, 1}, {1, 1}}, {{0, 0}, 0x081}},
        {{{0, 1}, {1, 1}, {2, 1}, {3, 4}}, {{0, 0}, 0x089}},
        {{{0, 1}, {0, 1}}, {{0, 0}, 0x001}},  // the same index twice is one copy
        {{{0, 30}, {1, 30}, {2, 30}, {3, 30}, {4, 30}}, {{0, 0}, 0, 4}},
        {{{0, 43}, {1, 43}, {2, 43}, {3, 43}, {4, 42}, {5, 50}}, {{1, 0}, 0, 0, 0, 0x4, 3}},
        {{{0, 999}}, {}},
    };
    for (const auto& k : cases) {
        tb::ReceivedFold fold;
        tb::fold_received_items(c, fold, k.items);
        tb::Progress p;
        tb::apply_received_fold(fold, p);
        EXPECT_EQ(p, k.progress);
        // Repeating both calls separates two mistakes: counting an index again in the fold, and
        // adding the fold's counts to the progress a second time.
        tb::fold_received_items(c, fold, k.items);  // the same indices again: nothing more is counted
        tb::apply_received_fold(fold, p);
        EXPECT_EQ(p, k.progress);
        tb::ReceivedFold again;  // a fold of the whole stream anew (a reconnect) adds nothing either
        tb::fold_received_items(c, again, k.items);
        tb::apply_received_fold(again, p);
        EXPECT_EQ(p, k.progress);
    }

    tb::TobbinSyncState s;
    s.progress.unlocked = 0x8;
    // The state has no identity yet, so installing under "seed:1" clears the progress that was
    // already there.
    tb::install_config(s, "seed:1", c);
    EXPECT_EQ(s.progress, tb::Progress{});
    s.progress.unlocked = 0x8;
    // The same identity, as after a reconnect, keeps the progress; a different one clears it, so
    // unlocks never pass from one seed to another.
    tb::install_config(s, "seed:1", c);
    EXPECT_EQ(s.progress.unlocked, 0x8u);
    tb::install_config(s, "seed:2", c);
    EXPECT_EQ(s.progress.unlocked, 0u);
    EXPECT_EQ(s.identity, "seed:2");
}

// A fact holds when the general acknowledgement is set and the last acknowledged values equal the
// ones wanted now. The wanted values are worked out again from the progress, so new progress alone
// can withdraw a fact.
TEST(TobbinOptions, HandshakeFactsNeedTheAcknowledgedWantedState) {
    tb::TobbinSyncState s;
    s.acknowledged = true;
    // Without a config there is nothing to confirm, even though acknowledged is set.
    const auto none = tb::handshake_facts(s);
    EXPECT_FALSE(none.capabilities || none.stats || none.hatling);

    s.config = config_with(true, true, true, true, false);
    s.progress.health_level = 1;
    s.progress.nozzles = 0x2;
    s.progress.tank_level = 1;
    s.progress.addon_unlocked = {0x1, 0};
    s.stats_applied = true;
    // These are the wanted values for the progress above: health level 1 gives 5 wedges and power
    // level 0 gives 7500. The nozzles, tank level and hatling bits repeat the progress as it
    // stands.
    s.max_wedges = 5;
    s.power_basis_points = 7500;
    s.acknowledged_spraypack_enabled = true;
    s.acknowledged_nozzles = 0x2;
    s.acknowledged_tank_level = 1;
    s.acknowledged_addons = {tb::AddonConfig{0x1, true}, tb::AddonConfig{0, false}};
    auto f = tb::handshake_facts(s);
    EXPECT_TRUE(f.capabilities && f.regression && f.stats && f.spraypack && f.hatling);
    EXPECT_FALSE(f.dashling_movement);  // not in play, though its acknowledged state is the wanted one

    s.progress.health_level = 2;  // a new level not yet acknowledged
    s.progress.addon_unlocked = {0x3, 0};
    f = tb::handshake_facts(s);
    // Health level 2 now wants more than the 5 acknowledged wedges, and hatling wants 0x3 against
    // an acknowledged 0x1. Those two facts drop, while the ones whose values did not change stay.
    EXPECT_TRUE(f.capabilities && f.spraypack);
    EXPECT_FALSE(f.stats || f.hatling);

    // Losing the general acknowledgement withdraws every fact checked here, even spraypack, whose
    // own values still match.
    s.acknowledged = false;
    f = tb::handshake_facts(s);
    EXPECT_FALSE(f.capabilities || f.regression || f.spraypack);
}

}  // namespace tobbin_options_test
