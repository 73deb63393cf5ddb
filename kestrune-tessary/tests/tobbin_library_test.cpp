// The companion-ability library against its stand-in builds: binding and its refusals with the
// module reference given back, the reset to vanilla, adoption, and the push / read-back /
// acknowledge cycle with its texts, reports and log lines.

#include "kestrune_tessary/integrations/tobbin.hpp"

#include "ks_logic/overlay/toast.hpp"
#include "ks_base/log.hpp"
#include "standin_loader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace tobbin_library_test {

namespace tb = kestrune_tessary::tobbin;
namespace lg = ks_logic::tobbin;
using standin_loader::LoadedStandin;
using ks_base::log::Level;

// The answer of a frame that has just pushed something: the library's state can only be confirmed
// by a later read-back.
constexpr const char* kWaiting =
    "Tobbin progression paused: waiting for capability/stat/SPRAYPACK/addon worker acknowledgment";
// The answer of a frame that had nothing to push but whose worker has not acknowledged yet.
constexpr const char* kNotReady = "Tobbin progression paused: capability/stat/SPRAYPACK worker is not ready and enabled";

class Tobbin {
public:
    explicit Tobbin(const std::string& variant = "tobbin") : lib(variant, "ks_tobbin.dll") {
        // Clears what an earlier test left in the library. The lookup is checked because a variant
        // may lack this export, while the helpers below call their control directly and so need a
        // variant that has it.
        if (auto reset = lib.control<void (*)()>("ks_tobbin_standin_reset")) reset();
    }
    // Returns the recorded calls and empties the record, so each comparison covers only what
    // happened since the previous one.
    std::string calls() { return lib.take_calls("ks_tobbin_standin_take_calls"); }
    void features(std::uint32_t bits) { lib.control<void (*)(std::uint32_t)>("ks_tobbin_standin_set_features")(bits); }
    // One bit per kind of push: 0x1 capabilities, 0x2 stats, 0x4 SPRAYPACK and 0x8 the Hatling
    // add-on.
    void reject(std::uint32_t bits) { lib.control<void (*)(std::uint32_t)>("ks_tobbin_standin_set_rejections")(bits); }
    void garbage(std::uint32_t bits) { lib.control<void (*)(std::uint32_t)>("ks_tobbin_standin_set_garbage")(bits); }
    // Sets how many state reads pass before the worker counts as ready. With -1 it never does.
    void ack_after(int reads) { lib.control<void (*)(int)>("ks_tobbin_standin_set_ack_after")(reads); }
    void tank_capacity(std::uint32_t c) { lib.control<void (*)(std::uint32_t)>("ks_tobbin_standin_set_tank_capacity")(c); }
    // Index 0 is the Hatling. This sets the state the library reports, without a push from the
    // client.
    void addon(int which, std::uint8_t enabled, std::uint32_t unlocked) {
        lib.control<void (*)(int, std::uint8_t, std::uint32_t)>("ks_tobbin_standin_set_addon")(which, enabled, unlocked);
    }
    LoadedStandin lib;
};

// A seed with every feature: capabilities 1..9, health 30, power 31, SPRAYPACK 40..43, Hatling
// 50/51; the Dashling only when asked.
lg::TobbinConfig full_config(bool dashling = false, bool regression = true) {
    std::string options = R"("tobbin_mode":1,"tobbin_stat_upgrades":1,"tobbin_spraypack":1,"tobbin_hatling":1)";
    std::string features =
        R"("tobbin_capabilities_v1","tobbin_stats_v1","tobbin_spraypack_v1","tobbin_hatling_v1")";
    std::string items = R"("1":"progressive_jump","2":"long_jump","3":"wall_kick","4":"dive","5":"ground_pound",)"
                        R"("6":"enemy_grab","7":"boss_swing","8":"backflip","9":"side_flip","30":"progressive_health",)"
                        R"("31":"progressive_power","40":"spraypack_hover","41":"spraypack_rocket",)"
                        R"("42":"spraypack_turbo","43":"progressive_spraypack_tank","50":"cap_throw","51":"cap_bounce")";
    if (dashling) {
        options += R"(,"tobbin_dashling_movement":1)";
        features += R"(,"tobbin_dashling_movement_v1")";
        items += R"(,"60":"spin_dash","61":"drop_dash","62":"air_dash")";
    }
    // Asking for the regression feature adds a demand on the library that adoption checks before
    // the stat feature.
    if (regression) features += R"(,"tobbin_regression_v1")";
    auto slot = boost::json::parse(fmt::format(R"({{"options":{{{}}},"requiresClientFeatures":[{}],"abilityUnlockItems":{{{}}}}})",
                                               options, features, items));
    auto validated = lg::validate_addon_options(slot);
    // There are two levels to unwrap: the outer one is empty when validation fails, the inner one
    // when the seed has no such configuration. The return below needs both filled.
    EXPECT_TRUE(validated.has_value() && validated->has_value());
    return **validated;
}

