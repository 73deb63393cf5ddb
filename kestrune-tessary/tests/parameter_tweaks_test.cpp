// The seed's parameter tweaks on the simulated game: each writes its bytes once with its line,
// waits for tables that are not loaded, and writes again after a load that put the tables back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrune_tessary/gameplay/no_equip_load.hpp"
#include "kestrune_tessary/gameplay/no_fall_damage.hpp"
#include "kestrune_tessary/gameplay/no_weapon_reqs.hpp"
#include "kestrune_tessary/gameplay/notif_ticker.hpp"
#include "kestrune_tessary/gameplay/spell_slot_length.hpp"
#include "kestrune_tessary/gameplay/upgrade_cost.hpp"
#include "kestrune_tessary/host/chr_set.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/characters.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/log.hpp"

namespace parameter_tweaks_test {

namespace sim = platform::host::sim;
namespace mem = platform::host::memory;
namespace kt = kestrune_tessary;
using Mode = ks_logic::options::NoEquipLoadMode;

// Runs the tweak modules against parameter tables in a simulated game and checks the bytes, the
// effects on the player and the log lines. A test switches modules on, loads tables and runs
// frame(), which calls each module once. world_entry() clears the modules' latches without
// touching the tables, while reloading a table restores its bytes without touching the latches, so
// tests can combine the two freely. Module state is process-wide and is reset around each test.
// This array names the eight tables load_tables() fills, so that a test can revert them all.
constexpr std::uint32_t kHolders[] = {sim::holder::EquipParamGoods,     sim::holder::EquipParamWeapon,
                                      sim::holder::EquipParamProtector, sim::holder::EquipParamAccessory,
                                      sim::holder::EquipParamGem,       sim::holder::Magic,
                                      sim::holder::EquipMtrlSetParam,   sim::holder::SpEffectParam};

// Every row of a table with the same bytes.
sim::ParamTable table(const char* type, std::uint32_t size, const sim::RowBytes& bytes, std::vector<std::uint32_t> ids) {
    sim::ParamTable t{type, size, {}, {}};
    for (const auto id : ids) t.rows.push_back(bytes.row(id));
    return t;
}

class ParameterTweaks : public ::testing::Test {
protected:
    // The lambda lets the host's build be chosen inside the initialiser list, since the world must
    // be constructed from a finished host.
    ParameterTweaks() : host([] {
        sim::SimHost::Options o;
        o.build = sim::HostBuild::Ww2620;
        return o;
    }()), world(host) {}

    // The order matters: modules are cleared first, and the character is loaded before the
    // character view is made on the world. The log is cleared last because configuring the modules
    // writes lines of its own, which would upset the exact counts in the tests.
    void SetUp() override {
        reset_modules();
        host.install();
        world.load_character();
        chars.emplace(world);
        params.emplace(host);
        log.clear();
    }
    void TearDown() override { reset_modules(); }

    // Switching a module off does not clear its latches, so world_entry() follows. The spell-slot
    // module also remembers across entries that it has already run, and words its line differently
    // on later passes. Without the last call, only the first test in the process would see the
    // first-pass wording.
    static void reset_modules() {
        kt::upgrade_cost::configure(0);
        kt::no_equip_load::configure(Mode::off());
        kt::no_weapon_reqs::set_enabled(false);
        kt::spell_slot_length::set_enabled(false);
        kt::no_fall_damage::set_enabled(false);
        world_entry();
        kt::spell_slot_length::test_support::reset_first_pass();
    }
    // What a world entry clears for these modules.
    static void world_entry() {
        kt::upgrade_cost::rearm();
        kt::notif_ticker::clear_latch();
        kt::no_weapon_reqs::clear_latch();
        kt::spell_slot_length::clear_latch();
        kt::no_equip_load::clear_latches();
        kt::no_fall_damage::clear_latch();
    }
    // expect_written() relies on these values: cap 1 and mode light, which writes a rate of 100.
    // The ticker has no switch and runs in every frame().
    static void switch_all_on() {
        kt::upgrade_cost::configure(1);
        kt::no_equip_load::configure(Mode::light());
        kt::no_weapon_reqs::set_enabled(true);
        kt::spell_slot_length::set_enabled(true);
        kt::no_fall_damage::set_enabled(true);
    }
    // One frame of the steps in the order the core runs them.
    static void frame() {
        kt::upgrade_cost::flatten_regular_upgrades();
        kt::no_weapon_reqs::apply();
        kt::spell_slot_length::tick();
        kt::no_equip_load::tick();
        kt::no_fall_damage::tick();
        kt::notif_ticker::apply();
    }

