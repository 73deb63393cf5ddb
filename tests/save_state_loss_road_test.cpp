// A save-state file that is lost or damaged, in the modes in which the older grant path delivers
// the received items, end to end: the whole client in the simulated host against the test server
// fixture over loopback. The older path's cursor lives in that file; where the character stands
// is also kept by the save's marker (in the game's own flags) or by the reconciler's record of the
// character in reconcile.json.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace save_state_loss_road_test {

using received_road::Road;
namespace fs = std::filesystem;

// The game's flag blocks with and without the band (75) that holds the client's save marker.
const std::vector<platform::host::sim::FlagBlock> kWithBand = {{0}, {75}, {76}, {1000}, {10019}};
const std::vector<platform::host::sim::FlagBlock> kWithoutBand = {{0}, {76}, {1000}, {10019}};

::testing::AssertionResult all_held_once(Road& road) {
    for (const std::int64_t item : {7001, 7002, 7003, 7004}) {
        if (road.held(item) != road.copies(item)) {
            return ::testing::AssertionFailure() << "item " << item << " held " << road.held(item) << " times, sent for "
                                                 << road.copies(item);
        }
    }
    return ::testing::AssertionSuccess();
}

struct Mode {
    const char* apply;
    const char* dry_run;
};

void set_mode(Mode mode) {
    mode.apply ? ::setenv("RECONCILE_APPLY", mode.apply, 1) : ::unsetenv("RECONCILE_APPLY");
    mode.dry_run ? ::setenv("RECONCILE_DRYRUN", mode.dry_run, 1) : ::unsetenv("RECONCILE_DRYRUN");
}

class SaveStateLossRoad : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("RECONCILE_GRANT_INTERVAL_MS", "0", 1); }
    void TearDown() override {
        ::unsetenv("RECONCILE_APPLY");
        ::unsetenv("RECONCILE_DRYRUN");
        ::unsetenv("RECONCILE_GRANT_INTERVAL_MS");
    }
    bool settle(Road& road) {
        const bool through = road.frames_until([&] { return road.delivered() && all_held_once(road); });
        road.frames(120);
        return through;
    }
    ks_base::log::Capture log;
};

// The character played on in one mode; its save-state file is then damaged (or gone) while the
// game was closed, and the next session runs in a mode of the older grant path. The cursor
// resumes where the save's marker says, else where the reconciler's record of the character
// says: nothing received before is handed out again, and what comes next arrives once.
TEST_F(SaveStateLossRoad, TheOlderPathResumesFromTheMarkerOrTheRecordWhenTheSaveStateFileIsDamaged) {
    constexpr Mode kDefault{nullptr, nullptr};
    constexpr Mode kNone{"none", nullptr};
    constexpr Mode kDryRun{nullptr, "1"};
    struct Case {
        const char* name;
        Mode first;
        Mode next;
        bool band;
        bool corrupt;  // else the file is gone
    };
    const Case cases[] = {
        {"none, the record stands in", kNone, kNone, false, true},
        {"dry run after none, the record stands in", kNone, kDryRun, false, true},
        {"none after the default, the marker stands in", kDefault, kNone, true, true},
        {"dry run after the default, the marker stands in", kDefault, kDryRun, true, true},
        {"none, the record stands in, the file gone", kNone, kNone, false, false},
        {"dry run after the default, the marker stands in, the file gone", kDefault, kDryRun, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        road.flag_blocks = c.band ? kWithBand : kWithoutBand;
        set_mode(c.first);
        road.send({7001, 7002, 7003});
        road.launch();
        ASSERT_TRUE(settle(road)) << "the first session never delivered";
        road.shut_down();

        if (c.corrupt) {
            std::ofstream(road.save_file(), std::ios::binary | std::ios::trunc) << "{\"received_cursors\": {\"2\": ";
        } else {
            fs::remove(road.save_file());
        }
        set_mode(c.next);
        road.launch();
        ASSERT_TRUE(road.frames_until([&] { return road.core().receive.bound_character.has_value(); }));
        road.frames(300);
        EXPECT_TRUE(all_held_once(road)) << "items received before were handed out again";
        EXPECT_TRUE(log.contains("received_through=3 (no cursor in the file: resumed where the save's marker or the "
                                 "reconciler's record stands)"));

        road.send({7004});
        EXPECT_TRUE(settle(road)) << "the next item never arrived once";
        EXPECT_EQ(road.saved_cursor(), 4);
        road.shut_down();
        log.clear();
    }
}

}  // namespace save_state_loss_road_test
