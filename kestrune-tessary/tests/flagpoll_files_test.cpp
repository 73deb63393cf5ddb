// The flag poll's files: the extra tables of the configuration file and the corpse-award table,
// with the lines they leave for each kind of file.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/parse.hpp>

#include "kestrune_tessary/checks/death_award_sweep.hpp"
#include "kestrune_tessary/checks/flagpoll.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "ks_test/temp_dir.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "ks_base/log.hpp"

namespace flagpoll_files_test {

namespace fp = kestrune_tessary::flagpoll;
namespace da = kestrune_tessary::death_award_sweep;
namespace sim = platform::host::sim;

// Writes small JSON files into a temporary directory, feeds them to the flag poll's configuration
// reader and to the corpse-award sweep, and checks the resulting tables, flags and log lines.
// Configuration takes two steps: the file is read, then turned into tables. The sweep is armed
// with a path, the table read from it and the seed's check flags, and pays in a separate call. Its
// arming is process-wide, so the derived fixture resets it around each test.
class FlagPollFiles : public ::testing::Test {
protected:
    // Replaces a file of the same name, which lets one test try several contents in turn.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
    }
    ks_test::TempDir dir{"ks-flagpoll"};
    ks_base::log::Capture log;
};

TEST_F(FlagPollFiles, ConfigurationTablesAndTheirLines) {
    const auto path = (dir.path() / "tyconfig.json").string();
    // 75010 and 75119 both fall in the client's band, whose upper end is included, so they are
    // dropped and share one log line; 1040 stays.
    write("tyconfig.json", R"({"url": "ws://x:1", "location_flags": {"9001": 1040, "9002": 75010, "9003": 75119},
                               "sweep_flags": {"7": [9001, 9002]}})");
    auto config = fp::config_of(fp::read_config_file_in(dir.path()));
    EXPECT_EQ(config.location_flags, (ks_logic::flagpoll::LocationFlagTable{{9001, 1040}}));
    // Location 9002 keeps its place in the sweep although its own flag was dropped.
    EXPECT_EQ(config.sweep_flags.at(7), (std::vector<std::int64_t>{9001, 9002}));
    EXPECT_EQ(log.count("inside the client's own band 75000..75119 -- DROPPED"), 1u);
    EXPECT_TRUE(log.contains("flag-poll: " + path + " `location_flags` names event flag(s) [75010, 75119]"));
    EXPECT_TRUE(log.contains("flag-poll: merged table " + path));
    EXPECT_TRUE(log.contains("flag-poll config: 1 location flags, 1 sweep flags"));
}

TEST_F(FlagPollFiles, BrokenOrMissingConfigurationGivesEmptyTables) {
    // A missing file is no error: the summary line with zero counts is all that is logged.
    auto missing = fp::config_of(fp::read_config_file_in(dir.path()));
    EXPECT_EQ(missing, fp::FlagPollConfig{});
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"flag-poll config: 0 location flags, 0 sweep flags"}));

    log.clear();
    // The text stops before the value, so the file exists but does not parse; the result is the
    // same empty tables, plus a line naming the file.
    write("tyconfig.json", "{\"location_flags\": ");
    EXPECT_EQ(fp::config_of(fp::read_config_file_in(dir.path())), fp::FlagPollConfig{});
    EXPECT_TRUE(log.contains("flag-poll: " + (dir.path() / "tyconfig.json").string() +
                             " exists but is not valid JSON -- ignored"));

    log.clear();
    // Without a directory even the summary line is left out.
    EXPECT_EQ(fp::config_of(fp::read_config_file_in(std::nullopt)), fp::FlagPollConfig{});
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(FlagPollFiles, SlotDataSweepTables) {
    // Keys are parsed as numbers, so "+12" becomes 12. The flag table skips "-1", while the area
    // table accepts the negative key -4.
    auto slot = boost::json::parse(R"({"dungeonSweepFlags": {"+12": [1, 2], "-1": [3]}, "dungeonSweeps": {"-4": [5]}})");
    auto flags = fp::read_dungeon_sweep_flags(slot);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags.at(12), (std::vector<std::int64_t>{1, 2}));
    auto areas = fp::read_dungeon_sweeps(slot);
    EXPECT_EQ(areas.at(-4), (std::vector<std::int64_t>{5}));
    // Slot data that is not an object gives an empty table.
    EXPECT_TRUE(fp::read_dungeon_sweep_flags(boost::json::parse("[]")).empty());
}