    // Flag bytes start at 0xFF so that both the cleared bits and the preserved ones show. The
    // ticker's tables hold 3 goods, 2 weapons, 1 protector, 1 accessory and 2 gems, which is the 9
    // rows its log line reports.
    void load_tables() {
        params->load(sim::holder::EquipParamGoods,
                     table("EQUIP_PARAM_GOODS_ST", 0xB0, sim::RowBytes(0xB0).put(111, std::uint8_t{0xFF}), {100, 101, 102}));
        // Two modules write to this row: the ticker clears bits in byte 265, and the requirement
        // tweak zeroes bytes 242 to 245 and 405.
        auto weapon = sim::RowBytes(0x200);
        weapon.put(265, std::uint8_t{0xFF}).put(405, std::uint8_t{7});
        for (std::size_t b = 242; b <= 245; ++b) weapon.put(b, std::uint8_t{12});
        params->load(sim::holder::EquipParamWeapon, table("EQUIP_PARAM_WEAPON_ST", 0x200, weapon, {1000000, 2000000}));
        params->load(sim::holder::EquipParamProtector,
                     table("EQUIP_PARAM_PROTECTOR_ST", 0x100, sim::RowBytes(0x100).put(227, std::uint8_t{0xFF}), {10000}));
        params->load(sim::holder::EquipParamAccessory,
                     table("EQUIP_PARAM_ACCESSORY_ST", 0x50, sim::RowBytes(0x50).put(64, std::uint8_t{0xFF}), {1000}));
        params->load(sim::holder::EquipParamGem,
                     table("EQUIP_PARAM_GEM_ST", 0x60, sim::RowBytes(0x60).put(52, std::uint8_t{0xFF}), {10, 11}));
        // Magic: three spells of two slots, two of one.
        sim::ParamTable magic{"MAGIC_PARAM_ST", 0x40, {}, {}};
        for (std::uint32_t id = 4000; id < 4005; ++id) {
            auto row = sim::RowBytes(0x40);
            // Ids 4000 to 4002 get 2 in the slot byte 33, the rest 1, hence "3 of 5" in the log.
            // Bytes 34, 35 and 14 are nonzero so that their zeroing can be seen.
            row.put(33, std::uint8_t(id < 4003 ? 2 : 1)).put(34, std::uint8_t{20}).put(35, std::uint8_t{30}).put(14, std::uint8_t{9});
            magic.rows.push_back(row.row(id));
        }
        params->load(sim::holder::Magic, magic);
        // Material sets: a regular stone above the cap, a somber stone, one already at the cap;
        // an ancient-dragon stone in slot 6 of another row; a row with nothing to do.
        sim::ParamTable mtrl{"EQUIP_MTRL_SET_PARAM_ST", 0x30, {}, {}};
        // A set holds item ids as 32-bit values from offset 0 and their counts as single signed
        // bytes from offset 32. The slot with its id at 4n has its count at 32+n: id at 8, count
        // at 34.
        mtrl.rows.push_back(sim::RowBytes(0x30)
                                .put(0, std::int32_t{10101}).put(32, std::int8_t{4})
                                .put(4, std::int32_t{10160}).put(33, std::int8_t{4})
                                .put(8, std::int32_t{10100}).put(34, std::int8_t{1})
                                .row(2201));
        // Id offset 20 is zero-based slot 5, with its count at 32+5=37. The log numbers slots from
        // one, so it appears as item_num06.
        mtrl.rows.push_back(sim::RowBytes(0x30).put(20, std::int32_t{10140}).put(37, std::int8_t{2}).row(2202));
        mtrl.rows.push_back(sim::RowBytes(0x30).put(0, std::int32_t{10200}).put(32, std::int8_t{1}).row(2203));
        params->load(sim::holder::EquipMtrlSetParam, mtrl);
        auto effect = sim::RowBytes(0x180);
        // Both effect rows start with both rates at a neutral 1.0. Each module changes only its
        // own field in its own row.
        effect.put(228, 1.0f).put(220, 1.0f);
        params->load(sim::holder::SpEffectParam,
                     table("SP_EFFECT_PARAM_ST", 0x180, effect, {kt::no_fall_damage::kSpEffect, kt::no_equip_load::kSpEffect}));
    }

