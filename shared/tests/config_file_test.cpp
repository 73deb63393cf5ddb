/*
 * Exercises shared::config in three steps: parsing text into a RawConfig, loading and saving
 * tyconfig.json in a folder, and judging server addresses. The parsing and address checks are
 * tables of cases. The file tests each get a fresh temporary folder and a FakeStore, because a
 * save splits the record: the password goes to the credential store and the file holds null, and a
 * load joins the two again. Error texts are compared in full, so a change of wording or position
 * breaks a test.
 */
#include "ks_test/temp_dir.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_modules.hpp"
#include "platform/os/credentials.hpp"
#include "shared/config.hpp"
#include "ks_base/log.hpp"

namespace config_file_test {

namespace fs = std::filesystem;
using shared::config::ProbeMap;
using shared::config::RawConfig;

using ks_test::TempDir;

// The configuration file of a test's folder.
fs::path config_file(const TempDir& dir) { return dir.path() / "tyconfig.json"; }

// Binary mode brings byte order marks, carriage returns and invalid UTF-8 to the disk unchanged.
// The stream is closed on return, so the code under test sees the whole file.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a text
// mismatch.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A store that lasts beyond the process (as a system store would), so the session-only notice
// stays out of the way; it can be told to fail.
class FakeStore final : public platform::os::CredentialStore {
public:
    // The transparent comparison lets find() take the string_view target without building a
    // string. Tests look in here directly to see what was stored.
    std::map<std::string, std::string, std::less<>> secrets;
    // While set, read, write and remove all return system error 5 and leave secrets untouched.
    bool fail = false;

