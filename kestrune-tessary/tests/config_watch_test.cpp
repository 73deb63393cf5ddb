// The configuration watch over a real "tyconfig.json" in a scratch folder: which edits reconnect,
// which apply probes live, the once-a-second throttle, and the password kept in the credential
// storage standing in for a file that names none.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "kestrune_tessary/core/config_watch.hpp"
#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "session_support.hpp"
#include "shared/core_driver.hpp"
#include "ks_test/temp_dir.hpp"
#include "platform/os/credentials.hpp"
#include "shared/config.hpp"
#include "ks_base/log.hpp"

namespace config_watch_test {

namespace fs = std::filesystem;
namespace cw = kestrune_tessary::config_watch;
using namespace std::chrono_literals;

// The folder the reads off the frame look in.
fs::path g_folder;
std::optional<fs::path> scratch_folder() { return g_folder; }

class ConfigWatch : public ::testing::Test {
protected:
    void SetUp() override {
        cw::reset_for_tests();
        g_folder = dir;
    }
    void TearDown() override {
        kestrune_tessary::runtime::drain_file_jobs();
        cw::reset_for_tests();
    }

    void write(std::string_view text) { std::ofstream(dir / "tyconfig.json", std::ios::binary | std::ios::trunc) << text; }

    // The poll at `at` and, once the worker has read the file, the outcome it hands the frame.
    cw::ConfigWatchOutcome read_at(ks_base::Clock::Monotonic at) {
        auto first = cw::poll_off_frame(at, scratch_folder, store);
        kestrune_tessary::runtime::drain_file_jobs();
        auto taken = cw::poll_off_frame(at, scratch_folder, store);
        EXPECT_FALSE(first.reconnect || first.probes || first.unusable_url) << "an outcome with no read under way";
        return taken;
    }
    // One poll a whole second after the previous one, so that the throttle never hides it.
    cw::ConfigWatchOutcome poll() {
        now += 1s;
        return read_at(now);
    }

    // The connection the slot-data application recorded.
    void connected(std::optional<std::string> password = std::nullopt, cw::ProbeMap probes = {}) {
        cw::set_baseline("ws://127.0.0.1:38281", "Tarn", std::move(password));
        cw::set_probe_baseline(std::move(probes));
    }

