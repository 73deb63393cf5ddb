// The parameter tweaks' options through a session's slot-data application: each module switched
// and configured with its line, malformed values read as their defaults.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/gameplay/no_equip_load.hpp"
#include "kestrune_tessary/gameplay/no_fall_damage.hpp"
#include "kestrune_tessary/gameplay/no_weapon_reqs.hpp"
#include "kestrune_tessary/gameplay/spell_slot_length.hpp"
#include "kestrune_tessary/gameplay/upgrade_cost.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace parameter_tweaks_session_test {

namespace kc = kestrune_tessary::core;
namespace kt = kestrune_tessary;
using session_test::Harness;

// Feeds slot-data JSON to a session and reads the result back from the tweak modules, through
// their test accessors and the captured log. The modules keep their switches in process-wide state
// rather than in the session. TearDown therefore puts all five back to off, so that one test's
// options don't reach the next.
class TweaksSession : public session_test::SlotDataSession {
protected:
    void TearDown() override {
        kt::upgrade_cost::configure(0);
        kt::no_equip_load::configure(ks_logic::options::NoEquipLoadMode::off());
        kt::no_weapon_reqs::set_enabled(false);
        kt::spell_slot_length::set_enabled(false);
        kt::no_fall_damage::set_enabled(false);
    }
};

TEST_F(TweaksSession, EveryTweakSwitchedOnWithItsLine) {
    // The 9 is clamped to 6, the highest cap. No key here names the spell-slot module, yet it must
    // be on after this application.
    apply(R"({"options": {"flatten_regular_upgrades": 9, "no_equip_load": 2, "no_fall_damage": true,
                          "no_weapon_requirements": true, "auto_equip": true}})");
    EXPECT_EQ(kt::upgrade_cost::test_support::cap(), 6);
    EXPECT_TRUE(log.contains("flatten_regular_upgrades: ON (cap regular steps at 6 stone(s)/level)"));
    EXPECT_EQ(kt::no_equip_load::test_support::mode(), kt::no_equip_load::Mode::Medium);
    EXPECT_TRUE(log.contains("no_equip_load: enabled, mode medium (SpEffect 20012080 equipWeightChangeRate -> 3)"));
    EXPECT_TRUE(kt::no_fall_damage::enabled());
    EXPECT_TRUE(log.contains("no_fall_damage: enabled (fallDamageRate-0 SpEffect 20010827, spirit-spring style)"));
    EXPECT_TRUE(kt::no_weapon_reqs::test_support::enabled());
    EXPECT_TRUE(log.contains("no_weapon_requirements: enabled (runtime param zeroing)"));
    EXPECT_TRUE(kt::spell_slot_length::test_support::enabled());
}

TEST_F(TweaksSession, MalformedValuesAreTheirDefaults) {
    struct Case {
        const char* slot_data;
        std::int32_t cap;
        kt::no_equip_load::Mode mode;
        const char* line;
    };
    // A wrong type is not rounded: 2.5 gives cap 0, and 1.0 gives Off although the integer 1 would
    // be Light. A boolean true does count as 1, giving cap 1 and Light, and the older-style key in
    // the last row drives the same cap.
    const Case cases[] = {
        {R"({"options": {"flatten_regular_upgrades": -3, "no_equip_load": 5}})", 0, kt::no_equip_load::Mode::Off,
         "no_equip_load: slot_data asked for mode 5, which this client does not know. Treating it as OFF."},
        {R"({"options": {"flatten_regular_upgrades": 2.5, "no_equip_load": 1.0}})", 0, kt::no_equip_load::Mode::Off,
         "flatten_regular_upgrades: off"},
        {R"({"options": {"reduce_non_somber_upgrade_cost": true, "no_equip_load": true}})", 1,
         kt::no_equip_load::Mode::Light, "flatten_regular_upgrades: ON (cap regular steps at 1 stone(s)/level)"},
    };
    // Modules are not switched off between rows, so each expectation is about what this
    // application itself set.
    for (const auto& c : cases) {
        // Cleared per row so that a line logged for an earlier row can't satisfy this one.
        log.clear();
        apply(c.slot_data);
        EXPECT_EQ(kt::upgrade_cost::test_support::cap(), c.cap) << c.slot_data;
        EXPECT_EQ(kt::no_equip_load::test_support::mode(), c.mode) << c.slot_data;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        // No row mentions no_fall_damage, so an absent key must leave it off.
        EXPECT_FALSE(kt::no_fall_damage::enabled());
        state.reset();
        h.server.reset();
    }
}

}  // namespace parameter_tweaks_session_test
