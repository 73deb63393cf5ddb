// The map-engine library against its stand-in builds (colours, check states, hover, probe), the
// map pin recorder on a fake clock, and the map check list over the game's event flags.

#include "kestrune_tessary/integrations/map_checks.hpp"
#include "kestrune_tessary/integrations/map_colors.hpp"
#include "kestrune_tessary/integrations/map_engine.hpp"

#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "standin_loader.hpp"

#include <gtest/gtest.h>

#include <map>

namespace map_engine_test {

namespace me = kestrune_tessary::map_engine;
namespace mc = kestrune_tessary::map_checks;
using standin_loader::LoadedStandin;

// Holds one engine library loaded for as long as the object lives, so where a test declares it
// decides what the code under test finds: NotLoaded declares none, and PinRecordingOverFrames
// creates it halfway. The helpers look up control exports by name and set what the next engine
// calls will see; calls() then tells what reached the engine.
class Mfg {
public:
    explicit Mfg(const std::string& variant = "mfg") : lib(variant, "MapForGleaners.dll") {
        // The export is looked up and tested before the call, so a build without it can still be
        // loaded. The other helpers call their export directly and need a build that has it.
        if (auto reset = lib.control<void (*)()>("mfg_standin_reset")) reset();
    }
    // Reading the log also empties it: LotStyles compares the whole text twice, and the second
    // comparison holds just the call made in between.
    std::string calls() { return lib.take_calls("mfg_standin_take_calls"); }
    // Sets the answer to the engine's capability query. The cases below show which argument
    // matters where: version 2 is an unsupported ABI, a hover_size of 48 instead of 40 an
    // unsupported layout, and flags without bit 0x1 a missing capability for the probe.
    void query(std::uint32_t version, std::uint32_t size, std::uint32_t flags, std::uint32_t hover_size) {
        lib.control<void (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>("mfg_standin_set_query")(
            version, size, flags, hover_size);
    }
    // Sets the codes the three engine entry points return. Zero is acceptance; the nonzero codes
    // tried here, negative or positive, are refusals.
    void results(std::int32_t query, std::int32_t set, std::int32_t hover) {
        lib.control<void (*)(std::int32_t, std::int32_t, std::int32_t)>("mfg_standin_set_results")(query, set, hover);
    }
    // The record crosses the library boundary as separate scalars in field order. Its size field
    // has to match the hover size announced by query, which is 40 in the passing cases.
    void hover(const me::HoverRecord& h) {
        lib.control<void (*)(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t,
                             std::uint32_t, std::uint32_t)>("mfg_standin_set_hover")(
            h.size, h.state, h.generation, h.handle, h.original_flag, h.lot_table, h.lot_row, h.source_age);
    }
    LoadedStandin lib;
};

// Builds a record that passes validation: size 40, state 1, a nonzero generation and a nonzero
// handle. The handle 0xABCD appears as 43981 in the expected texts, and the default age of 10 ms
// is well below the 300 ms limit.
me::HoverRecord hovered(std::uint64_t generation, std::uint32_t age = 10) {
    return me::HoverRecord{40, 1, generation, 0xABCD, 7, 1, 1040, age};
}

// Holds only while no library of that name is loaded in the process, so an engine outliving its
// own test would change these results.
TEST(MapEngine, NotLoaded) {
    const me::LotStyleEntry style{1, 10, 2};
    EXPECT_EQ(kestrune_tessary::map_colors::send_lot_styles(&style, 1), "Map engine is not loaded.");
    EXPECT_EQ(me::send_check_states(nullptr, 0, false).error(), "Map engine is not loaded.");
    EXPECT_EQ(me::probe(), "mfgprobe: MapForGleaners.dll is not loaded");
}

TEST(MapEngine, LotStyles) {
    Mfg mfg;
    // 8193 is one entry above the limit, so the same buffer serves both sides of it: the full
    // count is refused as a whole and 8192 goes through.
    std::vector<me::LotStyleEntry> styles(8193, me::LotStyleEntry{1, 5, 9});
    EXPECT_EQ(kestrune_tessary::map_colors::send_lot_styles(styles.data(), 8193), "Too many map colors; nothing was sent.");
    // The empty log shows that an oversized list is not cut down to the limit; the engine is not
    // called for it.
    EXPECT_EQ(mfg.calls(), "");
    EXPECT_EQ(kestrune_tessary::map_colors::send_lot_styles(styles.data(), 8192), std::nullopt);
    EXPECT_TRUE(mfg.calls().starts_with("lot_styles abi=1 entries=set count=8192 ttl=3000 [1,5,9]"));
    // An empty list is the withdrawal: it goes out as a null pointer with ttl=0, where a filled
    // list carries ttl=3000.
    EXPECT_EQ(kestrune_tessary::map_colors::send_lot_styles(nullptr, 0), std::nullopt);
    EXPECT_EQ(mfg.calls(), "lot_styles abi=1 entries=null count=0 ttl=0\n");

    mfg.query(1, 16, 0x4, 40);  // check states only
    EXPECT_EQ(kestrune_tessary::map_colors::send_lot_styles(styles.data(), 1),
              "Map colors are waiting for the supported map engine.");
    // All capability bits are restored first, so the failure that follows can come only from the
    // set call returning 5 and not from the query.
    mfg.query(1, 16, 0xF, 40);
    mfg.results(0, 5, 0);
    EXPECT_EQ(kestrune_tessary::map_colors::send_lot_styles(styles.data(), 1), "The map engine could not accept these colors.");
}

// The first field of an entry decides whether it can be sent: entries with 3 there need capability
// bit 0x8 on top of 0x4. The last argument of send_check_states picks the lifetime, 3000 ms for
// true and 0 for false.
TEST(MapEngine, CheckStates) {
    Mfg mfg;
    const std::vector<me::CheckStateEntry> entries{{1, 100, 1}, {3, 200, 2}, {2, 300, 3}};
    mfg.query(1, 16, 0x4, 40);
    // With flags 0x4 the middle entry is dropped, so three entries go in and count=2 comes out,
    // with the order of the others kept.
    EXPECT_EQ(me::send_check_states(entries.data(), entries.size(), true), false);
    EXPECT_EQ(mfg.calls(), "check_states abi=1 entries=set count=2 ttl=3000 [1,100,1] [2,300,3]\n");
    mfg.query(1, 16, 0xC, 40);
    // Flags 0xC let the boss entry through and the result turns true. The list is still sent in
    // full with ttl=0, so a zero lifetime alone does not mean an empty list here.
    EXPECT_EQ(me::send_check_states(entries.data(), entries.size(), false), true);
    EXPECT_EQ(mfg.calls(), "check_states abi=1 entries=set count=3 ttl=0 [1,100,1] [3,200,2] [2,300,3]\n");
    // Only boss entries without boss support: an empty list is a null pointer.
    mfg.query(1, 16, 0x4, 40);
    EXPECT_EQ(me::send_check_states(&entries[1], 1, true), false);
    EXPECT_EQ(mfg.calls(), "check_states abi=1 entries=null count=0 ttl=3000\n");

    // Full capability bits do not help when the version is wrong; the sender waits instead of
    // calling an engine with another ABI.
    mfg.query(2, 16, 0xF, 40);
    EXPECT_EQ(me::send_check_states(entries.data(), 1, true).error(),
              "Map check filters are waiting for the supported map engine.");
    mfg.query(1, 16, 0xF, 40);
    mfg.results(0, 1, 0);
    EXPECT_EQ(me::send_check_states(entries.data(), 1, true).error(), "The map engine could not accept these check states.");
    // The engine is still set to refuse with 1 here, yet the size message comes back, so the count
    // is checked before the engine's answer can matter.
    std::vector<me::CheckStateEntry> many(8193);
    EXPECT_EQ(me::send_check_states(many.data(), many.size(), true).error(), "Too many check states; nothing was sent.");
}

TEST(MapEngine, HoverAndProbe) {
    {
        // The inner scope unloads this build before the next one is loaded under the same library
        // name.
        Mfg stock("mfg-stock");
        EXPECT_EQ(me::probe(), "mfgprobe: loaded; no complete read-only v1 API (stock builds are unsupported)");
        // Withdrawing colours from an engine without the supported API is no error, since such an
        // engine can hold none from this client.
        EXPECT_EQ(kestrune_tessary::map_colors::send_lot_styles(nullptr, 0), std::nullopt);
    }
    Mfg mfg;
    // Pairs an arrangement with the exact line the probe must give. The boundaries sit side by
    // side: an age of 300 ms is accepted and 301 is stale. The query result -2 is printed as
    // unsigned, 2^32 - 2 = 4294967294.
    struct Case {
        std::function<void(Mfg&)> arrange;
        const char* probe;
    } cases[] = {
        {[](Mfg& m) { m.results(-2, 0, 0); }, "mfgprobe: read-only query refused (4294967294)"},
        {[](Mfg& m) { m.query(2, 16, 0xF, 40); }, "mfgprobe: read-only API refused (UnsupportedAbi)"},
        {[](Mfg& m) { m.query(1, 16, 0xF, 48); }, "mfgprobe: read-only API refused (UnsupportedLayout)"},
        {[](Mfg& m) { m.query(1, 16, 0xE, 40); }, "mfgprobe: read-only API refused (MissingCapability)"},
        {[](Mfg& m) { m.results(0, 0, 3); }, "mfgprobe: read-only API ready; hover unavailable (3)"},
        {[](Mfg& m) { m.hover({40, 0, 4, 0, 0, 0, 0, 0}); }, "mfgprobe: read-only API ready; no hovered marker"},
        {[](Mfg& m) { m.hover({40, 2, 4, 1, 0, 0, 0, 0}); }, "mfgprobe: hover refused (MalformedSnapshot)"},
        {[](Mfg& m) { m.hover({40, 0, 0, 1, 0, 0, 0, 0}); }, "mfgprobe: hover refused (MalformedSnapshot)"},
        {[](Mfg& m) { m.hover(hovered(5, 301)); }, "mfgprobe: hover refused (StaleSnapshot)"},
        {[](Mfg& m) { m.hover({40, 1, 5, 0, 7, 1, 1040, 10}); }, "mfgprobe: hover refused (MalformedSnapshot)"},
        {[](Mfg& m) { m.hover({40, 1, 5, 9, 7, 3, 1040, 10}); }, "mfgprobe: hover refused (MalformedSnapshot)"},
        {[](Mfg& m) { m.hover(hovered(5, 300)); },
         "mfgprobe: hover generation=5 handle=43981 original-flag=7 lot-table=1 lot-row=1040 (identity only; TY "
         "binding not established)"},
    };
    for (const auto& c : cases) {
        // The reset keeps one case's query, results or hover from leaking into the next, so a case
        // needs to set just what it changes.
        mfg.lib.control<void (*)()>("mfg_standin_reset")();
        c.arrange(mfg);
        EXPECT_EQ(me::probe(), c.probe);
    }
    // Gives up the test's own reference. If a probe or a send had kept another one, the library
    // would still be loaded afterwards.
    mfg.lib.unload();
    EXPECT_FALSE(mfg.lib.still_loaded()) << "an operation kept its reference";
}

TEST(MapEngine, PinRecorderSteps) {
    me::MapPinRecorder r;
    // A recorder that was not started refuses even a valid hover.
    EXPECT_TRUE(std::holds_alternative<me::Refused>(me::pin_recorder_step(r, 0, hovered(1))));
    r.start(1000);
    // The pin taken below carries epoch 3, the one it was recorded under, while taking it moves
    // the recorder on to 4.
    EXPECT_EQ(r.epoch, 3u);
    EXPECT_EQ(r.next_sample, 4000u);
    const auto reason = [](const me::PinStep& s) { return std::get<me::Refused>(s).reason; };
    // The step takes a sample at 1100 although next_sample is 4000: the waiting time is kept by
    // pin_recording, not here. A reading without a marker still counts, because its generation 7
    // becomes the floor for later ones.
    EXPECT_TRUE(std::holds_alternative<me::NoMarker>(me::pin_recorder_step(r, 1100, {40, 0, 7, 0, 0, 0, 0, 0})));
    // Generation 5 is older than the 7 already seen, so the reading is stale even though it names
    // no marker.
    EXPECT_EQ(reason(me::pin_recorder_step(r, 1200, {40, 0, 5, 0, 0, 0, 0, 0})), me::HoverRefusal::StaleSnapshot);
    EXPECT_EQ(reason(me::pin_recorder_step(r, 1250, hovered(7, 301))), me::HoverRefusal::StaleSnapshot);
    EXPECT_EQ(reason(me::pin_recorder_step(r, 1260, {39, 1, 7, 1, 0, 0, 0, 0})), me::HoverRefusal::MalformedSnapshot);
    EXPECT_TRUE(r.active);
    // The same generation 7 is accepted, so only a lower one is stale. The three refusals before
    // it left the recorder active.
    const auto step = me::pin_recorder_step(r, 1300, hovered(7));
    ASSERT_TRUE(std::holds_alternative<me::RecordedPin>(step));
    const auto pin = std::get<me::RecordedPin>(step);
    EXPECT_EQ(pin.pin, (me::PinIdentity{3, 7, 0xABCD, 7, 1, 1040}));
    // 1300 - 1000, measured from the start and not from the first permitted sample.
    EXPECT_EQ(pin.since_start_ms, 300u);
    EXPECT_FALSE(r.active);
    EXPECT_EQ(r.epoch, 4u);
    EXPECT_EQ(r.last_pin, pin);

    r.start(5000);
    // 35000 is exactly 30 seconds after the start, and that instant already counts as expired.
    // Generation 9 is new and its age is fine, so the deadline alone refuses it and ends the
    // recording.
    EXPECT_EQ(reason(me::pin_recorder_step(r, 35000, hovered(9))), me::HoverRefusal::StaleSnapshot);
    EXPECT_FALSE(r.active);
    r.start(5000);
    EXPECT_EQ(reason(me::pin_recorder_step(r, 4999, hovered(9))), me::HoverRefusal::StaleSnapshot);  // clock went back
    r.start(5000);
    // Stopping by hand gives Disabled, which keeps it apart from the StaleSnapshot of a recording
    // that ran out.
    r.stop();
    EXPECT_EQ(reason(me::pin_recorder_step(r, 5001, hovered(9))), me::HoverRefusal::Disabled);
}

TEST(MapEngine, PinRecordingOverFrames) {
    me::MapPinRecorder r;
    EXPECT_EQ(me::pin_recording(r, 0, true), std::nullopt);

    // Not loaded: the failure text is the last observation, and the recording ends after 30 s.
    r.start(1000);
    // Steps of 16 ms stay below the deadline, the last one falling at 30984, and none of them may
    // return a text. The next call at 31000 ends the recording.
    for (std::uint64_t t = 1000; t < 31000; t += 16) EXPECT_EQ(me::pin_recording(r, t, true), std::nullopt);
    EXPECT_EQ(r.last_observation, "MapForGleaners.dll is not loaded");
    EXPECT_EQ(me::pin_recording(r, 31000, true),
              "Map pin recording ended after 30 seconds without a fresh hover. Last observation: MapForGleaners.dll is "
              "not loaded");
    EXPECT_FALSE(r.active);

    // A new start clears the last observation, which is why the text below says none instead of
    // repeating that the library is missing.
    r.start(0);
    EXPECT_EQ(me::pin_recording(r, 30000, false),
              "Map pin recording ended after 30 seconds without a fresh hover. Last observation: none; close F6 and "
              "release client input");

    Mfg mfg;
    mfg.hover({40, 0, 3, 0, 0, 0, 0, 0});
    // From here a library is loaded, so the same recorder goes from failure texts to real hover
    // readings.
    r.start(1000);
    EXPECT_EQ(me::pin_recording(r, 3999, true), std::nullopt);
    EXPECT_FALSE(r.last_observation);  // no read before start + 3000
    EXPECT_EQ(me::pin_recording(r, 4000, true), std::nullopt);
    EXPECT_EQ(r.last_observation, "no hovered marker");
    // A frame that forbids sampling pushes the next read 3000 ms out.
    mfg.hover(hovered(4, 301));
    // The blocked frame at 4100 sets the next read to 7100. The new hover is therefore not noticed
    // at 7099, where the old observation still stands.
    EXPECT_EQ(me::pin_recording(r, 4100, false), std::nullopt);
    EXPECT_EQ(me::pin_recording(r, 7099, true), std::nullopt);
    EXPECT_EQ(r.last_observation, "no hovered marker");
    EXPECT_EQ(me::pin_recording(r, 7100, true), std::nullopt);
    EXPECT_EQ(r.last_observation, "hover refused (StaleSnapshot)");
    EXPECT_TRUE(r.active);
    mfg.hover(hovered(4, 12));
    // A read at 7200 follows the one at 7100, so the 3000 ms wait applies after a start or a
    // blocked frame and not between ordinary reads. The times in the text are the frame time and
    // 7200 - 1000 = 6200.
    const auto text = me::pin_recording(r, 7200, true);
    EXPECT_EQ(text,
              "Recorded map pin at client +7200 ms, 6200 ms after starting (source age 12 ms): generation=4 "
              "handle=43981 original-flag=7 lot-table=1 lot-row=1040. Historical observation, not a live hover; TY "
              "binding not established.");
    EXPECT_EQ(r.status, text);
    EXPECT_FALSE(r.active);
}

TEST(MapChecks, FlagStates) {
    std::map<std::uint32_t, bool> flags{{50, true}, {100, false}, {70, true}};
    // Indexing the map would add a missing flag as false; the flags of these definitions are all
    // present.
    const auto read = [&](std::uint32_t f) { return flags[f]; };
    const std::vector<mc::MapCheckDef> defs{
        {"Boss A", "Region A", 1, 100}, {"Boss B", "Region B", 2, 50}, {"Boss C", "Region C", 3, 70},
        {"Boss B2", "Region B2", 4, 50}};
    const auto got = mc::collect_flag_states(defs, read);
    // The result is ordered by flag number, not by definition order. Flag 50 is defined twice and
    // appears once, with the later definition, Boss B2, taking the place of Boss B.
    EXPECT_EQ(got.entries, (std::vector<mc::MapCheckEntry>{{"Boss B2", "Region B2", 4, 50, true},
                                                           {"Boss C", "Region C", 3, 70, true},
                                                           {"Boss A", "Region A", 1, 100, false}}));
    // The counts cover the entries after duplicates are merged: four definitions give three
    // entries, one open and two done.
    EXPECT_EQ(got.open, 1u);
    EXPECT_EQ(got.done, 2u);
    const auto none = mc::collect_flag_states({}, read);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_EQ(none.open + none.done, 0u);
}

TEST(MapChecks, ReadsTheGamesEventFlags) {
    namespace sim = platform::host::sim;
    sim::SimHost::Options options;
    options.build = std::nullopt;
    sim::SimHost host{options};
    host.install();
    // The blocks match the flags used below by thousands: 1100 lies in block 1 and 76996 in block
    // 76.
    sim::EventFlagMan flags{host, {{0}, {1}, {76, sim::BlockStorage::Own}}};
    flags.set(76996, true);
    flags.set(1100, false);
    const std::vector<mc::MapCheckDef> defs{{"Felled: Warden", "Hearthall", 11, 76996}, {"Felled: Seer", "Deep", 12, 1100}};
    // Without a reader argument the states come from the simulated game's flags instead of a
    // callback.
    const auto got = mc::collect_flag_states(defs);
    ASSERT_EQ(got.entries.size(), 2u);
    // Flag 1100 comes first although it was defined second, the same ordering by flag as with a
    // callback.
    EXPECT_EQ(got.entries[0].flag, 1100u);
    EXPECT_FALSE(got.entries[0].done);
    EXPECT_TRUE(got.entries[1].done);
    EXPECT_EQ(got.open, 1u);
    EXPECT_EQ(got.done, 1u);
}

}  // namespace map_engine_test
