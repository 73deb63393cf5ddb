// One release number and one revision for everything that names the build: the client window's
// title, the session banner (also the tandem probe's "client:" line), and the update check's "this
// build" and "you have" texts.

#include <gtest/gtest.h>

#include <string>

#include "kestrune_tessary/runtime/version.hpp"
#include "ks_logic/core/release.hpp"
#include "ks_logic/integrations/update_check.hpp"
#include "shared/overlay.hpp"

namespace release_number_test {

TEST(ReleaseNumber, TheTitleTheBannerAndTheUpdateCheckNameOneRelease) {
    const std::string release(ks_logic::release::version());
    // The release the published update manifests and the seeds' tyworld are compared with.
    EXPECT_EQ(release, "1.0.0");
    const std::string named = release + " (" + std::string(ks_logic::release::revision());
    EXPECT_EQ(shared::overlay::client_version_text(), named + ")");
    EXPECT_TRUE(kestrune_tessary::runtime::client_version_text().starts_with(named + " @ "))
        << kestrune_tessary::runtime::client_version_text();
    const auto manifest = ks_logic::update_check::parse_manifest(
        R"({"version": "9.0.0", "contract": "189fbb37", "url": "https://example.test/get"})");
    ASSERT_TRUE(manifest);
    const auto notice = ks_logic::update_check::describe_update(release, ks_logic::update_check::kBuildContract, *manifest);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("(you have v" + release + ")"), std::string::npos) << *notice;
}

}  // namespace release_number_test