    // The row is looked up again on each call, so the result is right after a reload too. T must
    // match the field's width, and the row must exist.
    template <class T>
    T field(std::uint32_t holder, std::uint32_t id, std::size_t offset) const {
        return mem::read<T>(params->row(holder, id) + offset);
    }
    // True only for exactly one copy, so an effect applied twice fails the check as surely as a
    // missing one.
    bool carries(std::uint32_t id) const {
        const auto ids = chars->speffects(world.main_player());
        return std::count(ids.begin(), ids.end(), id) == 1;
    }
    // Every byte and float the tweaks write, as they are after the tweaks.
    void expect_written() const {
        // Two adjacent bits are cleared and the other six must survive. 0xFF to 0xE7 drops bits 3
        // and 4, 0x9F drops 5 and 6, 0x3F drops 6 and 7, and 0xCF drops 4 and 5; the position
        // differs by table.
        EXPECT_EQ(field<std::uint8_t>(sim::holder::EquipParamGoods, 101, 111), 0xE7);
        EXPECT_EQ(field<std::uint8_t>(sim::holder::EquipParamWeapon, 1000000, 265), 0x9F);
        EXPECT_EQ(field<std::uint8_t>(sim::holder::EquipParamProtector, 10000, 227), 0x9F);
        EXPECT_EQ(field<std::uint8_t>(sim::holder::EquipParamAccessory, 1000, 64), 0x3F);
        EXPECT_EQ(field<std::uint8_t>(sim::holder::EquipParamGem, 11, 52), 0xCF);
        for (const std::size_t b : {242, 243, 244, 245, 405}) {
            EXPECT_EQ(field<std::uint8_t>(sim::holder::EquipParamWeapon, 2000000, b), 0) << b;
        }
        for (std::uint32_t id = 4000; id < 4005; ++id) {
            EXPECT_EQ(field<std::uint8_t>(sim::holder::Magic, id, 33), 1) << id;
            for (const std::size_t b : {34, 35, 14}) EXPECT_EQ(field<std::uint8_t>(sim::holder::Magic, id, b), 0) << id;
        }
        EXPECT_EQ(field<std::int8_t>(sim::holder::EquipMtrlSetParam, 2201, 32), 1);
        EXPECT_EQ(field<std::int8_t>(sim::holder::EquipMtrlSetParam, 2201, 33), 4) << "somber stones keep their cost";
        EXPECT_EQ(field<std::int8_t>(sim::holder::EquipMtrlSetParam, 2201, 34), 1);
        EXPECT_EQ(field<std::int8_t>(sim::holder::EquipMtrlSetParam, 2202, 37), 1);
        EXPECT_EQ(field<std::int8_t>(sim::holder::EquipMtrlSetParam, 2203, 32), 1);
        EXPECT_EQ(field<float>(sim::holder::SpEffectParam, kt::no_equip_load::kSpEffect, 228), 100.0f);
        EXPECT_EQ(field<float>(sim::holder::SpEffectParam, kt::no_fall_damage::kSpEffect, 220), 0.0f);
    }