    ks_test::TempDir scratch{"ks-config-watch"};
    const fs::path& dir = scratch.path();
    ks_base::Clock::Monotonic now{std::chrono::seconds(100)};
    platform::os::MemoryCredentialStore store;
    ks_base::log::Capture log;
};

constexpr std::string_view kWatchedFile = R"({"url":"ws://127.0.0.1:38281","slot":"Tarn","seed":"S","password":null})";

TEST_F(ConfigWatch, EditsOfUrlSlotOrPasswordReconnectOnceAndOtherKeysNever) {
    struct Case {
        const char* what;
        std::string_view file;
        std::optional<cw::Settings> reconnect;
    };
    const Case cases[] = {
        {"unchanged", kWatchedFile, std::nullopt},
        {"seed and sound_cue", R"({"url":"ws://127.0.0.1:38281","slot":"Tarn","seed":"T","sound_cue":false})",
         std::nullopt},
        {"client_version", R"({"url":"ws://127.0.0.1:38281","slot":"Tarn","client_version":"9.9.9"})", std::nullopt},
        {"another slot", R"({"url":"ws://127.0.0.1:38281","slot":"Moss"})",
         cw::Settings{"ws://127.0.0.1:38281", "Moss", std::nullopt}},
        {"another url", R"({"url":"ws://127.0.0.1:40000","slot":"Tarn"})",
         cw::Settings{"ws://127.0.0.1:40000", "Tarn", std::nullopt}},
        {"spaces around the url", R"({"url":" ws://127.0.0.1:38281 ","slot":"Tarn"})",
         cw::Settings{" ws://127.0.0.1:38281 ", "Tarn", std::nullopt}},
        {"a password added", R"({"url":"ws://127.0.0.1:38281","slot":"Tarn","password":"pw"})",
         cw::Settings{"ws://127.0.0.1:38281", "Tarn", "pw"}},
        {"blank url", R"({"url":"  ","slot":"Tarn"})", std::nullopt},
        {"blank slot", R"({"url":"ws://127.0.0.1:40000","slot":""})", std::nullopt},
        {"not JSON", R"({"url":"ws://127.0.0.1:40000","slot":"Moss")", std::nullopt},
        {"an array", R"(["ws://127.0.0.1:40000","Moss"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cw::reset_for_tests();
        log.clear();
        connected();
        write(c.file);
        auto first = poll();
        EXPECT_EQ(first.reconnect, c.reconnect);
        EXPECT_EQ(log.count("config hot-reload: tyconfig.json changed"), c.reconnect ? 1u : 0u);
        // The baseline now holds what was reconnected to: the same file asks for nothing more.
        EXPECT_FALSE(poll().reconnect);
    }
    EXPECT_FALSE(log.contains("pw"));
}

TEST_F(ConfigWatch, ABlankedUrlLeavesTheBaselineSoRestoringItReconnectsNothing) {
    connected();
    write(R"({"url":"","slot":"Tarn"})");
    EXPECT_FALSE(poll().reconnect);
    write(kWatchedFile);
    EXPECT_FALSE(poll().reconnect);
}

TEST_F(ConfigWatch, AFileWithoutPasswordStandsForTheStoredOne) {
    // The client itself writes "password": null and keeps the password in the storage.
    ASSERT_TRUE(store.write(shared::config::credential_target("ws://127.0.0.1:38281", "Tarn"), "pw"));
    connected("pw");
    write(kWatchedFile);
    EXPECT_FALSE(poll().reconnect);
    write(R"({"url":"ws://127.0.0.1:38281","slot":"Tarn"})");
    EXPECT_FALSE(poll().reconnect);

    // Another slot has nothing stored: it is connected to without a password.
    write(R"({"url":"ws://127.0.0.1:38281","slot":"Moss","password":null})");
    EXPECT_EQ(poll().reconnect, (cw::Settings{"ws://127.0.0.1:38281", "Moss", std::nullopt}));

    // With nothing stored, removing the password key while one was connected reconnects without.
    cw::reset_for_tests();
    connected("other");
    write(kWatchedFile);
    EXPECT_EQ(poll().reconnect, (cw::Settings{"ws://127.0.0.1:38281", "Tarn", "pw"}));
    cw::reset_for_tests();
    ASSERT_TRUE(store.remove(shared::config::credential_target("ws://127.0.0.1:38281", "Tarn")));
    connected("pw");
    EXPECT_EQ(poll().reconnect, (cw::Settings{"ws://127.0.0.1:38281", "Tarn", std::nullopt}));
}

TEST_F(ConfigWatch, ProbeChangesApplyLiveWithoutAReconnect) {
    connected(std::nullopt, {{"esd", true}});
    struct Step {
        std::string_view file;
        std::optional<cw::ProbeMap> probes;
        std::string_view line;
    };
    // An edit the next launch would refuse (a probe that is not a boolean, an array not of
    // the record's fields) applies nothing and is warned about, once.
    const Step steps[] = {
        {R"({"url":"ws://127.0.0.1:38281","slot":"Tarn","probes":{"esd":true}})", std::nullopt, ""},
        {R"({"url":"ws://127.0.0.1:38281","slot":"Tarn","probes":{"esd":false,"x":"on","hover":true}})", std::nullopt,
         "config hot-reload: failed to parse tyconfig.json: line 1 column 74: invalid type: string \"on\", expected a "
         "boolean -- the settings in force are kept"},
        {R"({"url":"ws://127.0.0.1:38281","slot":"Tarn","probes":{"esd":false,"x":"on","hover":true}})", std::nullopt,
         ""},
        {R"({"url":"ws://127.0.0.1:38281","slot":"Tarn","probes":{"esd":false,"hover":true}})",
         cw::ProbeMap{{"esd", false}, {"hover", true}}, "config hot-reload: probes changed (2 keys) -- applying live"},
        {R"({"url":"ws://127.0.0.1:38281","slot":"Tarn"})", cw::ProbeMap{},
         "config hot-reload: probes changed (0 keys) -- applying live"},
        {R"([1,2])", std::nullopt,
         "config hot-reload: failed to parse tyconfig.json: line 1 column 2: invalid type: integer `1`, expected a "
         "map -- the settings in force are kept"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.file);
        log.clear();
        write(step.file);
        auto outcome = poll();
        EXPECT_EQ(outcome.probes, step.probes);
        EXPECT_FALSE(outcome.reconnect);
        if (!step.line.empty()) {
            EXPECT_EQ(log.count(step.line), 1u) << ::testing::PrintToString(log.messages());
        } else {
            EXPECT_FALSE(log.contains("probes changed"));
            EXPECT_FALSE(log.contains("config hot-reload: failed"));
        }
    }
    // An array holds no probes: against a baseline with probes that is a change.
    cw::reset_for_tests();
    connected(std::nullopt, {{"esd", true}});
    write(R"([{}, "ws://127.0.0.1:38281", "Tarn", "", null, null])");
    EXPECT_EQ(poll().probes, cw::ProbeMap{});
}

TEST_F(ConfigWatch, TheFileIsReadAtMostOnceASecond) {
    connected();
    write(R"({"url":"ws://127.0.0.1:38281","slot":"Moss"})");
    EXPECT_TRUE(read_at(now).reconnect);
    write(R"({"url":"ws://127.0.0.1:38281","slot":"Wren"})");
    EXPECT_FALSE(read_at(now + 999ms).reconnect);
    EXPECT_EQ(read_at(now + 1s).reconnect, (cw::Settings{"ws://127.0.0.1:38281", "Wren", std::nullopt}));
}

TEST_F(ConfigWatch, BeforeAnyConnectionTheFirstReadIsAdopted) {
    write(R"({"url":"ws://127.0.0.1:38281","slot":"Moss","probes":{"esd":true}})");
    auto first = poll();
    EXPECT_FALSE(first.reconnect);
    EXPECT_FALSE(first.probes);
    write(R"({"url":"ws://127.0.0.1:38281","slot":"Wren","probes":{"esd":true}})");
    EXPECT_TRUE(poll().reconnect);
}

// A file that has settled (written a while ago) and keeps its size and time is not read again; every
// edit that changes either, and a password changed in the storage alone, is still seen.
TEST_F(ConfigWatch, ASettledUnchangedFileIsNotReadAgainButEveryChangeIsSeen) {
    const fs::path file = dir / "tyconfig.json";
    const auto settled = fs::file_time_type::clock::now() - 1h;
    const auto write_settled = [&](std::string_view text, fs::file_time_type when) {
        write(text);
        fs::last_write_time(file, when);
    };
    connected();
    write_settled(kWatchedFile, settled);
    EXPECT_FALSE(poll().reconnect);

    // Not read again: content swapped behind the same size and time still gives the cached view.
    write_settled(R"({"url":"ws://127.0.0.1:38281","slot":"Otto","seed":"S","password":null})", settled);
    EXPECT_FALSE(poll().reconnect);

    // The same size, another time.
    write_settled(R"({"url":"ws://127.0.0.1:38281","slot":"Moss","seed":"S","password":null})", settled + 1s);
    EXPECT_EQ(poll().reconnect, (cw::Settings{"ws://127.0.0.1:38281", "Moss", std::nullopt}));
    // Another size, the same time.
    write_settled(R"({"url":"ws://127.0.0.1:38281","slot":"Wren"})", settled + 1s);
    EXPECT_EQ(poll().reconnect, (cw::Settings{"ws://127.0.0.1:38281", "Wren", std::nullopt}));
    // The same size and time but written just now: read, since a second write in the same time
    // granule would look the same.
    write(R"({"url":"ws://127.0.0.1:38281","slot":"Tarn"})");
    const auto now_time = fs::last_write_time(file);
    EXPECT_EQ(poll().reconnect, (cw::Settings{"ws://127.0.0.1:38281", "Tarn", std::nullopt}));
    write(R"({"url":"ws://127.0.0.1:38281","slot":"Fenn"})");
    fs::last_write_time(file, now_time);
    EXPECT_EQ(poll().reconnect, (cw::Settings{"ws://127.0.0.1:38281", "Fenn", std::nullopt}));

    // The file untouched, the stored password changed: the storage is asked at every poll.
    write_settled(R"({"url":"ws://127.0.0.1:38281","slot":"Tarn"})", settled + 2s);
    EXPECT_EQ(poll().reconnect, (cw::Settings{"ws://127.0.0.1:38281", "Tarn", std::nullopt}));
    EXPECT_FALSE(poll().reconnect);
    ASSERT_TRUE(store.write(shared::config::credential_target("ws://127.0.0.1:38281", "Tarn"), "pw"));
    EXPECT_EQ(poll().reconnect, (cw::Settings{"ws://127.0.0.1:38281", "Tarn", "pw"}));

    // Removed: nothing to compare, as before.
    fs::remove(file);
    EXPECT_FALSE(poll().reconnect);
    EXPECT_FALSE(poll().probes);
}

// Off the frame the poll hands the read to the file-jobs worker and returns at once; the read's
// outcome comes with the first poll after it is done, once.
TEST_F(ConfigWatch, OffTheFrameTheReadIsTheWorkersAndItsOutcomeComesWithALaterPoll) {
    g_folder = dir;
    connected();
    write(R"({"url":"ws://127.0.0.1:40000","slot":"Tarn","seed":"S","password":null})");
    now += 1s;
    EXPECT_FALSE(cw::poll_off_frame(now, scratch_folder, store).reconnect);
    kestrune_tessary::runtime::drain_file_jobs();
    now += 10ms;
    const auto outcome = cw::poll_off_frame(now, scratch_folder, store);
    ASSERT_TRUE(outcome.reconnect);
    EXPECT_EQ(outcome.reconnect->url, "ws://127.0.0.1:40000");
    EXPECT_EQ(outcome.reconnect->slot, "Tarn");
    now += 10ms;
    EXPECT_FALSE(cw::poll_off_frame(now, scratch_folder, store).reconnect);
    kestrune_tessary::runtime::drain_file_jobs();
}

// A read whose outcome a save of the file voided (a connect from the overlay started one while
// the read waited for the worker) leaves the baselines where they were: the next read finds the
// edit again and it is acted on.
TEST_F(ConfigWatch, AnEditWhoseReadASaveVoidedIsActedOnByTheNextRead) {
    connected(std::nullopt, {{"esd", true}});
    write(R"({"url":"ws://127.0.0.1:38281","slot":"Moss","probes":{"esd":false}})");
    // The worker is busy with another job when the read is handed to it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    kestrune_tessary::runtime::run_file_job([released] { released.wait(); });
    now += 1s;
    EXPECT_FALSE(cw::poll_off_frame(now, scratch_folder, store).probes);
    // The player connects from the overlay meanwhile: its settings are saved.
    session_test::Harness harness;
    auto session = harness.core(harness.config());
    ASSERT_TRUE(session);
    EXPECT_TRUE(shared::core::connect(session->driver, "ws://127.0.0.1:1", "Tarn", std::nullopt).has_value());
    shared::core::wait_for_driver_jobs();
    release.set_value();
    kestrune_tessary::runtime::drain_file_jobs();
    now += 10ms;
    const auto voided = cw::poll_off_frame(now, scratch_folder, store);
    EXPECT_FALSE(voided.probes);
    EXPECT_FALSE(voided.reconnect);
    EXPECT_FALSE(log.contains("config hot-reload:")) << "a voided read is not acted on";

    const auto next = poll();
    EXPECT_EQ(next.probes, (cw::ProbeMap{{"esd", false}}));
    EXPECT_EQ(next.reconnect, (cw::Settings{"ws://127.0.0.1:38281", "Moss", std::nullopt}));
    EXPECT_FALSE(poll().probes);
}

TEST(ConfigWatchProbes, CollectsBooleanMembersInNameOrder) {
    auto probes = boost::json::parse(R"({"c":false,"b":1,"a":true,"d":"true","e":null})").as_object();
    const std::vector<std::pair<std::string, bool>> want{{"a", true}, {"c", false}};
    EXPECT_EQ(cw::collect_bool_probes(probes), want);
}

}  // namespace config_watch_test
