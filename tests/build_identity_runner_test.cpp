// What names the build in a running client: the log's session banner and the client window's
// title carry the same release and the same revision, the commit the source was checked out at.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <regex>
#include <string>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace build_identity_runner_test {

constexpr std::string_view kRoom = R"({
  "seed_name": "Banner Seed",
  "games": {"Kestrune": {"item_name_to_id": {"Herb": 7001}, "location_name_to_id": {"Chest": 9001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {}}}]
})";

TEST(BuildIdentityRunner, TheBannerAndTheWindowTitleNameOneReleaseAndTheCheckedOutRevision) {
    auto room = fixture::parse_room(boost::json::parse(kRoom));
    ASSERT_TRUE(room.has_value()) << room.error();
    auto server = fixture::TestServer::start({.room = std::move(*room)});
    ASSERT_TRUE(server.has_value()) << server.error();
    ks_test::ClientDir dir("build-identity");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           (*server)->url("ws")));
    dir.write("scenario.json", R"([
      {"do": "wait_for", "log": "=== KS-TY client ", "seconds": 120},
      {"do": "wait_for_overlay", "window": "###ty-client-overlay", "text": "[Connected]"}
    ])");
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;

    std::smatch banner, title;
    ASSERT_TRUE(std::regex_search(r.log, banner, std::regex(R"(=== KS-TY client (\S+) \(([0-9a-f]{12}) @ )"))) << r.log;
    ASSERT_TRUE(std::regex_search(r.out, title, std::regex(R"(Tessary Client (\S+) \(([0-9a-f]{12})\) \[Connected\])")))
        << r.out;
    EXPECT_EQ(banner[1].str(), title[1].str());
    EXPECT_EQ(banner[2].str(), title[2].str());
    // Built from a checkout, the revision is its commit, not the placeholder of a source that has
    // none.
    if (std::filesystem::exists(std::filesystem::path(KS_SOURCE_DIR) / ".git")) {
        EXPECT_NE(banner[2].str(), "000000000000");
    }
}

}  // namespace build_identity_runner_test