    // Declaration order is construction order: the world needs the host. The characters and
    // parameters are optional because they can only be made in SetUp, once the host is installed.
    sim::SimHost host;
    sim::SimWorld world;
    std::optional<sim::SimCharacters> chars;
    std::optional<sim::ParamRepository> params;
    ks_base::log::Capture log;
};

TEST_F(ParameterTweaks, EachWritesItsBytesOnceWithItsLine) {
    switch_all_on();
    load_tables();
    frame();
    // The second frame must change and log nothing, which is why the counts below are exactly one.
    frame();
    expect_written();
    EXPECT_TRUE(carries(kt::no_equip_load::kSpEffect));
    EXPECT_TRUE(carries(kt::no_fall_damage::kSpEffect));
    EXPECT_EQ(log.count("notif-ticker: set showDialogCondType=0 on 9 item rows (ticker-only pickups)"), 1u);
    EXPECT_EQ(log.count("no_weapon_requirements: zeroed 2 weapon rows + 5 spell rows"), 1u);
    // Counting matches part of a line, so this stops before the expected figure and leaves it
    // unpinned.
    EXPECT_EQ(log.count("spell_slot_length: normalised 3 of 5 Magic rows to one slot (expected "), 1u);
    EXPECT_EQ(log.count("flatten: mtrlset 2201 item_num01 4 -> 1 (stone 10101)"), 1u);
    EXPECT_EQ(log.count("flatten: mtrlset 2202 item_num06 2 -> 1 (stone 10140)"), 1u);
    // The shared prefix matches just the two lines above, so neither the somber slot nor the slot
    // already at the cap was logged as a change.
    EXPECT_EQ(log.count("flatten: mtrlset"), 2u);
    EXPECT_EQ(log.count("flatten_regular_upgrades: clamped 2 regular-stone material slot(s) to 1 (rows: 2 changed, 1 "
                        "already correct, 0 absent, of 3 row(s) walked)"),
              1u);
    EXPECT_EQ(log.count("no_equip_load: SpEffect 20012080 equipWeightChangeRate -> 100 for mode light (was 1;"), 1u);
    EXPECT_EQ(log.count("no_fall_damage: SpEffect 20010827 fallDamageRate -> 0"), 1u);
    // The fall-damage effect comes back whenever it goes missing; the row is not written again.
    chars->reset_calls();
    // 0.5 is a marker: a second write of the row would turn it back into 0. It must survive while
    // the effect itself is put back on the player.
    mem::write<float>(params->row(sim::holder::SpEffectParam, kt::no_fall_damage::kSpEffect) + 220, 0.5f);
    // One frame runs with the player dead and one after health returns; the effect has to be
    // present after the second.
    world.kill_player();
    frame();
    world.set_hp(500);
    frame();
    EXPECT_TRUE(carries(kt::no_fall_damage::kSpEffect));
    EXPECT_EQ(field<float>(sim::holder::SpEffectParam, kt::no_fall_damage::kSpEffect, 220), 0.5f);
}

TEST_F(ParameterTweaks, UnloadedTablesOnlyDefer) {
    switch_all_on();
    // Drops the configuration lines, so the loop below can demand that every remaining message is
    // a deferral.
    log.clear();
    frame();
    // A deferred pass must not latch, or the tables would stay unwritten once they arrive. An
    // applied cap of -1 means no cap has been applied yet.
    EXPECT_FALSE(kt::notif_ticker::test_support::latched());
    EXPECT_FALSE(kt::no_weapon_reqs::test_support::latched());
    EXPECT_FALSE(kt::spell_slot_length::test_support::latched());
    EXPECT_FALSE(kt::no_equip_load::test_support::row_written());
    EXPECT_FALSE(kt::no_fall_damage::test_support::row_written());
    EXPECT_EQ(kt::upgrade_cost::test_support::applied_cap(), -1);
    for (const auto& m : log.messages()) EXPECT_TRUE(m.starts_with("param-guard: ")) << m;
    EXPECT_EQ(log.count("param-guard: flatten_regular_upgrades deferred: EquipMtrlSetParam"), 1u);
    EXPECT_EQ(log.count("param-guard: no_weapon_requirements deferred: EquipParamWeapon"), 1u);
    EXPECT_EQ(log.count("param-guard: spell_slot_length deferred: Magic"), 1u);
    EXPECT_EQ(log.count("param-guard: no_equip_load deferred: SpEffectParam"), 1u);
    EXPECT_EQ(log.count("param-guard: no_fall_damage deferred: SpEffectParam"), 1u);
    EXPECT_EQ(log.count("param-guard: notif-ticker goods pass deferred: EquipParamGoods"), 1u);
    // An empty material table is walked but latches nothing.
    params->load(sim::holder::EquipMtrlSetParam, sim::ParamTable{"EQUIP_MTRL_SET_PARAM_ST", 0x30, {}, {}});
    kt::upgrade_cost::flatten_regular_upgrades();
    EXPECT_EQ(kt::upgrade_cost::test_support::applied_cap(), -1);
    EXPECT_EQ(log.count("flatten_regular_upgrades: NOTHING WALKED -- the param table was not populated"), 1u);
    // Out of the world nothing runs at all.
    world.leave_world();
    // The tables are present now, so only being out of the world can hold the modules back. Not
    // even deferral lines are allowed.
    load_tables();
    log.clear();
    frame();
    EXPECT_TRUE(log.messages().empty());
    // No world_entry() is needed: nothing had latched, so the passes are still pending and a
    // single frame writes everything.
    world.load_character();
    frame();
    expect_written();
}

TEST_F(ParameterTweaks, ARevertingLoadIsWrittenAgain) {
    switch_all_on();
    load_tables();
    frame();
    // A world entry without a reload: the passes run again and find nothing to do.
    world_entry();
    log.clear();
    frame();
    expect_written();
    EXPECT_EQ(log.count("spell_slot_length: re-arm pass found 0 multi-slot rows of 5 -- the load did not revert Magic "
                        "(normalisation intact)"),
              1u);
    EXPECT_EQ(log.count("flatten_regular_upgrades: clamped 0 regular-stone material slot(s) to 1"), 1u);
    // The load put every table back.
    for (const auto holder : kHolders) params->reload(holder);
    // Proves that the reload really reverted the bytes; otherwise the checks below could pass on
    // the old writes.
    EXPECT_EQ(field<std::int8_t>(sim::holder::EquipMtrlSetParam, 2201, 32), 4);
    world_entry();
    log.clear();
    frame();
    frame();
    expect_written();
    // "re-normalised" instead of "normalised" shows that the module knew this was not its first
    // pass.
    EXPECT_EQ(log.count("spell_slot_length: re-normalised 3 of 5 Magic rows after the load reverted the table"), 1u);
    EXPECT_EQ(log.count("flatten_regular_upgrades: clamped 2 regular-stone material slot(s) to 1"), 1u);
    EXPECT_EQ(log.count("notif-ticker: set showDialogCondType=0 on 9 item rows"), 1u);
    EXPECT_EQ(log.count("no_weapon_requirements: zeroed 2 weapon rows + 5 spell rows"), 1u);
    EXPECT_EQ(log.count("no_fall_damage: SpEffect 20010827 fallDamageRate -> 0"), 1u);
    // The equip-load effect was still on the player with the old row: it is cycled.
    EXPECT_EQ(log.count("no_equip_load: row repatched after a load with the effect still resident"), 1u);
}

// Rate 0 marks the cases in which the row must stay untouched at its loaded 1.0. The unknown mode
// 5 gets a line of its own but otherwise acts like off.
TEST_F(ParameterTweaks, EquipLoadModes) {
    struct Case {
        Mode mode;
        float rate;  // 0: off
        const char* line;
    };
    const Case cases[] = {
        {Mode::light(), 100.0f, "no_equip_load: enabled, mode light (SpEffect 20012080 equipWeightChangeRate -> 100)"},
        {Mode::medium(), 3.0f, "no_equip_load: enabled, mode medium (SpEffect 20012080 equipWeightChangeRate -> 3)"},
        {Mode::unknown(5), 0.0f, "no_equip_load: slot_data asked for mode 5, which this client does not know. Treating "
                                 "it as OFF."},
        {Mode::off(), 0.0f, nullptr},
    };
    load_tables();
    for (const auto& c : cases) {
        // Without the reload, the 3 written by medium would still be in the row when the unknown
        // mode expects 1.0. The entry that follows clears the row-written flag, which the last
        // check in the loop reads.
        params->reload(sim::holder::SpEffectParam);
        world_entry();
        log.clear();
        kt::no_equip_load::configure(c.mode);
        kt::no_equip_load::tick();
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line), 1u) << c.line;
        }
        EXPECT_EQ(field<float>(sim::holder::SpEffectParam, kt::no_equip_load::kSpEffect, 228), c.rate == 0 ? 1.0f : c.rate);
        EXPECT_EQ(kt::no_equip_load::test_support::row_written(), c.rate != 0);
    }
    EXPECT_EQ(kt::no_equip_load::test_support::mode(), kt::no_equip_load::Mode::Off);
}

