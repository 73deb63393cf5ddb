// The update check's decisions on the fetched text.
#include "ks_logic/integrations/update_check.hpp"
#include "ks_logic/core/release.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace update_check_test {

using namespace ks_logic::update_check;

// Doubled braces are fmt's escape for a literal brace, so the text ends with the `extra`
// placeholder followed by the closing brace. `extra` must therefore bring its own leading comma.
// Nothing is escaped for JSON, so a quote inside an argument would break the document.
std::string manifest_json(const char* version, const char* contract, const char* extra = "") {
    return fmt::format(R"({{"version": "{}", "contract": "{}", "url": "https://example.test/get"{}}})", version,
                       contract, extra);
}

// The placeholder takes the published version, while v1.0.0 is written out. These expectations
// therefore hold as long as the build's own version is 1.0.0, and a version bump has to change
// both texts and the table of cases below.
constexpr const char* kSame =
    "Tessary: v{} is out (you have v1.0.0). Same contract -- safe to update even mid-seed. https://example.test/get";
constexpr const char* kNew =
    "Tessary: v{} is out with a NEW CONTRACT (you have v1.0.0). Finish this seed on your current client + tyworld "
    "pair; new seeds need both halves updated. https://example.test/get";

struct VerdictCase {
    const char* version;
    const char* contract;
    UpdateVerdict verdict;
};

// GoogleTest finds this overload through the namespace of VerdictCase; without it a failing case
// would be shown as raw bytes.
void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.version << " contract/" << c.contract;
}

class UpdateVerdicts : public ::testing::TestWithParam<VerdictCase> {};