    std::expected<std::optional<std::string>, platform::os::SystemError> read(
        std::string_view target) override {
        if (fail) return std::unexpected(platform::os::SystemError{5, "store locked"});
        auto it = secrets.find(target);
        // A target that was never stored is a success with an empty optional, which keeps "no
        // password" apart from "store unreadable".
        if (it == secrets.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    std::expected<void, platform::os::SystemError> write(std::string_view target,
                                                         std::string_view secret) override {
        if (fail) return std::unexpected(platform::os::SystemError{5, "store locked"});
        secrets.insert_or_assign(std::string(target), std::string(secret));
        return {};
    }
    std::expected<void, platform::os::SystemError> remove(std::string_view target) override {
        if (fail) return std::unexpected(platform::os::SystemError{5, "store locked"});
        // Removing an absent target succeeds, so a save without a password works whether or not
        // one was stored.
        if (auto it = secrets.find(target); it != secrets.end()) secrets.erase(it);
        return {};
    }
    bool persistent() const override { return true; }
};

// Only url and slot are set. The other fields keep their defaults, which lets the tests see how
// absent values are written.
RawConfig sample() {
    RawConfig c;
    c.url = "wss://tessary.example:38281";
    c.slot = "Runner";
    return c;
}

// ---- reading --------------------------------------------------------------------------------

struct ParseCase {
    // Becomes part of the test's name, so it has to be unique in its table and made of letters,
    // digits or underscores.
    const char* name;
    std::string text;
    RawConfig expected;
};

// Starts from a default record, so a case states only the fields its text should change. As the
// whole record is compared, the fields it leaves out are checked to be untouched.
RawConfig with(auto&& edit) {
    RawConfig c;
    edit(c);
    return c;
}

class ParseAccepts : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseAccepts, GivesTheRecord) {
    auto got = shared::config::load(GetParam().text);
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_EQ(*got, GetParam().expected);
}

// What the reader tolerates: blank text counts as an empty record, one leading byte order mark is
// skipped, unknown keys are passed over whatever their type, and null is allowed for the optional
// fields. The record may also be an array in field order, with the seventh element optional. The
// last case is the nesting limit: one object and 127 arrays make 128 levels, which still parse.
INSTANTIATE_TEST_SUITE_P(
    Config, ParseAccepts,
    ::testing::Values(
        ParseCase{"Empty", "", RawConfig{}},
        ParseCase{"Blank", "  \n\t\r\n ", RawConfig{}},
        ParseCase{"EmptyObject", "{}", RawConfig{}},
        ParseCase{"ByteOrderMarkSkipped", "\xef\xbb\xbf{\"url\": \"u\"}", with([](RawConfig& c) { c.url = "u"; })},
        ParseCase{"ByteOrderMarkBeforeBlank", "\xef\xbb\xbf \n", RawConfig{}},
        ParseCase{"UnknownKeysOfAnyTypeAreSkipped",
                  R"({"url": "h:1", "slot": "P1", "extra": [1, -2.5e3, {"a": null}, "x\"y", true],
                      "more": {"url": 5}})",
                  with([](RawConfig& c) { c.url = "h:1"; c.slot = "P1"; })},
        ParseCase{"NullOptionalsAreAbsent",
                  R"({"client_version": null, "password": null, "sound_cue": null})", RawConfig{}},
        ParseCase{"EveryField",
                  R"({"probes": {"traps": true, "esd": false}, "url": "u", "slot": "s",
                      "seed": "S1", "client_version": "0.3.1", "password": "pw",
                      "sound_cue": true})",
                  with([](RawConfig& c) {
                      // The text names traps before esd; the comparison does not depend on the
                      // order in the file.
                      c.probes = {{"esd", false}, {"traps", true}};
                      c.url = "u"; c.slot = "s"; c.seed = "S1"; c.client_version = "0.3.1";
                      c.password = "pw"; c.sound_cue = true;
                  })},
        ParseCase{"ProbeNamedTwiceKeepsTheLastValue", R"({"probes": {"esd": true, "esd": false}})",
                  with([](RawConfig& c) { c.probes = {{"esd", false}}; })},
        ParseCase{"KeysAreCaseSensitive", R"({"URL": "ignored", "url": "kept"})",
                  with([](RawConfig& c) { c.url = "kept"; })},
        ParseCase{"Escapes", R"({"slot": "a\"b\\c\/d\n\u00e9\ud83d\ude00"})",
                  with([](RawConfig& c) { c.slot = "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80"; })},
        ParseCase{"ArrayOfSeven", R"([{"hover": true}, "u", "s", "seed", "1.0", null, false])",
                  with([](RawConfig& c) {
                      // The array goes by position: probes, url, slot, seed, client_version,
                      // password, sound_cue. The null in sixth place leaves the password absent.
                      c.probes = {{"hover", true}};
                      c.url = "u"; c.slot = "s"; c.seed = "seed"; c.client_version = "1.0";
                      c.sound_cue = false;
                  })},
        ParseCase{"ArrayOfSixLeavesSoundCueOut", R"([{}, "u", "s", "", null, "pw"])",
                  with([](RawConfig& c) { c.url = "u"; c.slot = "s"; c.password = "pw"; })},
        ParseCase{"TrailingWhiteSpace", "{\"url\": \"u\"} \t\r\n",
                  with([](RawConfig& c) { c.url = "u"; })},
        ParseCase{"NestingOf128Levels",
                  "{\"x\": " + std::string(127, '[') + std::string(127, ']') + "}", RawConfig{}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct RefusalCase {
    const char* name;
    std::string text;
    std::string chain;  // after "failed to parse tyconfig.json: "
};

class ParseRefuses : public ::testing::TestWithParam<RefusalCase> {};

// Compares the whole error chain, so line and column are part of what is promised.
TEST_P(ParseRefuses, WithTheReadersError) {
    auto got = shared::config::load(GetParam().text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().chain(), "failed to parse tyconfig.json: " + GetParam().chain);
}

// The column is mostly the last character read when the error is noticed. For the duplicate url
// that is 18, the closing quote of the second key; for null as url it is 12, the last letter of
// null; a wrong object is noticed at its opening brace. Once an array has its seven elements, what
// follows is not parsed, so 1 and tru give the same error. In the last case the 128th bracket
// stands at column 6 + 128 = 134 and opens level 129.
INSTANTIATE_TEST_SUITE_P(
    Config, ParseRefuses,
    ::testing::Values(
        RefusalCase{"NotJson", "url = ws://host", "line 1 column 1: expected value"},
        RefusalCase{"ByteOrderMarkTwice", "\xef\xbb\xbf\xef\xbb\xbf{}", "line 1 column 1: expected value"},
        RefusalCase{"DuplicateUrl", R"({"url": "a", "url": "b"})",
                    "line 1 column 18: duplicate field `url`"},
        RefusalCase{"DuplicateProbes", "{\"probes\": {},\n \"probes\": {}}",
                    "line 2 column 9: duplicate field `probes`"},
        RefusalCase{"NullUrl", R"({"url": null})",
                    "line 1 column 12: invalid type: null, expected a string"},
        RefusalCase{"NumberSlot", R"({"slot": 42})",
                    "line 1 column 11: invalid type: integer `42`, expected a string"},
        RefusalCase{"ProbesAsString", R"({"probes": "esd"})",
                    "line 1 column 16: invalid type: string \"esd\", expected a map"},
        RefusalCase{"ProbeValueNotBoolean", R"({"probes": {"esd": "yes"}})",
                    "line 1 column 24: invalid type: string \"yes\", expected a boolean"},
        RefusalCase{"SoundCueAsText", R"({"sound_cue": "on"})",
                    "line 1 column 18: invalid type: string \"on\", expected a boolean"},
        RefusalCase{"PasswordAsObject", R"({"password": {}})",
                    "line 1 column 14: invalid type: map, expected a string"},
        RefusalCase{"WholeRecordNotAnObject", "true",
                    "line 1 column 4: invalid type: boolean `true`, expected struct RawConfig"},
        RefusalCase{"WholeRecordNull", "null",
                    "line 1 column 4: invalid type: null, expected struct RawConfig"},
        RefusalCase{"ArrayOfFive", R"([{}, "u", "s", "", null])",
                    "line 1 column 23: invalid length 5, expected struct RawConfig with 7 elements"},
        RefusalCase{"ArrayOfTwo", R"([{}, "u"])",
                    "line 1 column 8: invalid length 4, expected struct RawConfig with 7 elements"},
        RefusalCase{"EmptyArray", "[]",
                    "line 1 column 1: invalid length 4, expected struct RawConfig with 7 elements"},
        RefusalCase{"ArrayOfEight", R"([{}, "u", "s", "", null, null, true, 1])",
                    "line 1 column 38: trailing characters"},
        RefusalCase{"TrailingCharacters", R"({"url": "u"} x)", "line 1 column 14: trailing characters"},
        RefusalCase{"ArrayFullThenGarbage", R"([{}, "u", "s", "", null, null, falsex])",
                    "line 1 column 37: trailing characters"},
        RefusalCase{"ArrayFullThenBrokenElement", R"([{}, "u", "s", "", null, null, true, tru])",
                    "line 1 column 38: trailing characters"},
        RefusalCase{"ArrayFullThenTrailingComma", R"([{}, "u", "s", "", null, null, true,])",
                    "line 1 column 37: trailing comma"},
        RefusalCase{"SecondValue", "{}\n{}", "line 2 column 1: trailing characters"},
        RefusalCase{"TrailingComma", R"({"url": "u",})", "line 1 column 13: trailing comma"},
        RefusalCase{"MissingColon", R"({"url" "u"})", "line 1 column 8: expected `:`"},
        RefusalCase{"Truncated", R"({"url": "u")", "line 1 column 11: EOF while parsing an object"},
        RefusalCase{"UnterminatedString", R"({"url": "u)", "line 1 column 10: EOF while parsing a string"},
        RefusalCase{"ControlCharacterInString", "{\"url\": \"a\tb\"}",
                    "line 1 column 11: control character (\\u0000-\\u001F) found while parsing a string"},
        RefusalCase{"BadEscape", R"({"url": "\x"})", "line 1 column 11: invalid escape"},
        RefusalCase{"LoneSurrogate", R"({"url": "\ud83d"})",
                    "line 1 column 15: unexpected end of hex escape"},
        RefusalCase{"LeadingZero", R"({"extra": 01})", "line 1 column 12: invalid number"},
        RefusalCase{"Misspelt", R"({"extra": nul})", "line 1 column 14: expected ident"},
        RefusalCase{"SingleQuotes", R"({'url': 'u'})", "line 1 column 2: key must be a string"},
        RefusalCase{"NestingOf129Levels",
                    "{\"x\": " + std::string(128, '[') + std::string(128, ']') + "}",
                    "line 1 column 134: recursion limit exceeded"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The first member of ReadError tells a missing file from other failures. Missing means a first
// start and gives the defaults; anything else is passed on with the system's text.
TEST(ConfigLoad, ReadFailuresSayWhy) {
    auto missing = shared::config::load(
        std::unexpected(shared::config::ReadError{true, "No such file or directory (os error 2)"}));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, RawConfig{});

    auto denied = shared::config::load(
        std::unexpected(shared::config::ReadError{false, "Permission denied (os error 13)"}));
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().chain(), "failed to read tyconfig.json: Permission denied (os error 13)");
}

// The refused inputs are one for each way a sequence can be malformed, since a check of lead bytes
// alone would let several of them through.
TEST(ConfigLoad, Utf8Check) {
    EXPECT_TRUE(shared::config::is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_FALSE(shared::config::is_valid_utf8("\xff"));
    EXPECT_FALSE(shared::config::is_valid_utf8("\xc3"));              // cut short
    EXPECT_FALSE(shared::config::is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(shared::config::is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(shared::config::is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

// ---- the file beside the library ------------------------------------------------------------

class ConfigFile : public ::testing::Test {
protected:
    // Both members are built anew for each test, so no file or stored password carries over.
    TempDir dir;
    FakeStore store;
};

TEST_F(ConfigFile, MissingFileGivesDefaultsAndNoLogLine) {
    ks_base::log::Capture capture;
    auto got = shared::config::load_from(dir.path(), store);
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_EQ(*got, RawConfig{});
    // The defaults hold no usable address, so a caller can tell that there is nothing to connect
    // to yet.
    EXPECT_FALSE(shared::config::normalise_url(got->url));
    EXPECT_TRUE(capture.lines().empty());
}

// Three stages can fail: parsing, the UTF-8 check and the read itself. Each error is wrapped in a
// layer that names the full path, because the inner text gives only the bare file name.
TEST_F(ConfigFile, ErrorsNameTheFile) {
    write_file(config_file(dir), R"({"url": "a", "url": "b"})");
    auto parse = shared::config::load_from(dir.path(), store);
    ASSERT_FALSE(parse.has_value());
    // message is the outermost layer alone; chain() joins the layers with colons.
    EXPECT_EQ(parse.error().message, "config file " + config_file(dir).string());
    EXPECT_EQ(parse.error().chain(),
              "config file " + config_file(dir).string() +
                  ": failed to parse tyconfig.json: line 1 column 18: duplicate field `url`");

    // The byte 0xff cannot occur in UTF-8. It is reported as a failed read, before the parser gets
    // the text.
    write_file(config_file(dir), "{\"url\": \"\xff\"}");
    auto utf8 = shared::config::load_from(dir.path(), store);
    ASSERT_FALSE(utf8.has_value());
    EXPECT_EQ(utf8.error().chain(), "config file " + config_file(dir).string() +
                                        ": failed to read tyconfig.json: stream did not contain "
                                        "valid UTF-8");

    fs::remove(config_file(dir));
    // A folder of that name exists but cannot be read as a file, so it must not pass for a missing
    // file and yield defaults.
    fs::create_directory(config_file(dir));
    auto unreadable = shared::config::load_from(dir.path(), store);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().chain(), "config file " + config_file(dir).string() +
                                              ": failed to read tyconfig.json: Is a directory "
                                              "(os error 21)");
}

// Fixes the layout byte for byte. Empty probes and an unset sound_cue are left out, whereas an
// absent client_version or password is written as null.
TEST_F(ConfigFile, WritesTheExactText) {
    ASSERT_TRUE(shared::config::save_to(dir.path(), sample(), store).has_value());
    EXPECT_EQ(read_file(config_file(dir)),
              "{\n"
              "  \"url\": \"wss://tessary.example:38281\",\n"
              "  \"slot\": \"Runner\",\n"
              "  \"seed\": \"\",\n"
              "  \"client_version\": null,\n"
              "  \"password\": null\n"
              "}\n");

    RawConfig full = sample();
    // Given with traps first; the expected text has the names sorted, so the same settings always
    // give the same file.
    full.probes = {{"traps", true}, {"esd", false}};
    full.seed = "S\"1\\";
    full.client_version = "0.3.1";
    full.password = "hunter2";
    full.sound_cue = false;
    full.slot = "tab\there\x01\x1f\x7f\xc3\xa9";
    // A new file takes the whole record (a file that exists keeps the members the client does not set).
    fs::remove(config_file(dir));
    ASSERT_TRUE(shared::config::save_to(dir.path(), full, store).has_value());
    // The password is null although the record has one: save_to gave it to the store.
    EXPECT_EQ(read_file(config_file(dir)),
              "{\n"
              "  \"probes\": {\n"
              "    \"esd\": false,\n"
              "    \"traps\": true\n"
              "  },\n"
              "  \"url\": \"wss://tessary.example:38281\",\n"
              "  \"slot\": \"tab\\there\\u0001\\u001f\x7f\xc3\xa9\",\n"
              "  \"seed\": \"S\\\"1\\\\\",\n"
              "  \"client_version\": \"0.3.1\",\n"
              "  \"password\": null,\n"
              "  \"sound_cue\": false\n"
              "}\n");
}

TEST_F(ConfigFile, MembersTheRecordDoesNotKnowAreWrittenBackAsRead) {
    {
        // The inner block closes the stream, so the text is on disk before save_to reads it.
        std::ofstream out(config_file(dir), std::ios::binary);
        out << R"({"url": "ws://old:1", "slot": "Old", "location_flags": {"9001": 1040},
                  "sweep_flags": {"7": [1, 2]}, "note": "x\"y"})";
    }
    // There was no load before this save, and the file's url and slot are replaced. The members
    // unknown to the client follow its own ones in their old order, each squeezed onto one line:
    // [1, 2] becomes [1,2].
    ASSERT_TRUE(shared::config::save_to(dir.path(), sample(), store).has_value());
    EXPECT_EQ(read_file(config_file(dir)),
              "{\n"
              "  \"url\": \"wss://tessary.example:38281\",\n"
              "  \"slot\": \"Runner\",\n"
              "  \"seed\": \"\",\n"
              "  \"client_version\": null,\n"
              "  \"password\": null,\n"
              "  \"location_flags\": {\"9001\":1040},\n"
              "  \"sweep_flags\": {\"7\":[1,2]},\n"
              "  \"note\": \"x\\\"y\"\n"
              "}\n");
    // The kept members must not disturb a later load, which skips them like other unknown keys.
    auto loaded = shared::config::load_from(dir.path(), store);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->slot, "Runner");
}

TEST_F(ConfigFile, SaveThenLoadKeepsThePasswordOutOfTheFile) {
    RawConfig config = sample();
    config.probes = {{"hover", true}};
    config.seed = "S1";
    config.client_version = "0.3.1";
    config.password = "hunter2";
    config.sound_cue = true;

    // Captures from before the first save to the end, so the last loop covers the log lines of
    // each save and load.
    ks_base::log::Capture capture;
    ASSERT_TRUE(shared::config::save_to(dir.path(), config, store).has_value());
    EXPECT_THAT(read_file(config_file(dir)), ::testing::Not(::testing::HasSubstr("hunter2")));
    EXPECT_THAT(read_file(config_file(dir)), ::testing::HasSubstr("\"password\": null"));
    ASSERT_EQ(store.secrets.size(), 1u);
    EXPECT_EQ(store.secrets.begin()->second, "hunter2");

    auto back = shared::config::load_from(dir.path(), store);
    ASSERT_TRUE(back.has_value()) << back.error().chain();
    // Equality includes the password, which the file holds as null, so it can only have come back
    // through the store.
    EXPECT_EQ(*back, config);

    // An absent password forgets the stored one.
    config.password.reset();
    ASSERT_TRUE(shared::config::save_to(dir.path(), config, store).has_value());
    // The secret has to be removed as well; if it were only left unwritten, the next load would
    // bring the old password back.
    EXPECT_TRUE(store.secrets.empty());
    back = shared::config::load_from(dir.path(), store);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->password, std::nullopt);

    for (const auto& line : capture.messages()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("hunter2")));
}

// The two records share a url and differ in slot, so two secrets are kept. The file names the slot
// saved last, and the load therefore finds "second".
TEST_F(ConfigFile, PasswordsAreKeptPerUrlAndSlot) {
    RawConfig a = sample();
    a.password = "first";
    RawConfig b = sample();
    b.slot = "Other";
    b.password = "second";
    ASSERT_TRUE(shared::config::save_to(dir.path(), a, store).has_value());
    ASSERT_TRUE(shared::config::save_to(dir.path(), b, store).has_value());
    EXPECT_EQ(store.secrets.size(), 2u);
    auto back = shared::config::load_from(dir.path(), store);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->password, "second");

    // Names that a naive join would run together still get targets of their own.
    EXPECT_NE(shared::config::credential_target("a,b", "c"), shared::config::credential_target("a", "b,c"));
    // Simply joined, both pairs would read a"b, so the target has to escape quotes as well as mark
    // where the url ends.
    EXPECT_NE(shared::config::credential_target("a\"", "b"), shared::config::credential_target("a", "\"b"));
}