TEST_F(ParameterTweaks, EquipLoadVerdictOncePerEntry) {
    struct Case {
        bool ignored;        // a co-loaded parameter set: the row's rate does not take
        float foreign_rate;  // something else changes the load after the baseline
        const char* verdict;
    };
    // The verdict compares maximum load before and after the effect. Light gives 50 x 100 = 5000,
    // ratio 100. An ignored rate leaves 50, so the tweak is inert. A foreign rate of 0.04 gives 50
    // x 100 x 0.04 = 200, ratio 4 instead of 100.
    const Case cases[] = {
        {false, 1.0f, "no_equip_load: WORKING -- mode light wrote equipWeightChangeRate 100, max equip load 50.0 -> "
                      "5000.0 (ratio 100.00) with SpEffect 20012080 resident"},
        {true, 1.0f, "no_equip_load: INERT -- SpEffect 20012080 is resident on the player and equipWeightChangeRate is "
                     "100 for mode light, but max equip load did not move (50.0 -> 50.0)."},
        {false, 0.04f, "no_equip_load: WRONG MULTIPLIER -- mode light asked for 100x, max equip load moved 50.0 -> "
                       "200.0 (ratio 4.00)."},
    };
    load_tables();
    kt::no_equip_load::configure(Mode::light());
    for (const auto& c : cases) {
        // Each case must begin from a plain 50.0, so the foreign rate returns to 1 and the effect
        // left by the previous case is removed before the entry. A resident effect would take the
        // cycling path tested at the end.
        chars->set_equip_load(50.0f, &*params);
        chars->set_equip_weight_ignored(c.ignored);
        chars->set_foreign_equip_weight_rate(1.0f);
        if (carries(kt::no_equip_load::kSpEffect)) kt::chr_set::remove_speffect(world.main_player(), kt::no_equip_load::kSpEffect);
        world_entry();
        log.clear();
        kt::no_equip_load::tick();  // baseline, then the effect
        // Must come after the baseline tick. Set earlier, 0.04 would lower the baseline to 2 as
        // well, and 2 to 200 is ratio 100, which would pass for working.
        chars->set_foreign_equip_weight_rate(c.foreign_rate);
        world.advance_frames(1);
        // More ticks than a verdict needs, so that a repeated one would show. The sum below also
        // rules out a second verdict of another kind.
        for (int i = 0; i < 3; ++i) kt::no_equip_load::tick();
        EXPECT_EQ(log.count(c.verdict), 1u) << c.verdict;
        EXPECT_EQ(log.count("no_equip_load: WORKING") + log.count("no_equip_load: INERT") +
                      log.count("no_equip_load: WRONG MULTIPLIER"),
                  1u);
    }
    // A world entry with the effect still on: the entry is cycled and the verdict given again.
    chars->set_equip_weight_ignored(false);
    chars->set_foreign_equip_weight_rate(1.0f);
    world_entry();
    log.clear();
    kt::no_equip_load::tick();
    world.advance_frames(1);
    kt::no_equip_load::tick();
    kt::no_equip_load::tick();
    EXPECT_EQ(log.count("no_equip_load: row repatched after a load with the effect still resident"), 1u);
    EXPECT_EQ(log.count("no_equip_load: WORKING -- mode light wrote equipWeightChangeRate 100, max equip load 50.0 -> "
                        "5000.0"),
              1u);
}

