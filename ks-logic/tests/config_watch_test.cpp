// The configuration watch's decisions: what a read of the file holds, and which edits ask for a
// reconnect or new probe switches.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "ks_logic/core/config_watch.hpp"

namespace config_watch_test {

namespace kcw = ks_logic::config_watch;

// The text must be valid JSON, since parse throws on a syntax error before read_watched sees
// anything.
kcw::WatchedConfig watched(std::string_view text) { return kcw::read_watched(boost::json::parse(text)); }

// A value of the wrong type is treated as if its key were absent: a url of 7 becomes an empty
// string, and a password of null or 3 becomes nullopt. Probes follow the same idea and keep
// booleans only, so "on" and 1 drop out of the map. A root that is not an object gives empty
// settings.
TEST(ConfigWatchRead, KeepsStringsOnly) {
    struct Case {
        std::string_view text;
        kcw::Settings settings;
        kcw::ProbeMap probes;
        bool password_in_file;
    };
    const Case cases[] = {
        {R"({"url":"ws://h:1","slot":"Tarn","password":"pw","seed":"S","sound_cue":true})",
         {"ws://h:1", "Tarn", "pw"}, {}, true},
        {R"({"url":"ws://h:1","slot":"Tarn","password":null})", {"ws://h:1", "Tarn", std::nullopt}, {}, false},
        {R"({"url":7,"slot":["Tarn"],"password":3})", {"", "", std::nullopt}, {}, false},
        {R"({"probes":{"b":false,"a":true,"s":"on","n":1}})", {}, {}, false},
        {R"(["ws://h:1","Tarn"])", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto w = watched(c.text);
        EXPECT_EQ(w.settings, c.settings);
        EXPECT_EQ(w.probes, c.probes);
        EXPECT_EQ(w.password_in_file, c.password_in_file);
    }
}

TEST(ConfigWatchSettings, ReconnectsOnAnExactChangeOfUrlSlotOrPasswordUnlessBlank) {
    const kcw::Settings base{"ws://h:1", "Tarn", "pw"};
    struct Case {
        const char* what;
        kcw::Settings now;
        bool due;
    };
    const Case cases[] = {
        {"unchanged", base, false},
        {"another url", {"ws://h:2", "Tarn", "pw"}, true},
        {"spaces around the url", {" ws://h:1 ", "Tarn", "pw"}, true},
        {"url of spaces only", {"   ", "Tarn", "pw"}, false},
        {"blank slot", {"ws://h:1", "\t", "pw"}, false},
        {"empty url with another slot", {"", "Moss", "pw"}, false},
        {"another slot", {"ws://h:1", "Moss", "pw"}, true},
        {"another password", {"ws://h:1", "Tarn", "pw2"}, true},
        {"password removed", {"ws://h:1", "Tarn", std::nullopt}, true},
        {"slot case", {"ws://h:1", "tarn", "pw"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kcw::WatchedConfig w;
        w.settings = c.now;
        auto result = kcw::changed_settings(base, w);
        EXPECT_EQ(result.has_value(), c.due);
        if (result) {
            // The result carries the new settings just as they were read, with surrounding spaces
            // left in place.
            EXPECT_EQ(*result, c.now);
        }
    }
    // Nothing stored at connect and nothing in the file: the same.
    kcw::WatchedConfig none;
    none.settings = {"ws://h:1", "Tarn", std::nullopt};
    EXPECT_FALSE(kcw::changed_settings({"ws://h:1", "Tarn", std::nullopt}, none));
}

TEST(ConfigWatchProbes, AnyDifferenceOfNamesOrValuesIsAChange) {
    const kcw::ProbeMap base{{"esd", true}, {"hover", false}};
    EXPECT_FALSE(kcw::changed_probes(base, base));
    EXPECT_EQ(kcw::changed_probes(base, {{"esd", false}, {"hover", false}}), (kcw::ProbeMap{{"esd", false}, {"hover", false}}));
    EXPECT_EQ(kcw::changed_probes(base, {{"esd", true}}), (kcw::ProbeMap{{"esd", true}}));
    // An emptied file still counts as a change: the result holds an empty map, which is not the
    // same as holding no result. In every changed case the whole new map comes back, not just the
    // entries that differ.
    EXPECT_EQ(kcw::changed_probes(base, {}), kcw::ProbeMap{});
    EXPECT_FALSE(kcw::changed_probes({}, {}));
}

}  // namespace config_watch_test