// A password in the file wins over the stored one, which lets a player change it by editing. Only
// null or absence falls back to the store.
TEST_F(ConfigFile, PasswordWrittenByHandIsStillRead) {
    store.secrets[shared::config::credential_target("h:1", "P1")] = "stored";
    write_file(config_file(dir), R"({"url": "h:1", "slot": "P1", "password": "typed"})");
    auto got = shared::config::load_from(dir.path(), store);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->password, "typed");

    write_file(config_file(dir), R"({"url": "h:1", "slot": "P1", "password": null})");
    got = shared::config::load_from(dir.path(), store);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->password, "stored");
}

// A locked store must not keep the client from starting: the load succeeds without a password, and
// the log line is the only sign of the failure.
TEST_F(ConfigFile, UnreadableStoreLoadsWithoutPassword) {
    write_file(config_file(dir), R"({"url": "h:1", "slot": "P1"})");
    store.fail = true;
    ks_base::log::Capture capture;
    auto got = shared::config::load_from(dir.path(), store);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->password, std::nullopt);
    EXPECT_TRUE(capture.contains("the stored room password could not be read (store locked (os error 5))"));
}

TEST_F(ConfigFile, ReplacesWholeFileAndLeavesNoTemporaryFile) {
    // The old text is over 4096 bytes long and the new one far shorter. Writing over it in place
    // without cutting it would leave old bytes behind the closing brace, and the load below would
    // fail.
    write_file(config_file(dir), std::string(4096, ' ') + "{\"url\": \"old\"}");
    ASSERT_TRUE(shared::config::save_to(dir.path(), sample(), store).has_value());
    auto back = shared::config::load_from(dir.path(), store);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, sample());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    // Listing the whole folder catches a leftover temporary file whatever its name is.
    EXPECT_THAT(names, ::testing::ElementsAre("tyconfig.json"));
}