TEST_F(ParameterTweaks, UpgradeCostConfigureLines) {
    struct Case {
        std::int64_t value;
        std::int32_t cap;
        const char* line;
    };
    // Values are clamped to 0 to 6, and 0 means off. INT64_MAX guards the order of steps: narrowed
    // to 32 bits before clamping it would become -1 and read as off instead of 6.
    const Case cases[] = {
        {0, 0, "flatten_regular_upgrades: off"},
        {-4, 0, "flatten_regular_upgrades: off"},
        {1, 1, "flatten_regular_upgrades: ON (cap regular steps at 1 stone(s)/level)"},
        {7, 6, "flatten_regular_upgrades: ON (cap regular steps at 6 stone(s)/level)"},
        {INT64_MAX, 6, "flatten_regular_upgrades: ON (cap regular steps at 6 stone(s)/level)"},
    };
    for (const auto& c : cases) {
        log.clear();
        kt::upgrade_cost::configure(c.value);
        // Compares the whole log, so configuring must write this line and no other.
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.line}) << c.value;
        EXPECT_EQ(kt::upgrade_cost::test_support::cap(), c.cap);
        // Configuring only stores the cap; a pass over the table has to apply it.
        EXPECT_EQ(kt::upgrade_cost::test_support::applied_cap(), -1);
    }
    // Off: the table is left as the game has it.
    load_tables();
    kt::upgrade_cost::configure(-4);
    kt::upgrade_cost::flatten_regular_upgrades();
    EXPECT_EQ(field<std::int8_t>(sim::holder::EquipMtrlSetParam, 2201, 32), 4);
}