class DeathAwardArming : public FlagPollFiles {
protected:
    void SetUp() override { da::reset_for_tests(); }
    void TearDown() override { da::reset_for_tests(); }
    sim::SimHost host;
    // Filled by each test once the host is installed.
    std::optional<sim::EventFlagMan> flags;
};

TEST_F(DeathAwardArming, MissingMalformedOrEmptyTablesArmTheSweepInert) {
    host.install();
    // Blocks go by thousands: block 3 holds death flag 3100 and block 1 holds check flag 1050.
    flags.emplace(host, std::vector<sim::FlagBlock>{{3}, {1}});
    // The death flag is up with 1050 down, the state in which an armed pair would pay, so 1050
    // staying down shows that the sweep is inert.
    flags->set(3100, true);
    const auto path = dir.path() / "death_award_pairs.json";

    da::arm(path, da::read_table(path), {1050});
    EXPECT_TRUE(log.contains("death-award sweep: no " + path.string() + " beside the DLL -- sweep inert"));
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"{", "not JSON: "},
        {R"({"pairs": []})", "(zero pairs -- an empty table is a generation bug, not a quiet no-op)"},
        {R"({"pairs": [{"death_flag": 3100}]})", "(pair 0 is not a (death_flag, check_flag) object)"},
    };
    // Every text fails at a different stage: parsing, the pair count, then the fields of a pair,
    // which is reported by its index from 0.
    for (const auto& c : cases) {
        write("death_award_pairs.json", c.text);
        log.clear();
        da::arm(path, da::read_table(path), {1050});
        EXPECT_TRUE(log.contains("death-award sweep: " + path.string() + " is malformed (")) << c.text;
        EXPECT_TRUE(log.contains(c.error)) << c.text;
        da::pay_missed_awards();
        EXPECT_FALSE(flags->get(1050));
    }
}

TEST_F(DeathAwardArming, OnePassPerArmingAndNothingBeforeTheFirst) {
    host.install();
    flags.emplace(host, std::vector<sim::FlagBlock>{{3}, {1}});
    da::pay_missed_awards();  // never armed: nothing, and the first arming still gets its pass

    write("death_award_pairs.json", R"({"pairs": [{"death_flag": 3100, "check_flag": 1050},
                                                  {"death_flag": 3101, "check_flag": 1051}]})");
    // Both check flags are listed as the seed's, so both pairs are armed.
    da::arm(dir.path() / "death_award_pairs.json", da::read_table(dir.path() / "death_award_pairs.json"), {1050, 1051});
    // Set after arming and still paid, because the death flags are read when the pass runs.
    flags->set(3100, true);
    da::pay_missed_awards();
    EXPECT_TRUE(flags->get(1050));
    flags->set(3101, true);  // dies after the pass: left to the next arming
    da::pay_missed_awards();
    EXPECT_FALSE(flags->get(1051));
    EXPECT_EQ(log.count("missed corpse-award(s) paid this connect"), 1u);

    // Arming again grants another pass. 1050 is already set, so just 3101 is paid: the line again
    // says 1 award, and its count reaches 2.
    da::arm(dir.path() / "death_award_pairs.json", da::read_table(dir.path() / "death_award_pairs.json"), {1050, 1051});
    da::pay_missed_awards();
    EXPECT_TRUE(flags->get(1051));
    EXPECT_EQ(log.count("death-award sweep: 1 missed corpse-award(s) paid this connect"), 2u);
}

}  // namespace flagpoll_files_test
