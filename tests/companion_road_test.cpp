// A companion-ability seed end to end: the whole client in the simulated host against the test
// server fixture, with and without the companion library's stand-in loaded by "the mod loader".

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "kestrune_tessary/integrations/save_backup.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace companion_road_test {

using received_road::Road;

// Tarn's seed locks the nine companion moves behind items 8001..8009; Herb (7001) is a game item.
constexpr std::string_view kCompanionRoom = R"({
  "seed_name": "Road Seed",
  "games": {
    "Kestrune": {"item_name_to_id": {"Herb": 7001, "Shard": 7002, "Coin": 7003, "Key": 7004, "Flask": 7005,
                                     "Progressive Jump": 8001, "Long Jump": 8002, "Wall Kick": 8003, "Dive": 8004,
                                     "Ground Pound": 8005, "Enemy Grab": 8006, "Boss Swing": 8007,
                                     "Backflip": 8008, "Side Flip": 8009},
                 "location_name_to_id": {"Chest": 9001}},
    "Lanternfall": {"item_name_to_id": {"Oil": 5001}, "location_name_to_id": {"Crate": 6001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield",
                   "requiresClientFeatures": ["tobbin_capabilities_v1"],
                   "options": {"tobbin_mode": 1},
                   "abilityUnlockItems": {"8001": "progressive_jump", "8002": "long_jump", "8003": "wall_kick",
                                          "8004": "dive", "8005": "ground_pound", "8006": "enemy_grab",
                                          "8007": "boss_swing", "8008": "backflip", "8009": "side_flip"},
                   "tyIdsToItemIds": {"7001": 1073745824, "7002": 1073745825, "7003": 1073745826,
                                      "7004": 1073745827, "7005": 1073751324},
                   "itemCounts": {"7003": 3}}},
    {"slot": 2, "team": 0, "name": "Wren", "game": "Lanternfall", "slot_data": {}, "locations": {}}]
})";

// Compared two ways below: as a substring of the log and as the whole text of a toast, so it has
// to be the client's full message and not just a part of it.
constexpr const char* kWaiting =
    "Tobbin progression paused: waiting for capability/stat/SPRAYPACK/addon worker acknowledgment";
constexpr const char* kNotLoaded = "Tobbin seed refused: load the TY-compatible ks_tobbin.dll through mh3";