TEST_F(ConfigFile, WriteFailureIsTheSystemErrorAndLeavesNoTemporaryFile) {
    // save_to does not create the folder. The chain is the bare system error, without the layer
    // naming the file that load_from adds.
    auto missing = shared::config::save_to(dir.path() / "absent", sample(), store);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().chain(), "No such file or directory (os error 2)");

    // A folder in the file's place cannot be replaced: the rename fails and the temporary file
    // goes away.
    fs::create_directory(config_file(dir));
    // With a file inside, the folder is not empty, so it could not be removed as an empty one to
    // make way.
    write_file(config_file(dir) / "keep", "x");
    auto blocked = shared::config::save_to(dir.path(), sample(), store);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().chain(), "Is a directory (os error 21)");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_THAT(names, ::testing::ElementsAre("tyconfig.json"));
}

TEST_F(ConfigFile, ReadOnlyFolderKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    write_file(config_file(dir), "{\"url\": \"old\"}");
    // Only the folder loses its write permission, the file keeps its own. The save still fails,
    // because putting a new file in the old one's place needs write access to the folder.
    fs::permissions(dir.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    auto denied = shared::config::save_to(dir.path(), sample(), store);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().chain(), "Permission denied (os error 13)");
    EXPECT_EQ(read_file(config_file(dir)), "{\"url\": \"old\"}");
}

