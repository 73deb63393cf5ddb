// Static-table search, the dump's (key, value) list and the handshake facts of an applied seed.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "kestrune_tessary/shops/merchant_bells.hpp"
#include "kestrune_tessary/core/seed_config.hpp"
#include "kestrune_tessary/core/static_tables.hpp"
#include "kestrune_tessary/core/feature_handshake.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "kestrune_tessary/progression/ability_lock.hpp"
#include "ks_base/log.hpp"

namespace slot_data_apply_tables_test {

namespace fs = std::filesystem;
namespace kc = kestrune_tessary::core;
namespace fh = kestrune_tessary::feature_handshake;

// Exercises three parts of applying a seed without opening a connection: finding static tables in
// two folders, turning slot data into sorted key and value lines, and reconciling declared
// features with those that are armed. The fixture gives each test its own pair of empty folders
// under the system's temporary directory and removes them afterwards. A table search has two
// steps, a read that probes the folders and a find that logs the outcome, so the tests open the
// log capture between the two. The handshake tests fill a seed configuration by hand, collect the
// arm inputs and compare the result with the declared names.
class Folders : public ::testing::Test {
protected:
    Folders() {
        static std::atomic<int> serial{0};
        // The process id separates test programs running at once and the serial separates fixtures
        // within one process: the first fixture of process 4242 gets ks-static-4242-0.
        root = fs::temp_directory_path() /
               ("ks-static-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)));
        lib = root / "lib";
        mod = root / "mod";
        fs::create_directories(lib);
        fs::create_directories(mod);
    }
    ~Folders() override {
        // The error-code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // next probe.
    static void touch(const fs::path& p) { std::ofstream(p) << "{}"; }

    fs::path root, lib, mod;
};

TEST_F(Folders, TheTableBesideTheLibraryWinsAndIsNamed) {
    touch(lib / "check_lots_table.json");
    touch(mod / "check_lots_table.json");
    const auto tables = kc::read_static_tables_in(lib, mod);
    // The capture opens after the read, so the line compared below can only come from the search.
    ks_base::log::Capture log;
    const auto& found = kc::find_static_table(tables, "check_lots_table.json");
    EXPECT_EQ(found, (kc::StaticTableLocation{lib / "check_lots_table.json", kc::StaticTablePlace::BesideLibrary}));
    EXPECT_EQ(log.messages(ks_base::log::Level::Info),
              (std::vector<std::string>{"static table: check_lots_table.json <- " +
                                        (lib / "check_lots_table.json").string() + " (beside TY client DLL)"}));
}

TEST_F(Folders, TheModDirectoryIsTheLegacyFallback) {
    touch(mod / "shoplineup_flags.json");
    const auto tables = kc::read_static_tables_in(lib, mod);
    ks_base::log::Capture log;
    const auto& found = kc::find_static_table(tables, "shoplineup_flags.json");
    EXPECT_EQ(found.place, kc::StaticTablePlace::ModDirectory);
    EXPECT_EQ(found.path, mod / "shoplineup_flags.json");
    // The fallback is logged as a warning, whereas a table beside the library is logged as
    // information.
    EXPECT_EQ(log.messages(ks_base::log::Level::Warn),
              (std::vector<std::string>{"static table: shoplineup_flags.json <- " +
                                        (mod / "shoplineup_flags.json").string() +
                                        " (legacy mh3/mod-directory fallback; not found beside TY client DLL)"}));
}

TEST_F(Folders, AnAbsentTableNamesTheFirstPathTried) {
    struct Case {
        std::optional<fs::path> lib, mod;
        // The first path tried: in the library folder if that is set, else in the mod folder, else
        // the bare file name.
        fs::path expected;
    };
    const Case cases[] = {
        {lib, mod, lib / "death_award_pairs.json"},
        {lib, lib, lib / "death_award_pairs.json"},  // the same folder is not probed twice
        {std::nullopt, mod, mod / "death_award_pairs.json"},
        {std::nullopt, std::nullopt, fs::path("death_award_pairs.json")},
    };
    for (const auto& c : cases) {
        const auto tables = kc::read_static_tables_in(c.lib, c.mod);
        ks_base::log::Capture log;
        const auto& found = kc::find_static_table(tables, "death_award_pairs.json");
        EXPECT_EQ(found, (kc::StaticTableLocation{c.expected, kc::StaticTablePlace::Absent}));
        // Messages of every level are compared, so an absent table must log exactly this one line.
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{"static table: death_award_pairs.json absent; looked first at " +
                                            c.expected.string()}));
    }
}

TEST_F(Folders, AFileOnlyInTheSharedFolderIsFoundBesideTheLibrary) {
    touch(lib / "t.json");
    // The same file in the same folder is labelled by the argument that led to it: the library
    // folder is tried first, and without one the file counts as the mod directory's.
    EXPECT_EQ(kc::locate_static_table("t.json", lib, lib).place, kc::StaticTablePlace::BesideLibrary);
    EXPECT_EQ(kc::locate_static_table("t.json", std::nullopt, lib).place, kc::StaticTablePlace::ModDirectory);
}

TEST(SlotDataDumpLines, KeysSortedByBytesWithValuesCut) {
    std::string big = "[";
    for (int i = 0; i < 65; ++i) big += (i ? ",1000" : "1000");
    // The array's text is 326 characters long: two brackets, 65 numbers of four digits and 64
    // commas.
    big += "]";
    auto slot = boost::json::parse(R"({"b": 1, "a": "x", "ab": )" + big + R"(, "B": null})");
    // Byte order puts B before a, because capitals have lower codes, and a before ab, because a
    // prefix sorts first.
    const auto keys = ks_logic::slot_data::dump_keys(slot.as_object());
    auto lines = kc::collect_dump_lines(slot, keys);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"B", "null"}));
    EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{"a", "\"x\""}));
    EXPECT_EQ(lines[2].first, "ab");
    // The count in the suffix is of array entries, not characters; where the text is cut is left
    // open.
    EXPECT_TRUE(lines[2].second.ends_with(" ...(truncated, 65 entries)")) << lines[2].second;
    EXPECT_EQ(lines[3], (std::pair<std::string, std::string>{"b", "1"}));
    // A share of the keys gives their entries; a key the slot data lacks gives none.
    const std::vector<std::string> share{"b", "zz", "B"};
    // The result follows the order of the keys passed in, so b stays ahead of B here; the sorting
    // is done by dump_keys.
    EXPECT_EQ(kc::collect_dump_lines(slot, share),
              (std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"B", "null"}}));
    // Slot data that is not an object yields no lines, even though keys are given.
    EXPECT_TRUE(kc::collect_dump_lines(boost::json::parse("[1]"), keys).empty());
}