TEST(TobbinLibrary, BindingRefusalsGiveTheReferenceBack) {
    EXPECT_EQ(tb::load_abi().error(), "Tobbin seed refused: load the TY-compatible ks_tobbin.dll through mh3");
    struct Case {
        const char* variant;
        const char* refusal;
    } cases[] = {
        {"tobbin-no-state", "Tobbin seed refused: update ks_tobbin.dll to the capability ABI v1 build"},
        {"tobbin-abi2", "Tobbin seed refused: ks_tobbin.dll capability ABI differs from this TY client"},
    };
    for (const auto& c : cases) {
        LoadedStandin lib(c.variant, "ks_tobbin.dll");
        auto abi = tb::load_abi();
        ASSERT_FALSE(abi) << c.variant;
        EXPECT_EQ(abi.error(), c.refusal);
        // Gives up the test's own reference. The module can then stay loaded only if the refused
        // load_abi kept one.
        lib.unload();
        EXPECT_FALSE(lib.still_loaded()) << c.variant << ": the refusal kept a reference";
    }
    {
        LoadedStandin lib("tobbin-no-set-stats", "ks_tobbin.dll");
        auto abi = tb::load_abi();
        ASSERT_TRUE(abi);
        // A missing stat export does not refuse the binding. It only switches off the stat pair,
        // and the SPRAYPACK pair stays usable.
        EXPECT_EQ(abi->set_stats, nullptr);
        EXPECT_FALSE(abi->pairs().stats);
        EXPECT_TRUE(abi->pairs().spraypack);
        // A successful binding owns a module reference, which has to go before the check that the
        // library is unloaded.
        abi->module.release();
        lib.unload();
        EXPECT_FALSE(lib.still_loaded());
    }
}

TEST(TobbinLibrary, ResetToVanilla) {
    // This build has the capability exports without the optional ones, so the reset below makes a
    // single call.
    Tobbin lib("tobbin-core");
    lg::TobbinSyncState state;
    state.identity = "Seed:1";
    state.progress.unlocked = 0x8;
    tb::reset_to_vanilla(state);
    EXPECT_EQ(lib.calls(), "");  // no configuration: no library call at all
    EXPECT_FALSE(state.identity);

    state.config = full_config();
    state.identity = "Seed:1";
    state.acknowledged = true;
    tb::reset_to_vanilla(state);
    EXPECT_EQ(lib.calls(), "set_capabilities 0 0\n");
    EXPECT_FALSE(state.config);
    EXPECT_FALSE(state.acknowledged);
    EXPECT_EQ(state.progress, lg::Progress{});
}

TEST(TobbinLibrary, ResetWithEveryExport) {
    Tobbin lib;
    lg::TobbinSyncState state;
    state.config = full_config();
    tb::reset_to_vanilla(state);
    // Vanilla is not all zeros: the stats go back to 8 wedges and 10000 basis points, which is
    // full power. The Dashling is switched off too, although this configuration never had it.
    EXPECT_EQ(lib.calls(), "set_capabilities 0 0\nset_stats 8 10000\nset_spraypack 0 0 0\nset_hatling 0 0\nset_dashling 0 0\n");
}