// The password is stored before the file gives it up: a store that fails leaves the password the
// player wrote in the file (the rest of the save is written), and says so.
TEST_F(ConfigFile, AStoreThatFailsLeavesThePasswordInTheFile) {
    write_file(config_file(dir), R"({"url": "wss://tessary.example:38281", "slot": "Old", "password": "hunter2"})");
    store.fail = true;
    RawConfig config = sample();
    config.password = "hunter2";
    auto saved = shared::config::save_to(dir.path(), config, store);
    // The save reports failure although the file was rewritten: the new slot is in it and only the
    // password kept its old place. A caller must not take this error to mean that nothing was
    // saved.
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().chain(),
              "could not keep the room password in the credential storage: store locked (os error 5)");
    EXPECT_THAT(read_file(config_file(dir)), ::testing::HasSubstr("\"slot\": \"Runner\""));
    EXPECT_THAT(read_file(config_file(dir)), ::testing::HasSubstr("\"password\": \"hunter2\""));

    store.fail = false;
    // Repeating the same save once the store works finishes the move: the secret is stored under
    // the url and slot, and the file's copy becomes null.
    ASSERT_TRUE(shared::config::save_to(dir.path(), config, store).has_value());
    EXPECT_THAT(read_file(config_file(dir)), ::testing::HasSubstr("\"password\": null"));
    EXPECT_EQ(store.secrets.at(shared::config::credential_target(config.url, config.slot)), "hunter2");
}