TEST(SlotDataOwnItemNames, NoGameDataGivesNoNames) {
    const ks_logic::slot_data::ItemMap item_map{{7001, 1}, {7002, 2}};
    auto next = item_map.begin();
    std::vector<std::string> names;
    kc::own_item_names(item_map, next, 1, nullptr, names);
    EXPECT_TRUE(names.empty());
    // The cursor jumps past both entries to the end, so a caller that loops until the end stops
    // after one call.
    EXPECT_EQ(next, item_map.end());
}

// The handshake of a healthy seed: every fact that a switch of the seed sets arms its feature, and
// message insertion is armed while nothing has switched it off.
TEST(SlotDataHandshake, SwitchesOfTheSeedArmTheirFeatures) {
    kc::SeedConfig config;
    config.switches.trap_link = true;
    config.switches.region_sync = true;
    config.switches.goal_unlock_by_regions = true;
    config.switches.global_blessing_level = 3;
    config.switches.no_equip_load = ks_logic::options::NoEquipLoadMode::medium();
    config.switches.amnesty = {3, 1};
    config.auto_equip = true;
    // The bells, the ability lock and the stone upgrade hold their armed state in their own
    // modules rather than in the configuration, so they are switched on here and undone below.
    kestrune_tessary::merchant_bells::enable(true);
    config.rune_reward_scaling = true;
    // The seed names an unlock item: the ability lock is configured.
    kestrune_tessary::ability_lock::configure(kestrune_tessary::ability_lock::UnlockItems{{7002, 1}});
    config.reveal_sweep_boss_names = true;
    config.armor_bundles = {{7001, {1, 2}}};
    kestrune_tessary::stone_upgrade::set_armed(true);

    // The last three names have no setting of their own above, yet they must come out armed as
    // well.
    const std::vector<std::string> declared{
        "trap_link", "region_sync", "region_completion_goal_gate", "dlc_blessing_catchup", "no_equip_load_roll",
        "death_link_amnesty", "auto_equip", "merchant_bells_on_talk", "rune_reward_scaling", "ability_unlock",
        "reveal_sweep_boss_names", "armor_bundles", "stone_auto_upgrade", "shop_preview_fmg_insert", "spawn_traps",
        "blackout"};
    ks_base::log::Capture log;
    auto outcome = fh::reconcile(declared, fh::collect_arm_inputs(config));
    // The outcome is already computed, so the module state can be undone here; left on, it would
    // leak into later tests in the same process.
    kestrune_tessary::stone_upgrade::set_armed(false);
    kestrune_tessary::ability_lock::reset();
    kestrune_tessary::merchant_bells::enable(false);

    EXPECT_TRUE(outcome.dark.empty());
    // Comparing whole lists also checks that the declared order is kept.
    EXPECT_EQ(outcome.honoured, declared);
    EXPECT_TRUE(outcome.undeclared.empty());
    EXPECT_TRUE(log.contains("feature-handshake: 16 declared, 16 armed as declared, 0 declared-but-dark, 0 armed "
                             "without being declared"));
}

TEST(SlotDataHandshake, FeaturesOutsideThisBuildAndOffSwitchesStayDark) {
    kc::SeedConfig config;
    // The light mode is set on purpose: the medium mode arms no_equip_load_roll in the test above,
    // but light must leave it dark.
    config.switches.no_equip_load = ks_logic::options::NoEquipLoadMode::light();
    const std::vector<std::string> declared{"no_equip_load_roll", "bingo_v1",           "scaling_ceiling",
                                            "grace_attunement",   "required_bosses_v1", "trap_link"};
    ks_base::log::Capture log;
    auto outcome = fh::reconcile(declared, fh::collect_arm_inputs(config));
    EXPECT_EQ(outcome.dark, declared);
    EXPECT_TRUE(outcome.honoured.empty());
    // All dark features share one line, joined in declared order, and that line is logged once.
    EXPECT_EQ(log.count("feature-handshake: DECLARED but NOT ARMED: no_equip_load_roll, bingo_v1, scaling_ceiling, "
                        "grace_attunement, required_bosses_v1, trap_link."),
              1u);
}

TEST(SlotDataHandshake, GraceAttunementArmsWithItsGroups) {
    kc::SeedConfig config;
    // One group is enough: the same name stays dark in the test above, where no groups are
    // configured.
    config.region_locks.grace_attunement.emplace("Mire", ks_logic::region::GraceAttunement{1, {71001}, {71010}});
    const std::vector<std::string> declared{"grace_attunement"};
    const auto outcome = fh::reconcile(declared, fh::collect_arm_inputs(config));
    EXPECT_EQ(outcome.honoured, declared);
}

}  // namespace slot_data_apply_tables_test