TEST(TobbinLibrary, FirstFramePushesThenAcknowledges) {
    Tobbin lib;
    lg::TobbinSyncState state;
    ASSERT_EQ(tb::adopt_config(state, "Seed:1", full_config()), std::nullopt);
    // Each pair is a stream index and an item id. Item 1 unlocks bit 0, one health item gives 5
    // wedges, the two tanks give level 2, and items 40 and 50 set the first nozzle and the first
    // Hatling bit. With no power item the power stays at 7500.
    tb::fold_received_items(state, {{0, 1}, {1, 30}, {2, 43}, {3, 43}, {4, 40}, {5, 50}});
    // Empties the record of anything adoption called, so that the next comparison sees the pushes
    // of the sync alone.
    lib.calls();

    ks_base::log::Capture capture;
    EXPECT_EQ(tb::sync_capabilities(state), kWaiting);
    EXPECT_FALSE(state.acknowledged);
    EXPECT_EQ(lib.calls(), "set_capabilities 1023 1\nset_stats 5 7500\nset_spraypack 1 1 2\nset_hatling 1 1\n");

    // The second frame reads the state back, finds that it equals what was wanted and acknowledges
    // it.
    EXPECT_EQ(tb::sync_capabilities(state), std::nullopt);
    EXPECT_TRUE(state.acknowledged);
    EXPECT_EQ(lib.calls(), "");  // no push in the frame that acknowledges
    EXPECT_TRUE(state.stats_applied);
    EXPECT_EQ(state.max_wedges, 5u);
    EXPECT_EQ(state.acknowledged_spraypack_enabled, true);
    // AddonConfig takes the unlocked bits first and the enabled flag second, the reverse of the
    // order in the log text.
    EXPECT_EQ(state.acknowledged_addons[0], (lg::AddonConfig{1, true}));
    EXPECT_EQ(state.acknowledged_addons[1], (lg::AddonConfig{0, false}));
    EXPECT_EQ(capture.messages(Level::Info),
              (std::vector<std::string>{
                  "Tobbin capability worker acknowledged: identity=Some(\"Seed:1\"), managed=0x000003ff, unlocked=0x00000001",
                  "Tobbin stat worker acknowledged: identity=Some(\"Seed:1\"), max_wedges=5, power_basis_points=7500",
                  "Tobbin SPRAYPACK worker acknowledged: identity=Some(\"Seed:1\"), enabled=true, nozzles=0x1, tank_level=2",
                  "Tobbin tobbin_hatling_v1 worker acknowledged: identity=Some(\"Seed:1\"), configuration=Some(AddonConfig "
                  "{ enabled: true, unlocked: 1 })",
                  "Tobbin tobbin_dashling_movement_v1 worker acknowledged: identity=Some(\"Seed:1\"), "
                  "configuration=Some(AddonConfig { enabled: false, unlocked: 0 })",
              }));
    for (const auto& line : capture.lines()) EXPECT_EQ(line.target, "kestrune_tessary::tobbin");

    // Nothing changed: nothing logged again.
    capture.clear();
    EXPECT_EQ(tb::sync_capabilities(state), std::nullopt);
    EXPECT_TRUE(capture.messages().empty());

    // A second progressive jump arrives: one push, and the capability line again.
    tb::fold_received_items(state, {{0, 1}, {1, 30}, {2, 43}, {3, 43}, {4, 40}, {5, 50}, {6, 1}});
    // The list holds the whole stream again, but the progress counts the old items once. The
    // second progressive jump adds bit 7, so 1 + 128 = 129 is pushed, and the other states already
    // match and are left alone.
    EXPECT_EQ(tb::sync_capabilities(state), kWaiting);
    EXPECT_EQ(lib.calls(), "set_capabilities 1023 129\n");
    EXPECT_EQ(tb::sync_capabilities(state), std::nullopt);
    EXPECT_EQ(capture.count("unlocked=0x00000081"), 1u);
}

TEST(TobbinLibrary, ACapabilitiesOnlySeedWaitsForTheWorkerThenRuns) {
    Tobbin lib;
    lib.ack_after(20);
    lg::TobbinConfig config = full_config(false, false);
    // The optional parts are switched off after validation, which leaves a configuration that
    // manages capabilities only.
    config.stat_upgrades = false;
    config.spraypack = false;
    config.addon_items.clear();
    lg::TobbinSyncState state;
    ASSERT_EQ(tb::adopt_config(state, "Seed:1", config), std::nullopt);
    tb::fold_received_items(state, {{0, 1}});
    EXPECT_EQ(tb::sync_capabilities(state), kWaiting);
    EXPECT_EQ(lib.calls(), "set_capabilities 1023 1\n");
    // Starts at 1 for the sync above, and each not-ready answer adds one. The fifth call
    // acknowledges and ends the loop uncounted, and the limit of 100 ends it if the worker never
    // gets ready.
    int frames = 1;
    while (tb::sync_capabilities(state) == kNotReady && frames < 100) ++frames;
    EXPECT_EQ(frames, 4);  // five reads a frame: the 20 reads pass in four frames
    EXPECT_TRUE(state.acknowledged);
    EXPECT_EQ(lib.calls(), "");
    // Stats off with the pair present: the vanilla stats are what the library holds.
    EXPECT_TRUE(state.stats_applied);
    EXPECT_EQ(state.max_wedges, 8u);
    EXPECT_EQ(state.acknowledged_spraypack_enabled, false);
}