// What the mod loader does: the library is in the process before the client looks for it.
class LoadedCompanion {
public:
    // A constructor cannot use ASSERT, so a failed dlopen is recorded with EXPECT and the
    // constructor returns early, leaving handle_ null. RTLD_LOCAL keeps the library's symbols out
    // of the global scope, which is why its functions are looked up through the handle.
    LoadedCompanion() {
        handle_ = dlopen((std::string(KS_STANDIN_DIR) + "/tobbin/ks_tobbin.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle_, nullptr) << dlerror();
        if (handle_ == nullptr) return;
        // dlopen returns the same image, static data included, when the library is still mapped
        // from before, so the reset is called on each load, ahead of the acknowledgement delay.
        reinterpret_cast<void (*)()>(dlsym(handle_, "ks_tobbin_standin_reset"))();
        // The library's worker takes a little while with each push.
        reinterpret_cast<void (*)(int)>(dlsym(handle_, "ks_tobbin_standin_set_ack_after"))(600);
    }
    ~LoadedCompanion() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // Asks twice: the call with a null buffer gives the length, the second fills a buffer one byte
    // longer, and that extra byte is cut off again. A record of "set_capabilities 1023 1\n" alone
    // is 24 characters, read into 25 bytes and trimmed back to 24.
    std::string calls() const {
        auto take = reinterpret_cast<std::size_t (*)(char*, std::size_t)>(dlsym(handle_, "ks_tobbin_standin_take_calls"));
        std::string out(take(nullptr, 0) + 1, '\0');
        take(out.data(), out.size());
        out.resize(out.size() - 1);
        return out;
    }

private:
    void* handle_ = nullptr;
};

class CompanionRoad : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so the variable is set before the test body
    // creates its Road and removed again in TearDown.
    void SetUp() override { ::setenv("RECONCILE_APPLY", "none", 1); }
    void TearDown() override { ::unsetenv("RECONCILE_APPLY"); }
    // gtest builds a new fixture object for each test, so the capture exists before SetUp and
    // before the client logs its first line.
    ks_base::log::Capture log;
};

TEST_F(CompanionRoad, PausesUntilTheLibraryAcknowledgesThenRunsOn) {
    // Declared before the Road: locals are destroyed in reverse order, so the library stays loaded
    // until the client is gone.
    LoadedCompanion companion;
    Road road(kCompanionRoom);
    road.launch();
    road.send({8001, 7001});
    ASSERT_TRUE(road.frames_until([&] { return log.contains(kWaiting); }));
    // Paused: nothing granted, nothing bound, one report however many frames it lasts.
    road.frames(10);
    EXPECT_EQ(road.held(7001), 0u);
    EXPECT_EQ(log.count(kWaiting), 1u);
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(30);
    EXPECT_EQ(road.held(7001), 1u);
    EXPECT_TRUE(road.core().tobbin.acknowledged);
    EXPECT_EQ(road.core().tobbin.progress.unlocked, 0x001u);
    // 1023 is 0x3ff, the managed mask in the log line below, and the final 1 is the unlocked mask
    // after item 8001.
    EXPECT_NE(companion.calls().find("set_capabilities 1023 1\n"), std::string::npos);
    EXPECT_TRUE(log.contains("Tobbin unlock Progressive Jump applied through Tobbin worker"));
    // 8001 is absent from tyIdsToItemIds, so an ability item handled as a game item would be
    // reported as unmapped.
    EXPECT_FALSE(log.contains("(ty id 8001) has no KS mapping"));
    EXPECT_TRUE(log.contains("feature-handshake: honoured [\"tobbin_capabilities_v1\"]"));
    // The identity joins the room's seed name and Tarn's slot number.
    EXPECT_TRUE(log.contains("Tobbin capability worker acknowledged: identity=Some(\"Road Seed:1\"), "
                             "managed=0x000003ff, unlocked=0x00000001"));
    const auto toasts = road.core().toasts.toasts;
    EXPECT_EQ(std::count_if(toasts.begin(), toasts.end(), [](const auto& t) { return t.text == kWaiting; }), 1);

    // A later unlock is pushed; the game item that came with it waits for the acknowledgement.
    road.send({8004, 7002});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    // Unlocks add up: 0x001 from Progressive Jump stays, and Dive adds 0x008, giving 0x009.
    EXPECT_EQ(road.core().tobbin.progress.unlocked, 0x009u);
    EXPECT_EQ(road.held(7002), 1u);
}

TEST_F(CompanionRoad, WithoutTheLibraryTheRefusalShowsAndNothingIsGranted) {
    Road road(kCompanionRoom);
    road.launch();
    road.send({8001, 7001});
    ASSERT_TRUE(road.frames_until([&] { return log.contains(kNotLoaded); }));
    // At 60 frames a second this is about two seconds, well inside the ten-second report interval,
    // so the count below stays at one.
    road.frames(120);
    EXPECT_EQ(road.held(7001), 0u);
    // The cursor has not moved past the refused items, so they still count as ungranted.
    EXPECT_EQ(road.core().receive.granted_through, 0);
    EXPECT_EQ(log.count(kNotLoaded), 1u);  // reported once per 10 s
    EXPECT_FALSE(road.core().seed.slot_data_applied);
}

TEST_F(CompanionRoad, AFailedSaveBackupIsToastedOnceAtTheFirstWorldEntry) {
    namespace sb = kestrune_tessary::save_backup;
    constexpr const char* kToast = "TY: save backup FAILED this session -- no recovery copy exists. Read the log.";
    sb::RunInputs inputs;
    inputs.mod_directory = std::filesystem::temp_directory_path();
    inputs.loader_kind = 1;  // no APPDATA: no save folder
    // Run directly, before the client starts, so the failed outcome is already recorded when the
    // character first enters the world.
    sb::run(inputs);
    Road road;
    road.launch();
    // Reads the live toast list on each call, so the same check serves both before and after the
    // list is cleared.
    const auto toasted = [&] {
        const auto& toasts = road.core().toasts.toasts;
        return std::count_if(toasts.begin(), toasts.end(), [&](const auto& t) { return t.text == kToast; });
    };
    ASSERT_TRUE(road.frames_until([&] { return toasted() == 1; }));
    // Once per process: the next world entry shows it no more.
    road.core().toasts.toasts.clear();
    road.world().leave_world();
    // Gives the client frames in which to notice the exit; otherwise in_world could still be true
    // from the first visit and the wait below would pass at once.
    road.frames(30);
    road.world().load_character();
    ASSERT_TRUE(road.frames_until([&] { return road.core().world.in_world; }));
    road.frames(60);
    EXPECT_EQ(toasted(), 0);
    EXPECT_EQ(log.count("save backup: %APPDATA% is not set"), 1u);
    // The recorded outcome outlives this test, so it is put back to NotRun for the tests that
    // follow in the same process.
    sb::record_outcome(sb::NotRun{});
}

}  // namespace companion_road_test