// The verdict and the notice are checked from the same manifest, so the enum value and the
// sentence shown for it cannot drift apart.
TEST_P(UpdateVerdicts, AgainstThisBuild) {
    const auto manifest = parse_manifest(manifest_json(GetParam().version, GetParam().contract));
    // Must be an ASSERT: the lines below dereference the manifest, which is undefined when parsing
    // gave nothing.
    ASSERT_TRUE(manifest);
    EXPECT_EQ(compare_versions(ks_logic::release::version(), kBuildContract, *manifest), GetParam().verdict);
    const auto notice = describe_update(ks_logic::release::version(), kBuildContract, *manifest);
    switch (GetParam().verdict) {
    case UpdateVerdict::NotNewer:
        EXPECT_EQ(notice, std::nullopt);
        break;
    case UpdateVerdict::NewerSameContract:
        EXPECT_EQ(notice, fmt::format(fmt::runtime(kSame), GetParam().version));
        break;
    case UpdateVerdict::NewerNewContract:
        EXPECT_EQ(notice, fmt::format(fmt::runtime(kNew), GetParam().version));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Published, UpdateVerdicts,
    ::testing::Values(VerdictCase{"1.0.1", "189FBB37", UpdateVerdict::NewerSameContract},
                      VerdictCase{"1.0.1", "189fbb37", UpdateVerdict::NewerSameContract},
                      // Only the first eight characters name the contract.
                      VerdictCase{"1.0.1", "189fbb37-extra", UpdateVerdict::NewerSameContract},
                      VerdictCase{"1.0.1", "189fbb38", UpdateVerdict::NewerNewContract},
                      VerdictCase{"2.0.0-rc.1", "ffffffff", UpdateVerdict::NewerNewContract},
                      VerdictCase{"1.0.0.1", "189fbb37", UpdateVerdict::NewerSameContract},
                      VerdictCase{"1.0.0+f1", "189fbb37", UpdateVerdict::NewerSameContract},
                      VerdictCase{"1.0.0", "189fbb38", UpdateVerdict::NotNewer},
                      VerdictCase{"1.0.0+build.9", "189fbb37", UpdateVerdict::NotNewer},
                      VerdictCase{"1.0.0-rc.1", "189fbb37", UpdateVerdict::NotNewer},
                      VerdictCase{"0.9.9", "189fbb37", UpdateVerdict::NotNewer}));

// Either side may be unreadable; the second line would be an update if "one" were a version. The
// manifests are built by hand because parse_manifest turns down an invalid version.
TEST(UpdateVerdicts, AnUnreadableVersionIsNeverNewer) {
    EXPECT_EQ(compare_versions("1.0.0", kBuildContract, {"banana", "189fbb37", "u"}), UpdateVerdict::NotNewer);
    EXPECT_EQ(compare_versions("one", kBuildContract, {"9.0.0", "189fbb37", "u"}), UpdateVerdict::NotNewer);
}

// The label becomes part of the test's name, so it must be unique in the table and use just
// letters, digits and underscores.
struct ManifestCase {
    const char* label;
    std::string text;
    bool accepted;
};

void PrintTo(const ManifestCase& c, std::ostream* os) {
    *os << c.text;
}

class UpdateManifests : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(UpdateManifests, AreReadOrRejectedWhole) {
    EXPECT_EQ(parse_manifest(GetParam().text).has_value(), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, UpdateManifests,
    ::testing::Values(
        ManifestCase{"plain", manifest_json("1.0.1", "189fbb37"), true},
        ManifestCase{"extra_members_ignored", manifest_json("1.0.1", "189fbb37", R"(, "notes": [1, {"x": null}])"), true},
        ManifestCase{"contract_of_seven", manifest_json("1.0.1", "189fbb3"), false},
        ManifestCase{"contract_of_eight_symbols", manifest_json("1.0.1", "--------"), true},
        ManifestCase{"contract_not_ascii", manifest_json("1.0.1", "189fbb3\u00e9"), false},
        ManifestCase{"version_invalid", manifest_json("1.0", "189fbb37"), false},
        ManifestCase{"version_fixpack_twice", manifest_json("1.0.0.1+f2", "189fbb37"), false},
        ManifestCase{"url_missing", R"({"version": "1.0.1", "contract": "189fbb37"})", false},
        ManifestCase{"url_not_text", R"({"version": "1.0.1", "contract": "189fbb37", "url": null})", false},
        ManifestCase{"version_not_text", R"({"version": 1, "contract": "189fbb37", "url": "u"})", false},
        ManifestCase{"not_an_object", R"(["1.0.1", "189fbb37", "u"])", false},
        ManifestCase{"empty", "", false},
        ManifestCase{"trailing_garbage", manifest_json("1.0.1", "189fbb37") + "x", false}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Members may come in any order, and nothing is normalised: the leading zero, the capitals and the
// contract's characters past the eighth all survive.
TEST(UpdateManifests, KeepTheTextsAsWritten) {
    EXPECT_EQ(parse_manifest(R"({"url": "https://h/x", "contract": "189FBB37abc", "version": "01.0.1-RC"})"),
              (UpdateManifest{"01.0.1-RC", "189FBB37abc", "https://h/x"}));
}

struct ResponseCase {
    const char* label;
    std::string response;
    std::optional<std::string> document;
};

// Prints the label and not the response, which can be over 64 KiB long.
void PrintTo(const ResponseCase& c, std::ostream* os) {
    *os << c.label;
}

class UpdateResponses : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(UpdateResponses, YieldTheDocument) {
    EXPECT_EQ(document_from_response(GetParam().response), GetParam().document);
}

// Ends with the blank line that closes an HTTP head, so whatever a case appends is body.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";

// The expected documents run from the first opening brace of the body to the last closing one,
// which also drops the chunk lines; the chunk size 1a (26) need not match the 15 bytes that
// follow. In the truncated row the last closing brace is the one after 1, so the unfinished second
// object falls away. The size limit covers head and body together: head, brace, padding and brace
// make exactly 65536 bytes in the accepted row and 65537 in the refused one.
INSTANTIATE_TEST_SUITE_P(
    Raw, UpdateResponses,
    ::testing::Values(
        ResponseCase{"plain", kHead + " \n{\"a\": 1}\n", "{\"a\": 1}"},
        ResponseCase{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n{\"a\": {\"b\": 2}}\r\n0\r\n\r\n",
                     "{\"a\": {\"b\": 2}}"},
        ResponseCase{"truncated_stream", kHead + "{\"a\": 1} trailing bytes {\"b\"", "{\"a\": 1}"},
        ResponseCase{"close_before_open", kHead + "} then {", ""},
        ResponseCase{"no_open_brace", kHead + "\"a\": 1}", std::nullopt},
        ResponseCase{"no_close_brace", kHead + "{\"a\": 1", std::nullopt},
        ResponseCase{"no_separator", "HTTP/1.1 200 OK\r\n{\"a\": 1}", std::nullopt},
        ResponseCase{"empty", "", std::nullopt},
        ResponseCase{"redirect", "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n\r\n{}", std::nullopt},
        ResponseCase{"not_found", "HTTP/1.1 404 Not Found\r\n\r\n{}", std::nullopt},
        // Only the status line counts, not a " 200" further down the head.
        ResponseCase{"200_in_a_header", "HTTP/1.1 500 Oops\r\nX-Note: 200\r\n\r\n{}", std::nullopt},
        ResponseCase{"status_line_bare_lf", "HTTP/1.0 200\nX: y\r\n\r\n{}", "{}"},
        ResponseCase{"invalid_utf8_replaced", kHead + "{\"url\": \"\xff\"}", "{\"url\": \"\xEF\xBF\xBD\"}"},
        ResponseCase{"exactly_the_limit", kHead + "{" + std::string(65536 - kHead.size() - 2, ' ') + "}",
                     "{" + std::string(65536 - kHead.size() - 2, ' ') + "}"},
        ResponseCase{"over_the_limit", kHead + "{" + std::string(65536 - kHead.size() - 1, ' ') + "}", std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// "Connection: close" lets the end of the stream mark the end of the reply, and the final empty
// line ends the request head; without it a server would keep waiting for more headers.
TEST(UpdateResponses, RequestBytes) {
    EXPECT_EQ(request_text("/ks/latest.json", "updates.example.test"),
              "GET /ks/latest.json HTTP/1.1\r\nHost: updates.example.test\r\nUser-Agent: ks-tessary-update-check\r\n"
              "Accept: application/json\r\nConnection: close\r\n\r\n");
}

TEST(UpdateResponses, LossyDecoding) {
    // The UTF-8 bytes of U+FFFD, the replacement character.
    const std::string r = "\xEF\xBF\xBD";
    // The number of replacements matters as much as their presence. E2 82 is a valid start, so it
    // collapses into one, and the z after it is kept. ED may not be followed by A0, nor F4 by 90,
    // so there the sequence fails at its first byte and each remaining byte is replaced on its
    // own.
    for (const auto& [in, out] : std::initializer_list<std::pair<std::string, std::string>>{
             {"abc", "abc"},
             {"\xC3\xA9", "\xC3\xA9"},
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
             {"a\xC3", "a" + r},                   // cut short at the end
             {"\xE2\x82z", r + "z"},               // one replacement for the valid start of a sequence
             {"\xC0\xAF", r + r},                  // overlong: both bytes are replaced
             {"\xED\xA0\x80", r + r + r},          // a surrogate
             {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
             {"\x80", r}}) {
        EXPECT_EQ(decode_utf8_lossy(in), out);
    }
}

}  // namespace update_check_test
