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

// Lines of the client window (the connection log) that hold `text`.
std::size_t said(Road& road, std::string_view text) {
    std::size_t n = 0;
    for (const auto& entry : road.core().driver.log) {
        n += tessary_rs::client::to_string(entry.text).find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The copies of `name` kept aside in `folder`.
std::size_t corrupt_copies(const fs::path& folder, const std::string& name) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        n += entry.path().filename().string().starts_with(name + ".corrupt-") ? 1 : 0;
    }
    return n;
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
    constexpr const char* kCut = "{\"received_cursors\": {\"2\": ";
    constexpr const char* kEmpty = "";
    constexpr const char* kGone = nullptr;
    struct Case {
        const char* name;
        Mode first;
        Mode next;
        bool band;
        const char* text;  // what the save-state file holds next (nullptr: it is gone)
        bool store_empty = false;  // reconcile.json is left empty too
    };
    const Case cases[] = {
        {"none, the record stands in", kNone, kNone, false, kCut},
        {"dry run after none, the record stands in", kNone, kDryRun, false, kCut},
        {"none after the default, the marker stands in", kDefault, kNone, true, kCut},
        {"dry run after the default, the marker stands in", kDefault, kDryRun, true, kCut},
        {"none, the record stands in, the file gone", kNone, kNone, false, kGone},
        {"dry run after the default, the marker stands in, the file gone", kDefault, kDryRun, true, kGone},
        {"none, the record stands in, the file empty", kNone, kNone, false, kEmpty},
        {"none, the record stands in, the file not an object", kNone, kNone, false, "[3]"},
        {"none after the default, the marker stands in, both files empty", kDefault, kNone, true, kEmpty, true},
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

        if (c.text != nullptr) {
            std::ofstream(road.save_file(), std::ios::binary | std::ios::trunc) << c.text;
        } else {
            fs::remove(road.save_file());
        }
        if (c.store_empty) std::ofstream(road.dir / "reconcile.json", std::ios::binary | std::ios::trunc);
        set_mode(c.next);
        road.launch();
        ASSERT_TRUE(road.frames_until([&] { return road.core().receive.bound_character.has_value(); }));
        road.frames(300);
        EXPECT_TRUE(all_held_once(road)) << "items received before were handed out again";
        EXPECT_TRUE(log.contains("received_through=3 (no cursor in the file: resumed where the save's marker or the "
                                 "reconciler's record stands)"));
        if (c.text != nullptr) {
            // The damaged file is kept aside, never read as a first run, and the player is told.
            EXPECT_TRUE(log.contains("save persistence: damaged save file " + road.save_file().string() + " kept as "));
            EXPECT_EQ(said(road, "Damaged save file ty_save_Road_Seed_Tarn.json kept as "), 1u);
            EXPECT_EQ(corrupt_copies(road.dir, "ty_save_Road_Seed_Tarn.json"), 1u);
        }
        if (c.store_empty) {
            EXPECT_TRUE(log.contains("store " + (road.dir / "reconcile.json").string() + " is unreadable (empty) -- kept as "));
            EXPECT_EQ(said(road, "reconcile.json was damaged (empty) and is kept beside it"), 1u);
            EXPECT_EQ(corrupt_copies(road.dir, "reconcile.json"), 1u);
        }

        road.send({7004});
        EXPECT_TRUE(settle(road)) << "the next item never arrived once";
        EXPECT_EQ(road.saved_cursor(), 4);
        road.shut_down();
        log.clear();
    }
}

// Both files left empty (as a power loss can leave them) in a game whose band keeps no marker,
// in a mode of the older grant path: nothing says how far the character has received. Received
// items stay off instead of all being handed out again, the player is told which files to remove,
// and they stay where they are (the next launch holds back as well); once the player removes
// them, the count starts again and items flow.
TEST_F(SaveStateLossRoad, WithBothFilesDamagedAndNothingToResumeFromItemsWaitUntilThePlayerRemovesThem) {
    Road road;
    road.flag_blocks = kWithoutBand;
    set_mode({"none", nullptr});
    road.send({7001, 7002, 7003});
    road.launch();
    ASSERT_TRUE(settle(road)) << "the first session never delivered";
    road.shut_down();

    const fs::path store = road.dir / "reconcile.json";
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        std::ofstream(road.save_file(), std::ios::binary | std::ios::trunc);
        std::ofstream(store, std::ios::binary | std::ios::trunc);
        road.launch();
        const std::string off = fmt::format("Received items are OFF: {} and {} are damaged", store.string(),
                                            road.save_file().string());
        ASSERT_TRUE(road.frames_until([&] { return said(road, off) > 0; })) << "never told";
        EXPECT_TRUE(log.contains("remove both files to start the count again"));
        road.frames(300);
        EXPECT_TRUE(all_held_once(road)) << "items received before were handed out again";
        EXPECT_FALSE(road.core().receive.bound_character.has_value());
        EXPECT_EQ(said(road, off), 1u);
        road.shut_down();
        EXPECT_EQ(fs::file_size(road.save_file()), 0u) << "left where it is for the player";
        EXPECT_EQ(fs::file_size(store), 0u);
        EXPECT_EQ(corrupt_copies(road.dir, "ty_save_Road_Seed_Tarn.json") + corrupt_copies(road.dir, "reconcile.json"), 0u);
        log.clear();
    }

    // The player does what the line says: the count starts again, and every received item with it.
    fs::remove(road.save_file());
    fs::remove(store);
    road.send({7004});
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return road.delivered() && road.held(7004) == 1; }));
    EXPECT_EQ(road.held(7001), 2u) << "the count started again";
    EXPECT_EQ(road.saved_cursor(), 4);
}

// Only the save-state file is left empty and reconcile.json keeps no record of the character (a
// game whose band keeps no marker, in a dry run, which keeps no record): the same holds for that
// one file.
TEST_F(SaveStateLossRoad, AnEmptySaveStateFileWithNothingElseToSayKeepsItemsOff) {
    Road road;
    road.flag_blocks = kWithoutBand;
    set_mode({nullptr, "1"});
    road.send({7001, 7002});
    road.launch();
    ASSERT_TRUE(settle(road)) << "the first session never delivered";
    road.shut_down();

    std::ofstream(road.save_file(), std::ios::binary | std::ios::trunc);
    road.launch();
    const std::string off =
        fmt::format("Received items are OFF: {} is damaged and neither the save's marker nor reconcile.json says",
                    road.save_file().string());
    ASSERT_TRUE(road.frames_until([&] { return said(road, off) > 0; })) << "never told";
    road.frames(300);
    EXPECT_TRUE(all_held_once(road)) << "items received before were handed out again";
    road.shut_down();
    EXPECT_EQ(fs::file_size(road.save_file()), 0u);

    fs::remove(road.save_file());
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return road.core().receive.bound_character.has_value() && road.held(7002) == 2; }))
        << "items never flowed again";
}

}  // namespace save_state_loss_road_test