TEST_F(ParameterTweaks, TheTickerWalksALargeTableOverSeveralFrames) {
    load_tables();
    // Replaces the three goods rows from load_tables(), so the total is 9000 + 2 + 1 + 1 + 2 =
    // 9006.
    params->load(sim::holder::EquipParamGoods,
                 table("EQUIP_PARAM_GOODS_ST", 0xB0, sim::RowBytes(0xB0).put(111, std::uint8_t{0xFF}), [] {
                     std::vector<std::uint32_t> ids;
                     for (std::uint32_t id = 1; id <= 9000; ++id) ids.push_back(id);
                     return ids;
                 }()));
    int frames = 0;
    // The limit of 10 ends the loop if the ticker never latches, and the frame count then fails
    // the test instead of hanging it.
    while (!kt::notif_ticker::test_support::latched() && frames < 10) {
        kt::notif_ticker::apply();
        ++frames;
    }
    EXPECT_EQ(frames, 3);
    // The last goods row and a gem row show that the walk resumed where it stopped and went on to
    // the other tables. The line comes once, with the total over all three frames.
    EXPECT_EQ(field<std::uint8_t>(sim::holder::EquipParamGoods, 9000, 111), 0xE7);
    EXPECT_EQ(field<std::uint8_t>(sim::holder::EquipParamGem, 11, 52), 0xCF);
    EXPECT_EQ(log.count("notif-ticker: set showDialogCondType=0 on 9006 item rows (ticker-only pickups)"), 1u);
}

}  // namespace parameter_tweaks_test
