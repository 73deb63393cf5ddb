// The client's files on a disk that fills and frees, and with links planted beside them, end to
// end: the whole client in the simulated host against the test server fixture over loopback. The
// disk refuses writes through the platform's write seam, as a full one does (ENOSPC), for every
// file of the client's folder.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kestrune_tessary/runtime/save_files.hpp"
#include "ks_test/temp_dir.hpp"
#include "ks_base/log.hpp"
#include "platform/os/files.hpp"
#include "received_road.hpp"

namespace failing_disk_road_test {

using received_road::Road;
namespace fs = std::filesystem;

// The game's flag blocks, the band (75) that holds the client's save marker among them.
const std::vector<platform::host::sim::FlagBlock> kWithBand = {{0}, {75}, {76}, {1000}, {10019}};

constexpr std::string_view kFull = "No space left on device";

// A disk that turns away every write of the client's folder while it is full.
class Disk {
public:
    explicit Disk(fs::path folder) {
        platform::os::set_write_fault([folder = std::move(folder), full = full_](const fs::path& target) {
            return full->load() && target.parent_path() == folder ? ENOSPC : 0;
        });
    }
    ~Disk() { platform::os::set_write_fault({}); }
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;
    void fill() { full_->store(true); }
    void free() { full_->store(false); }

private:
    std::shared_ptr<std::atomic<bool>> full_ = std::make_shared<std::atomic<bool>>(false);
};

// Frames until `done` holds, for at most `patience` of real time: the writer's back-off between
// two attempts is real time, whatever the frames do.
bool frames_until_for(Road& road, const std::function<bool()>& done,
                      std::chrono::seconds patience = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    road.frames_until([&] { return done() || std::chrono::steady_clock::now() > give_up; },
                      std::numeric_limits<int>::max());
    return done();
}

// Lines of the client window (the connection log) that hold `text`.
std::size_t said(Road& road, std::string_view text) {
    std::size_t n = 0;
    for (const auto& entry : road.core().driver.log) {
        n += tessary_rs::client::to_string(entry.text).find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

std::size_t toasted(Road& road, std::string_view text) {
    const auto& toasts = road.core().toasts.toasts;
    return static_cast<std::size_t>(
        std::count_if(toasts.begin(), toasts.end(), [&](const auto& t) { return t.text.find(text) != std::string::npos; }));
}

::testing::AssertionResult all_held_once(Road& road) {
    for (const std::int64_t item : {7001, 7002, 7003, 7004}) {
        if (road.held(item) != road.copies(item)) {
            return ::testing::AssertionFailure() << "item " << item << " held " << road.held(item) << " times, sent for "
                                                 << road.copies(item);
        }
    }
    return ::testing::AssertionSuccess();
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class FailingDiskRoad : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("RECONCILE_GRANT_INTERVAL_MS", "0", 1); }
    void TearDown() override {
        ::unsetenv("RECONCILE_APPLY");
        ::unsetenv("RECONCILE_GRANT_INTERVAL_MS");
    }
    ks_base::log::Capture log;
};

// The disk fills while items arrive: the writes of the client's files fail and are made again
// until they land, the player is told once that the file cannot be written and once that it is
// written again, and the older grant path hands out nothing while its cursor cannot reach the
// disk. The game saves meanwhile; once the disk frees, the client is restarted: every item is
// held exactly once, in every mode of delivery.
TEST_F(FailingDiskRoad, WritesThatFailAreMadeAgainAndNothingIsDoubledOrLostOnceTheDiskFrees) {
    struct Mode {
        const char* name;
        const char* apply;  // RECONCILE_APPLY, unset for the default
        bool older_path;    // the older grant path delivers the plain goods
    };
    const Mode modes[] = {
        {"none", "none", true},   {"flags", "flags", true},    {"goods", "goods", true},
        {"ledger", "ledger", false}, {"default", nullptr, false},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        mode.apply ? ::setenv("RECONCILE_APPLY", mode.apply, 1) : ::unsetenv("RECONCILE_APPLY");
        Road road;
        road.flag_blocks = kWithBand;
        Disk disk(road.dir);
        road.send({7001});
        road.launch();
        ASSERT_TRUE(frames_until_for(road, [&] { return road.delivered() && all_held_once(road); }));
        road.frames(60);

        disk.fill();
        road.send({7004});  // the key: held once at most
        const std::string cannot = fmt::format(": {}; items wait until it can", kFull);
        ASSERT_TRUE(frames_until_for(road, [&] { return said(road, cannot) > 0; })) << "never told";
        EXPECT_TRUE(said(road, "cannot write ty_save_Road_Seed_Tarn.json" + cannot) +
                        said(road, "cannot write reconcile.json" + cannot) >= 1);
        EXPECT_GE(toasted(road, cannot), 1u);
        // More items while the file lags: the older path grants none of them.
        road.send({7002, 7003});
        ASSERT_TRUE(road.frames_until([&] {
            auto* client = road.core().driver.connected_client();
            return client != nullptr && client->received_items.size() == road.sent_total();
        }));
        road.frames(120);
        EXPECT_TRUE(kestrune_tessary::runtime::save_writes_failing(road.dir));
        if (mode.older_path) {
            EXPECT_EQ(road.held(7002), 0u) << "granted while its cursor could not reach the disk";
            EXPECT_EQ(road.held(7003), 0u);
        }
        // While the disk stays full, the write that failed is made again, with nothing new behind it.
        EXPECT_TRUE(frames_until_for(road, [&] {
            for (const auto& status : kestrune_tessary::runtime::save_write_statuses()) {
                if (status.target.parent_path() == road.dir && status.failing && status.attempts >= 2) return true;
            }
            return false;
        })) << "a failed write was never made again";
        const std::size_t told = said(road, cannot);
        road.save_point();  // the game saves what the character holds now

        disk.free();
        ASSERT_TRUE(frames_until_for(road, [&] {
            return !kestrune_tessary::runtime::save_writes_failing(road.dir) && road.delivered() && all_held_once(road) &&
                   said(road, " is written again; items go on") > 0;
        })) << "the writes were never made again";
        EXPECT_EQ(said(road, cannot), told) << "told once per streak of failures";
        EXPECT_TRUE(log.contains("written again after "));

        road.restart();
        ASSERT_TRUE(frames_until_for(road, [&] { return road.delivered(); }));
        road.frames(300);
        EXPECT_TRUE(all_held_once(road)) << "doubled or lost after the restart";
        road.shut_down();
        log.clear();
    }
}

// Links planted in the client's folder at the temporary names its writes may take (the fixed
// name older builds used, and the next names of this process), and a reconcile.json that is a
// link: the file outside the folder they point at is never written; reconcile.json is replaced by
// a file of the client's own; the fixed-name links are removed when persistence is armed.
TEST_F(FailingDiskRoad, LinksPlantedInTheClientsFolderNeverRedirectItsWrites) {
    ::setenv("RECONCILE_APPLY", "ledger", 1);
    ks_test::TempDir outside("ks-victims");
    const fs::path victim = outside.path() / "victim.txt";
    const fs::path store_victim = outside.path() / "store-victim.txt";
    std::ofstream(victim, std::ios::binary) << "not the client's";
    std::ofstream(store_victim, std::ios::binary) << "not the client's either";

    Road road;
    road.flag_blocks = kWithBand;
    const fs::path store = road.dir / "reconcile.json";
    // The names the next writes of this process take come after the one a write takes now.
    const auto probe = platform::os::TemporaryFile::create(road.dir / "probe");
    ASSERT_TRUE(probe.has_value());
    const std::string probe_name = probe->path().filename().string();
    const unsigned serial = static_cast<unsigned>(std::stoul(probe_name.substr(probe_name.rfind('-') + 1)));
    for (const fs::path& target : {road.save_file(), store}) {
        fs::create_symlink(victim, target.string() + ".tmp");
        for (unsigned next = serial + 1; next <= serial + 6; ++next) {
            fs::create_symlink(victim, fmt::format("{}.{}-{}.tmp", target.string(), ::getpid(), next));
        }
    }
    fs::create_symlink(store_victim, store);

    road.send({7001, 7002});
    road.launch();
    ASSERT_TRUE(frames_until_for(road, [&] { return road.delivered() && all_held_once(road); }));
    road.send({7003});
    ASSERT_TRUE(frames_until_for(road, [&] { return road.delivered() && all_held_once(road); }));
    road.shut_down();

    EXPECT_EQ(slurp(victim), "not the client's");
    EXPECT_EQ(slurp(store_victim), "not the client's either");
    EXPECT_FALSE(fs::is_symlink(store)) << "reconcile.json is replaced by the client's own file";
    EXPECT_NE(slurp(store).find("\"entries\""), std::string::npos);
    EXPECT_EQ(road.saved_cursor(), 3);
    for (const fs::path& target : {road.save_file(), store}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".tmp"))) << "stale at arming: " << target;
    }
}

}  // namespace failing_disk_road_test