TEST(TobbinLibrary, SyncEdgeCases) {
    // Each case changes the library between two frames: the first one pushes normally, then
    // arrange runs, and the second frame's answer and calls are compared.
    struct Case {
        const char* what;
        std::function<void(Tobbin&)> arrange;
        std::optional<std::string> second_frame;
        const char* second_frame_calls;
    };
    // The features are checked again in each frame, so losing one after adoption still pauses. A
    // tank capacity that does not fit level 2 makes the read-back differ, which repeats the push.
    // The rejected capability push changes nothing because the second frame has none to make.
    const std::vector<Case> cases{
        {"worker never ready", [](Tobbin& l) { l.ack_after(-1); }, kNotReady, ""},
        {"tank capacity 100 at level 2 matches", [](Tobbin& l) { l.tank_capacity(100); }, std::nullopt, ""},
        {"tank capacity 90 is pushed every frame", [](Tobbin& l) { l.tank_capacity(90); }, kWaiting,
         "set_spraypack 1 0 2\n"},
        {"garbage capability record", [](Tobbin& l) { l.garbage(0x1); },
         "Tobbin progression paused: capability state read-back failed", ""},
        {"failed stat getter", [](Tobbin& l) { l.garbage(0x200); },
         "Tobbin progression paused: stat state read-back failed", ""},
        {"status 0 of the add-on", [](Tobbin& l) { l.garbage(0x8); },
         "Tobbin progression paused: addon state read-back failed", ""},
        {"stat feature gone", [](Tobbin& l) { l.features(0xE8); },
         "Tobbin stat seed refused: update ks_tobbin.dll for tobbin_stats_v1", ""},
        {"capability push rejected", [](Tobbin& l) { l.reject(0x1); }, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tobbin lib;
        lg::TobbinSyncState state;
        ASSERT_EQ(tb::adopt_config(state, "Seed:1", full_config()), std::nullopt);
        tb::fold_received_items(state, {{0, 43}, {1, 43}});
        EXPECT_EQ(tb::sync_capabilities(state), kWaiting);
        // Drops the pushes of the first frame, so that second_frame_calls holds the second frame's
        // alone.
        lib.calls();
        c.arrange(lib);
        EXPECT_EQ(tb::sync_capabilities(state), c.second_frame);
        EXPECT_EQ(lib.calls(), c.second_frame_calls);
    }
    // A rejection is the wrapper's text.
    Tobbin lib;
    // The capability and stat pushes still go through, so the text names the SPRAYPACK.
    lib.reject(0x4);
    lg::TobbinSyncState state;
    ASSERT_EQ(tb::adopt_config(state, "Seed:1", full_config()), std::nullopt);
    tb::fold_received_items(state, {{0, 40}});
    EXPECT_EQ(tb::sync_capabilities(state), "Tobbin progression paused: SPRAYPACK update was rejected");
}

TEST(TobbinLibrary, AdoptionChecksTheLibrary) {
    {
        lg::TobbinSyncState state;
        EXPECT_EQ(tb::adopt_config(state, "Seed:1", full_config()),
                  "Tobbin seed refused: load the TY-compatible ks_tobbin.dll through mh3");
        // A refused adoption leaves the state as it was, with neither a configuration nor an
        // identity.
        EXPECT_FALSE(state.config);
        EXPECT_FALSE(state.identity);
    }
    {
        Tobbin lib("tobbin-core");
        lg::TobbinSyncState state;
        EXPECT_EQ(tb::adopt_config(state, "Seed:1", full_config()),
                  "Tobbin stat seed refused: ks_tobbin.dll is missing the stat ABI exports");
        // With no features reported the refusals show the order of the checks: first the
        // regression feature, then the stat feature, and only then the stat exports, whose absence
        // was the answer above.
        lib.features(0x00);
        EXPECT_EQ(tb::adopt_config(state, "Seed:1", full_config()),
                  "Tobbin seed refused: update ks_tobbin.dll for the Rite of Unwinding statue interaction");
        EXPECT_EQ(tb::adopt_config(state, "Seed:1", full_config(false, false)),
                  "Tobbin stat seed refused: update ks_tobbin.dll for tobbin_stats_v1");
        // None of the three refusals has pushed anything to the library.
        EXPECT_EQ(lib.calls(), "");
    }
    {
        // A vanilla seed with the library loaded: optional features back to vanilla once, the
        // capabilities untouched, nothing pauses.
        Tobbin lib;
        lg::TobbinSyncState state;
        EXPECT_EQ(tb::adopt_config(state, "Seed:1", std::nullopt), std::nullopt);
        EXPECT_EQ(lib.calls(), "set_stats 8 10000\nset_spraypack 0 0 0\nset_hatling 0 0\nset_dashling 0 0\n");
        EXPECT_EQ(tb::sync_capabilities(state), std::nullopt);
        EXPECT_EQ(lib.calls(), "");
        // For a vanilla seed a rejected reset is only a warning: adoption still succeeds. The
        // SPRAYPACK and the Dashling are not rejected here and so log nothing.
        lib.reject(0x2 | 0x8);
        ks_base::log::Capture capture;
        EXPECT_EQ(tb::adopt_config(state, "Seed:2", std::nullopt), std::nullopt);
        EXPECT_EQ(capture.messages(Level::Warn),
                  (std::vector<std::string>{
                      "Could not reset optional Tobbin stats for vanilla connection: Tobbin progression paused: stat "
                      "update was rejected",
                      "Could not disable optional tobbin_hatling_v1 for vanilla connection: Tobbin progression paused: "
                      "addon update was rejected"}));
    }
    {
        // A seed with the Hatling off against a library whose Hatling is still on.
        Tobbin lib;
        lib.addon(0, 1, 3);
        lg::TobbinConfig config = full_config();
        // Without add-on items the configuration wants the Hatling off, which differs from the
        // state set above and makes the sync push it.
        config.addon_items.clear();
        lg::TobbinSyncState state;
        ASSERT_EQ(tb::adopt_config(state, "Seed:1", config), std::nullopt);
        lib.calls();
        EXPECT_EQ(tb::sync_capabilities(state), kWaiting);
        // Searches for the call instead of comparing the whole record, because the first frame
        // pushes other states as well.
        EXPECT_NE(lib.calls().find("set_hatling 0 0\n"), std::string::npos);
    }
}

TEST(TobbinLibrary, ReportsOncePerTenSeconds) {
    lg::TobbinSyncState state;
    ks_logic::toast::ToastQueue toasts;
    ks_base::log::Capture capture;
    tb::report(state, "A", 1000, toasts);
    tb::report(state, "A", 1016, toasts);
    // 10999 - 1000 = 9999 ms is still inside the ten seconds. At 11000 the full 10000 ms have
    // passed and the same text is logged again.
    tb::report(state, "A", 10999, toasts);
    EXPECT_EQ(capture.count("A"), 1u);
    tb::report(state, "A", 11000, toasts);
    EXPECT_EQ(capture.count("A"), 2u);
    // A different text does not wait for the period of the previous one.
    tb::report(state, "B", 11001, toasts);
    tb::report(state, "B", 500, toasts);  // the clock went back: no time passed
    EXPECT_EQ(capture.count("B"), 1u);
    EXPECT_EQ(capture.lines().back().target, "kestrune_tessary::core");
    EXPECT_EQ(capture.lines().back().level, Level::Error);
    // Three reports were logged, A twice and B once, but the queue holds two toasts.
    ASSERT_EQ(toasts.toasts.size(), 2u);
    EXPECT_EQ(toasts.toasts.back().text, "B");
}

TEST(TobbinLibrary, StepValidatesOncePerIdentity) {
    Tobbin lib;
    // The worker is ready from the first read, so no step has to wait for it.
    lib.ack_after(0);
    lg::TobbinSyncState state;
    ks_logic::toast::ToastQueue toasts;
    int resets = 0;
    // Counts the resets that step asks for and carries out the real one, so the state is cleared
    // as well.
    const auto reset = [&] {
        ++resets;
        tb::reset_to_vanilla(state);
    };
    const auto slot = boost::json::parse(R"({"options":{"tobbin_mode":"yes"}})");
    // The inputs keep a pointer to the slot data, so slot, and vanilla further down, must outlive
    // them. The zero and the empty function stand for a stream without items, and 1000 is the time
    // in milliseconds.
    tb::StepInputs in{tb::StepInputs::Connected{"Seed:1", &slot, 0, {}}, 1000};
    ks_base::log::Capture capture;
    EXPECT_FALSE(tb::step(state, in, toasts, reset));
    EXPECT_FALSE(tb::step(state, in, toasts, reset));
    EXPECT_EQ(capture.count("options.tobbin_mode must be boolean or 0/1"), 1u);

    const auto vanilla = boost::json::parse("{}");
    // The identity is the same, yet the step now succeeds: a refused seed is not adopted, so its
    // slot data is looked at again.
    in.connected->slot_data = &vanilla;
    EXPECT_TRUE(tb::step(state, in, toasts, reset));
    EXPECT_EQ(state.identity, "Seed:1");
    // Nothing had been adopted before Seed:1, so there was nothing to reset. Moving from Seed:1 to
    // Seed:2 below does ask for one reset.
    EXPECT_EQ(resets, 0);
    in.connected->identity = "Seed:2";
    EXPECT_TRUE(tb::step(state, in, toasts, reset));
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(state.identity, "Seed:2");
}

// A long stream is folded a share a step (a reconnect hands the whole stream over again), and the
// progress is what a fold of the whole stream gives; a stream that grows meanwhile is folded again.
TEST(TobbinLibrary, ALongStreamFoldsOverStepsIntoWhatTheWholeFoldGives) {
    Tobbin lib;
    lib.ack_after(0);
    lg::TobbinSyncState state;
    ASSERT_EQ(tb::adopt_config(state, "Seed:1", full_config()), std::nullopt);
    std::vector<std::int64_t> stream;
    // Spreads five health items (at 7, 707, 1407, 2107 and 2807) and four tanks (at 3, 903, 1803
    // and 2703) over 3000 entries. The rest is 999, which is not an item of this seed.
    for (int i = 0; i < 3000; ++i) stream.push_back(i % 700 == 7 ? 30 : i % 900 == 3 ? 43 : 999);
    stream.back() = 50;
    // This entry and the last one lie far back in the stream, so a fold that stopped early would
    // miss them.
    stream[2500] = 1;
    // Builds the expected progress with one fold of everything on a separate state. It reads
    // stream when called, after the loop, and so includes the two items added on the way.
    const auto whole = [&] {
        std::vector<std::pair<std::uint64_t, std::int64_t>> list;
        for (std::size_t i = 0; i < stream.size(); ++i) list.emplace_back(i, stream[i]);
        lg::TobbinSyncState whole_state;
        whole_state.config = state.config;
        tb::fold_received_items(whole_state, list);
        return whole_state.progress;
    };
    const auto slot = boost::json::parse("{}");
    // The reader refers to stream itself and sees entries added later, but the count is a copy and
    // has to be updated by hand when the stream grows.
    tb::StepInputs in{tb::StepInputs::Connected{"Seed:1", &slot, stream.size(), [&](std::uint64_t i) { return stream[i]; }},
                      1000};
    ks_logic::toast::ToastQueue toasts;
    int steps = 0;
    while (state.processed_received != stream.size()) {
        // The reset may be empty because Seed:1 is already adopted. For the same reason the empty
        // slot data does not replace the full configuration.
        tb::step(state, in, toasts, {});
        // Counts the step and stops the test if the fold never catches up with the stream.
        ASSERT_LT(++steps, 100);
        if (steps == 2) {
            EXPECT_EQ(state.progress, lg::Progress{}) << "a fold under way is not yet in the progress";
            // The progress is published only when a fold is complete, so a half-read stream never
            // shows as fewer unlocks.
            stream.push_back(31);
            stream.push_back(1);
            in.connected->received_count = stream.size();
        }
    }
    EXPECT_GT(steps, 3);
    // Makes sure the comparison below is not between two empty results.
    EXPECT_NE(whole(), lg::Progress{});
    EXPECT_EQ(state.progress, whole());

    // Without a configuration nothing is folded.
    lg::TobbinSyncState vanilla;
    tb::fold_received_items(vanilla, {{0, 1}});
    EXPECT_EQ(vanilla.progress, lg::Progress{});
    EXPECT_FALSE(vanilla.fold);
}

}  // namespace tobbin_library_test