// A rewrite works on the file as it stands: the client's url and slot are written where the file
// still holds what the client last read, the player's newer values stay, and the password leaves
// the file only at the accepted save, only beside the address it was written for.
TEST_F(ConfigFile, ARewriteKeepsWhatThePlayerChangedSinceTheClientRead) {
    // One row is a read, an edit and a rewrite. The url, slot, seed and password at the end are
    // what the file should hold afterwards.
    struct Case {
        const char* name;
        std::string read;    // what the client read
        std::string edited;  // what the player saved after that
        bool accepted;       // the save of an accepted connection (else of a connect)
        std::string url, slot, seed;
        std::optional<std::string> password;
    };
    const std::string client_url = "ws://new:2";
    const Case cases[] = {
        {"a connect keeps the password", R"({"url": "ws://old:1", "slot": "Tarn", "password": "pw"})",
         R"({"url": "ws://old:1", "slot": "Tarn", "password": "pw"})", false, client_url, "Moss", "", "pw"},
        {"the accepted save clears it", R"({"url": "ws://old:1", "slot": "Tarn", "password": "pw"})",
         R"({"url": "ws://old:1", "slot": "Tarn", "password": "pw"})", true, client_url, "Moss", "", std::nullopt},
        {"other members stay as edited", R"({"url": "ws://old:1", "slot": "Tarn", "seed": "S"})",
         R"({"url": "ws://old:1", "slot": "Tarn", "seed": "Edited", "sound_cue": true})", true, client_url, "Moss",
         "Edited", std::nullopt},
        {"an edited url stays with its password", R"({"url": "ws://old:1", "slot": "Tarn", "password": "pw"})",
         R"({"url": "ws://third:3", "slot": "Tarn", "password": "pw2"})", true, "ws://third:3", "Moss", "", "pw2"},
        {"an edited password stays", R"({"url": "ws://old:1", "slot": "Tarn", "password": "pw"})",
         R"({"url": "ws://old:1", "slot": "Tarn", "password": "pw2"})", true, client_url, "Moss", "", "pw2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The secrets are counted at the end of each round, so those of the round before have to
        // go.
        store.secrets.clear();
        write_file(config_file(dir), c.read);
        // This load sets what the client last read. The next write then plays the player's edit,
        // and the save has to tell the two apart.
        ASSERT_TRUE(shared::config::load_from(dir.path(), store).has_value());
        write_file(config_file(dir), c.edited);
        RawConfig mine;
        mine.url = client_url;
        mine.slot = "Moss";
        // No row expects this value: when the file exists, its own seed stays and the client's is
        // not written.
        mine.seed = "client's";
        mine.password = "pw";
        // save_address_to takes no store at all, so a connect that is not accepted yet cannot move
        // the password.
        auto saved = c.accepted ? shared::config::save_to(dir.path(), mine, store)
                                : shared::config::save_address_to(dir.path(), mine);
        ASSERT_TRUE(saved.has_value()) << saved.error().chain();
        // Parsed straight from the file, since load_from would fill a cleared password from the
        // store and hide the difference.
        auto back = shared::config::parse_raw(read_file(config_file(dir)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->url, c.url);
        EXPECT_EQ(back->slot, c.slot);
        EXPECT_EQ(back->seed, c.seed);
        EXPECT_EQ(back->password, c.password);
        // An accepted save stores the client's password even where the file keeps a different one;
        // a connect stores nothing.
        EXPECT_EQ(store.secrets.size(), c.accepted ? 1u : 0u);
    }
}

// A file that does not parse when the client rewrites it is left as the player saved it.
TEST_F(ConfigFile, ARewriteLeavesAFileThatDoesNotParse) {
    // One text is cut short and the other holds a byte that is not UTF-8. Rewriting either would
    // lose what the player typed, so the call succeeds without writing and logs why.
    for (const std::string& text : {std::string("{\"url\": "), std::string("{\"url\": \"\xff\"}")}) {
        write_file(config_file(dir), text);
        // A new capture for each text, so the count of one applies to each rewrite by itself.
        ks_base::log::Capture capture;
        EXPECT_TRUE(shared::config::save_address_to(dir.path(), sample()).has_value());
        EXPECT_EQ(read_file(config_file(dir)), text);
        EXPECT_EQ(capture.count("config: the client's rewrite left tyconfig.json as it is: "), 1u);
    }
}

TEST_F(ConfigFile, SessionOnlyStorageIsSaidOnce) {
    platform::os::MemoryCredentialStore memory;
    RawConfig config = sample();
    config.password = "hunter2";
    // Whether the notice was given is remembered outside the store and the fixture, so an earlier
    // test could have used it up.
    shared::config::reset_session_only_notice();
    ks_base::log::Capture capture;
    ASSERT_TRUE(shared::config::save_to(dir.path(), config, memory).has_value());
    // The second save is the point of the test: it stores the password again but must not repeat
    // the notice.
    ASSERT_TRUE(shared::config::save_to(dir.path(), config, memory).has_value());
    EXPECT_EQ(capture.count("the room password is kept in memory for this session only"), 1u);
    for (const auto& line : capture.messages()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("hunter2")));

    // Storage in memory still serves loads within the same process, so the password comes back
    // here.
    auto back = shared::config::load_from(dir.path(), memory);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->password, "hunter2");
}

TEST_F(ConfigFile, BesideTheClientLibrary) {
    shared::testing::FakeModules modules;
    // The faked module path lies in the temporary folder, which is how the functions without a
    // folder argument end up there.
    modules.paths = {(dir.path() / "kestrune_tessary.dll").string()};
    shared::testing::ScopedModules scoped(modules);
    platform::os::set_credential_store(&store);

    RawConfig config = sample();
    config.password = "hunter2";
    ASSERT_TRUE(shared::config::save_beside_dll(config).has_value());
    EXPECT_TRUE(fs::exists(config_file(dir)));
    auto back = shared::config::load_beside_dll();
    // The store belongs to the fixture, so the process-wide pointer to it is taken back before the
    // fixture goes away.
    platform::os::set_credential_store(nullptr);
    ASSERT_TRUE(back.has_value()) << back.error().chain();
    EXPECT_EQ(*back, config);

    // When the client's own module cannot be found there is no folder to name, so the load error
    // is the bare system error. Saving has to fail too, not pick some other folder.
    modules.own_fails = true;
    auto unknown = shared::config::load_beside_dll();
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().chain(), "module not found (os error 126)");
    EXPECT_FALSE(shared::config::save_beside_dll(config).has_value());
}

// ---- address check --------------------------------------------------------------------------

struct UrlCase {
    const char* address;
    bool usable;
};

class UrlCheck : public ::testing::TestWithParam<UrlCase> {};

// Prints the address in quotes on failure, as several cases differ only in blanks.
TEST_P(UrlCheck, Decides) {
    EXPECT_EQ(shared::config::normalise_url(GetParam().address), GetParam().usable)
        << "address: '" << GetParam().address << "'";
}

// Scheme and port are both optional and blanks around the address are ignored. A colon without a
// number, a path after the port and a second scheme are each refused.
INSTANTIATE_TEST_SUITE_P(Config, UrlCheck,
                         ::testing::Values(UrlCase{"host", true}, UrlCase{"host:38281", true},
                                           UrlCase{"wss://host:38281", true},
                                           UrlCase{"ws://host", true},
                                           UrlCase{"  host:38281 \n", true},
                                           UrlCase{"a://b://c:1", false},
                                           UrlCase{"", false}, UrlCase{" \t ", false},
                                           UrlCase{"host:", false}, UrlCase{"host:port", false},
                                           UrlCase{"host:38281/", false},
                                           UrlCase{"host:3828a", false},
                                           UrlCase{"[::1]:38281", true},
                                           UrlCase{"ws://[::1]", true},
                                           UrlCase{"127.0.0.1:65535", true},
                                           UrlCase{"wss://", false}));

// The reason the player reads for each kind of unusable address.
TEST(UrlCheckReasons, NameWhatIsWrong) {
    struct Case {
        const char* address;
        const char* reason;
    } cases[] = {
        {"  ", "no address"},
        {"http://host:38281", "use ws:// or wss://"},
        {"file:///tmp/room", "use ws:// or wss://"},
        {"WSS://host", "use ws:// or wss://"},
        {"wss://host:38281/", "no path"},
        {"host/room", "no path"},
        {"host:1?room=2", "no path"},
        {"wss://tarn:pw@host:38281", "no user name or password (user:password@)"},
        {"wss://", "no host"},
        {":38281", "no host"},
        {"[]:1", "no host"},
        {"host:", "no port after the ':'"},
        {"host:0", "the port must be a number from 1 to 65535"},
        {"host:65536", "the port must be a number from 1 to 65535"},
        {"host:38281x", "the port must be a number from 1 to 65535"},
        {"::1:38281", "an IPv6 address goes in brackets, as in [::1]:38281"},
        {"[::1", "an IPv6 address needs its closing ']'"},
        {"[::1]38281", "only a ':' and a port may follow the ']'"},
        {"[host]:1", "not an IPv6 address between the brackets"},
        {"my host:1", "not a host name"},
    };
    for (const auto& c : cases) {
        // Wrapping the reason in an optional string_view compares the text, not the pointer, and
        // makes an address that is wrongly accepted fail as well.
        EXPECT_EQ(ks_base::config::unusable_address(c.address), std::optional<std::string_view>(c.reason)) << c.address;
    }
    // nullopt means usable. This address combines blanks, scheme, brackets and port, so no single
    // check may trip over the others' characters.
    EXPECT_EQ(ks_base::config::unusable_address(" wss://[::1]:38281 "), std::nullopt);
}

}  // namespace config_file_test
