// The console command handler's "!give", directly and through the chat relay of a live session.

#include <gmock/gmock.h>

#include <numeric>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ks_base/config_address.hpp"
#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "kestrune_tessary/core/command.hpp"
#include "kestrune_tessary/core/world_edge.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "session_support.hpp"
#include "shared/core_driver.hpp"
#include "tessary_rs/client.hpp"

namespace command_test {

namespace fs = std::filesystem;
namespace tc = tessary_rs::client;
using Session = session_test::Session;
using GiveOutcome = kestrune_tessary::detour::GrantOutcome;
using kestrune_tessary::core::parse_int_radix;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds one request as the backend receives it, with the id already combined from category and
// row.
struct Grant {
    std::uint32_t id;
    std::int32_t quantity;
    // The matchers compare whole grants with this operator, so a right id with a wrong quantity
    // still fails.
    friend bool operator==(const Grant&, const Grant&) = default;
};

// Records the grants "!give" asks for and answers with `outcome`.
class GiveRecorder {
public:
    // Installs itself as the backend for the whole process, not for one session. The grant
    // callback keeps a pointer to this object, so the recorder must stay where it was built, and
    // two at once would replace each other.
    GiveRecorder() {
        kestrune_tessary::core::test_support::set_give_backend({
            .grant_item = [this](std::uint32_t id, std::int32_t q) {
                // Recorded before the answer is given, so a request shows up even when the outcome
                // says that nothing was granted.
                grants.push_back({id, q});
                return outcome;
            },
            .add_item_probe_report = [](std::uint32_t id) { return fmt::format("probe {:#x}", id); },
            .report_observation = [](std::uint32_t id) { return fmt::format("seen {:#x}", id); },
        });
    }
    // Restores the default backend before the object goes away. Without this the stored callback
    // would point at a dead recorder, and the test of the default grant would not reach the host's
    // own path.
    ~GiveRecorder() { kestrune_tessary::core::test_support::set_give_backend({}); }

    std::vector<Grant> grants;
    // Read anew at each call, so a test can change the answer between two commands on the same
    // recorder.
    GiveOutcome outcome = GiveOutcome::Dispatched;
};

// Gives each session its own cache directory, so nothing cached by one test can be picked up by
// another.
class Scratch {
public:
    Scratch() {
        static int serial = 0;
        // The process id separates test programs running at the same time, and the counter
        // separates objects within one: process 4120 would use ks-command-4120-0 and then
        // ks-command-4120-1.
        path_ = fs::temp_directory_path() / fmt::format("ks-command-{}-{}", ::getpid(), serial++);
        fs::create_directories(path_);
    }
    ~Scratch() {
        // With an error code the removal reports failure instead of throwing; an exception leaving
        // a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A session whose configuration names `url` and slot "Tarn"; connections go to the fixture.
std::unique_ptr<Session> make_state(ks_base::FakeClock& clock, const Scratch& scratch, std::string url) {
    shared::core::DriverServices services;
    // The address is captured by value because the loader is kept in the services after this
    // function's own parameters are gone.
    services.load_config = [url]() -> std::expected<shared::config::RawConfig, ks_base::Error> {
        shared::config::RawConfig c;
        c.url = url;
        c.slot = "Tarn";
        // Sessions in tests never look for a published build on the internet.
        c.probes["update_check"] = false;
        return c;
    };
    // Accepts every save and drops it, so no test writes a configuration to disk.
    services.save_config = [](const shared::config::RawConfig&) -> std::expected<void, ks_base::Error> { return {}; };
    // The clock is held by reference and must outlive the session. The tests declare it first, and
    // so destroy it last.
    services.start_connection = [&clock, cache = scratch.path()](std::optional<tessary_rs::InternedText> game,
                                                                 const tc::ConnectionSettings& settings)
        -> std::optional<tc::ClientState> {
        // Returning no client leaves the session without a connection, which is how the tests that
        // only type commands can run with an empty address.
        if (!ks_base::config::normalise_url(settings.url) || settings.slot.empty()) return std::nullopt;
        tc::ConnectionInputs in;
        in.url = settings.url;
        in.cache_dir = cache;
        in.name = tessary_rs::intern(settings.slot);
        in.game = game;
        // The sockets are real while the time is fake, so network progress needs real waiting even
        // though the session's clock stands still.
        return tc::connect_with(std::move(in), tc::socket_connector(), clock);
    };
    auto state = Session::create(clock, std::move(services));
    // A fatal assertion cannot be used in a function that returns a value. The failure is noted
    // here and a null pointer returned, so each caller must check it before use.
    EXPECT_TRUE(state.has_value());
    return state ? std::move(*state) : nullptr;
}

// An empty log gives an empty string, because calling back() on an empty container is undefined.
std::string last_line(Session& state) {
    return state.driver.log.empty() ? std::string() : tc::to_string(state.driver.log.back().text);
}

TEST(ParseIntRadix, Table) {
    struct Case {
        const char* text;
        unsigned radix;
        std::optional<std::int32_t> value;
    };
    // The whole text must be a number within 32 signed bits. In base 16, 80000000 is 2147483648,
    // one too many, but with a minus sign it is exactly the minimum. Spaces and a 0x prefix are
    // refused, so callers must strip them first. The minimum is written as -2147483647 - 1 because
    // 2147483648 does not fit an int literal.
    for (const Case& c : {
             Case{"0", 10, 0},
             Case{"+42", 10, 42},
             Case{"-42", 10, -42},
             Case{"2147483647", 10, 2147483647},
             Case{"-2147483648", 10, -2147483647 - 1},
             Case{"2147483648", 10, std::nullopt},
             Case{"40002295", 16, 0x40002295},
             Case{"7fffFFFF", 16, 0x7FFFFFFF},
             Case{"80000000", 16, std::nullopt},
             Case{"-80000000", 16, -2147483647 - 1},
             Case{"ZZ", 16, std::nullopt},
             Case{"12a", 10, std::nullopt},
             Case{"", 10, std::nullopt},
             Case{"-", 10, std::nullopt},
             Case{" 1", 10, std::nullopt},
             Case{"0x10", 16, std::nullopt},
         }) {
        EXPECT_EQ(parse_int_radix(c.text, c.radix), c.value) << c.text << " base " << c.radix;
    }
}

TEST(GiveCommand, UsageTextIsTheDocumentedOne) {
    // Pins the length and, below, a run of 26 spaces, so that a change in the column alignment is
    // noticed as well as a change of wording.
    EXPECT_EQ(kestrune_tessary::core::kGiveUsage.size(), 204u);
    EXPECT_NE(kestrune_tessary::core::kGiveUsage.find("goods row R" + std::string(26, ' ') + "is 0x40000000|R"),
              std::string_view::npos);
}

// One argument text with its expected result. As with the console, an absent argument is kept
// apart from an empty one.
struct GiveCase {
    std::optional<std::string_view> arguments;
    std::optional<Grant> grant;  // none: the usage text
};

// The test framework finds these overloads through the argument's namespace and uses them in
// failure messages. Quotes make stray spaces visible and keep "" distinct from absent.
void PrintTo(const GiveCase& c, std::ostream* os) { *os << (c.arguments ? "\"" + std::string(*c.arguments) + "\"" : "absent"); }
void PrintTo(const Grant& g, std::ostream* os) { *os << fmt::format("grant {:#x} x{}", g.id, g.quantity); }

class GiveArguments : public ::testing::TestWithParam<GiveCase> {};

TEST_P(GiveArguments, GrantOrUsage) {
    ks_base::FakeClock clock;
    Scratch scratch;
    auto state = make_state(clock, scratch, "");
    ASSERT_TRUE(state);
    // Built after the session and so destroyed before it, which puts the default backend back
    // while the session still exists.
    GiveRecorder recorder;
    // The result is true even for bad arguments: it says that the word was recognised, not that
    // anything was granted.
    EXPECT_TRUE(state->handle_command("!give", GetParam().arguments));
    // A refused argument must do two things: leave the backend untouched and print the usage text.
    // Checking only the text would miss a grant made before the refusal.
    if (!GetParam().grant) {
        EXPECT_THAT(recorder.grants, IsEmpty());
        EXPECT_EQ(last_line(*state), kestrune_tessary::core::kGiveUsage);
        return;
    }
    EXPECT_THAT(recorder.grants, ElementsAre(*GetParam().grant));
}

// Hex 0x40002295 and decimal 1073750677 are the same id. The quantity defaults to 1 and otherwise
// must be plain digits from 1 to 2147483647, so "+3" and "0x3" are refused, while words after it
// are ignored. An id of zero is refused, and so is 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Arguments, GiveArguments,
    ::testing::Values(GiveCase{"0x40002295", Grant{0x40002295, 1}}, GiveCase{"1073750677", Grant{0x40002295, 1}},
                      GiveCase{"  0x40002295   ", Grant{0x40002295, 1}},
                      GiveCase{"0x40002295 5 extra", Grant{0x40002295, 5}},
                      GiveCase{"0x40002295 2147483647", Grant{0x40002295, 2147483647}},
                      // A quantity the game cannot hold is refused, never taken for 1.
                      GiveCase{"0x40002295 x", std::nullopt}, GiveCase{"0x40002295 -2", std::nullopt},
                      GiveCase{"0x40002295 0", std::nullopt}, GiveCase{"0x40002295 2147483648", std::nullopt},
                      GiveCase{"0x40002295 99999999999", std::nullopt}, GiveCase{"0x40002295 +3", std::nullopt},
                      GiveCase{"0x40002295 0x3", std::nullopt}, GiveCase{"0xZZ", std::nullopt},
                      GiveCase{"0x0", std::nullopt}, GiveCase{"0x", std::nullopt},
                      GiveCase{"4294967295", std::nullopt}, GiveCase{"", std::nullopt},
                      GiveCase{std::nullopt, std::nullopt}));

TEST(GiveCommand, ReplyNamesCategoryRowQuantityOutcomeAndReports) {
    ks_base::FakeClock clock;
    Scratch scratch;
    auto state = make_state(clock, scratch, "");
    ASSERT_TRUE(state);
    GiveRecorder recorder;
    // The reply splits the id: 0x40002295 is category 0x40000000 plus 0x2295, which is 8853 in
    // decimal. Both reports follow whatever the outcome was.
    state->handle_command("!give", "0x40002295 3");
    EXPECT_EQ(last_line(*state),
              "give 1073750677 (category 0x40000000, row 8853) x3 -> granted | probe 0x40002295 | seen 0x40002295");
    recorder.outcome = GiveOutcome::Unavailable;
    state->handle_command("!give", "0x40002295");
    EXPECT_EQ(last_line(*state),
              "give 1073750677 (category 0x40000000, row 8853) x1 -> NOT READY (hook down or deferred) -- retry | "
              "probe 0x40002295 | seen 0x40002295");
    // Nothing to add counts as success in the reply, since a retry would not change it; only
    // Unavailable asks the user to try again.
    recorder.outcome = GiveOutcome::NothingToAdd;
    state->handle_command("!give", "0x40002295");
    EXPECT_THAT(last_line(*state), ::testing::HasSubstr("-> granted |"));
}

TEST(GiveCommand, ByDefaultTheHostGrantAnswersAndIsNotReadyWithoutItsHook) {
    ks_base::FakeClock clock;
    Scratch scratch;
    auto state = make_state(clock, scratch, "");
    ASSERT_TRUE(state);
    // No recorder is installed, so the host's own grant answers. With no hook in place it must say
    // that nothing was dispatched and must not claim success, and the command still replies in one
    // line.
    state->handle_command("!give", "0x40002295");
    EXPECT_EQ(last_line(*state),
              "give 1073750677 (category 0x40000000, row 8853) x1 -> NOT READY (hook down or deferred) -- retry | "
              "add_item_ret=NEVER DISPATCHED | observed: inventory unreadable");
}

TEST(HandleCommand, OtherWordsAreNotCommands) {
    ks_base::FakeClock clock;
    Scratch scratch;
    auto state = make_state(clock, scratch, "");
    ASSERT_TRUE(state);
    GiveRecorder recorder;
    // The match is exact: other case, one letter more or fewer, a missing or doubled mark and the
    // empty word all fail, though the argument would be valid for "!give".
    for (const char* word : {"!GIVE", "!gives", "!giv", "give", "!!give", ""}) {
        EXPECT_FALSE(state->handle_command(word, "0x40002295")) << word;
    }
    EXPECT_THAT(recorder.grants, IsEmpty());
    // An unclaimed word must leave no trace, not even a usage line, so that the caller can treat
    // it as something else.
    EXPECT_TRUE(state->driver.log.empty());
}

// Builds one chat message as the server would send it: a JSON array holding a single packet, with
// the text both whole and as its only data part. Serializing through the library escapes quotes in
// the message.
std::string chat_frame(std::uint32_t slot, const std::string& message) {
    boost::json::object print{{"cmd", "PrintJSON"}, {"type", "Chat"}, {"team", 0}, {"slot", slot},
                              {"message", message}, {"data", boost::json::array{boost::json::object{{"text", message}}}}};
    return "[" + boost::json::serialize(print) + "]";
}

bool run_until(Session& state, const std::function<bool()>& done) {
    // The deadline uses the real clock because the session's fake one never moves by itself. A
    // condition that is never met ends in false after ten seconds instead of hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        state.update(true);
        if (done()) return true;
        // A short real pause lets the socket and server work proceed between updates without
        // spinning a processor.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(ChatGive, OnlyThisSlotCanGiveThroughChat) {
    auto room = fixture::load_room(fs::path(KS_FIXTURE_ROOMS) / "sample.json");
    ASSERT_TRUE(room.has_value());
    auto server = fixture::TestServer::start({.room = std::move(*room)});
    ASSERT_TRUE(server.has_value());
    ks_base::FakeClock clock;
    Scratch scratch;
    auto state = make_state(clock, scratch, (*server)->url("ws"));
    ASSERT_TRUE(state);
    GiveRecorder recorder;
    // The frames must not be sent before the session is connected, or there would be nobody to
    // receive them.
    ASSERT_TRUE(run_until(*state, [&] { return state->driver.connected(); }));

    auto deliver = [&](std::uint32_t slot) {
        // The log gains a line for the chat message from either slot. Waiting for that growth
        // proves the message arrived, so the empty grant list after slot 2 means it was ignored
        // and not merely late.
        const auto before = state->driver.log.size();
        (*server)->send_text(chat_frame(slot, "@Tarn give 0x40002295"));
        ASSERT_TRUE(run_until(*state, [&] { return state->driver.log.size() > before; }));
        // One more update gives a command found in that message time to run before the grants are
        // checked.
        state->update(true);
    };

    // Same text, same addressee, different sender: only the slot number differs from the accepted
    // case below, so the sender alone decides.
    deliver(2);  // Wren
    EXPECT_THAT(recorder.grants, IsEmpty());

    deliver(1);  // Tarn, this slot
    EXPECT_THAT(recorder.grants, ElementsAre(Grant{0x40002295, 1}));
    EXPECT_EQ(last_line(*state),
              "give 1073750677 (category 0x40000000, row 8853) x1 -> granted | probe 0x40002295 | seen 0x40002295");
}

TEST(CoreStateDriver, PendingFatalErrorMovesToTheWindowOnce) {
    ks_base::FakeClock clock;
    Scratch scratch;
    auto state = make_state(clock, scratch, "");
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->take_pending_fatal_error().has_value());
    // Set directly on the driver, as a failure during a session would leave it, so that no real
    // failure has to be provoked.
    state->driver.fatal_error = ks_base::Error("version mismatch");
    auto taken = state->take_pending_fatal_error();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->message, "version mismatch");
    // The driver keeps an error, so it stays halted.
    ASSERT_TRUE(state->driver.fatal_error.has_value());
    // The detailed text has moved to the taker and a general one stands in its place. Code that
    // tests whether the driver has failed must go by the presence of an error, not by its wording.
    EXPECT_EQ(state->driver.fatal_error->message, "a full error is available elsewhere");
}

TEST(CoreStateDriver, SeedTagsOnlyOnceTheSlotDataIsApplied) {
    ks_base::FakeClock clock;
    Scratch scratch;
    auto state = make_state(clock, scratch, "");
    ASSERT_TRUE(state);
    state->seed.tag_options = shared::core::SeedTags{true, false, true};
    // Tags read from the slot data are not reported while that data is still being applied; the
    // next line opens this gate.
    EXPECT_FALSE(state->seed_tags().has_value());
    state->seed.slot_data_applied = true;
    EXPECT_EQ(state->seed_tags(), (shared::core::SeedTags{true, false, true}));

    // Stores an explicit false, which still counts as a value. After the reset the override must
    // be absent, so the check asks has_value() and would not be satisfied by false.
    state->driver.death_link_override = false;
    state->reset_per_seed_state();
    EXPECT_FALSE(state->seed_tags().has_value());
    EXPECT_FALSE(state->seed.tag_options.has_value());
    EXPECT_FALSE(state->driver.death_link_override.has_value());
}

TEST(CoreStateDriver, LoaderErrorBuildsNoState) {
    ks_base::FakeClock clock;
    shared::core::DriverServices services;
    services.load_config = []() -> std::expected<shared::config::RawConfig, ks_base::Error> {
        // The inner error is the cause of the outer one. The chain prints them from the outside
        // in, joined by ": ", so the user sees both which file failed and why.
        return std::unexpected(ks_base::Error("failed to parse tyconfig.json", ks_base::Error("expected value")));
    };
    auto state = Session::create(clock, std::move(services));
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().chain(), "failed to parse tyconfig.json: expected value");
}

TEST(CoreStateReset, ASeedChangeEmptiesThePerSeedStateAndKeepsTheSessionParts) {
    ks_base::FakeClock clock;
    Scratch scratch;
    auto state = make_state(clock, scratch, "");
    ASSERT_TRUE(state);
    shared::core::log_str(state->driver, "kept line");
    state->view.tracker_open = true;
    state->receive.granted_through = 7;
    state->seed.item_map = std::unordered_map<std::int64_t, std::uint32_t>{{1, 0x40000001}};
    state->seed.item_counts[1] = 3;
    state->checks.pending_checks.insert(9001);
    state->receive.trap_link_names.push_back("trap");
    state->seed.slot_data_applied = true;
    state->receive.bound_character = 2;
    // Both values are taken before the reset, as one must stay the same and the other must grow by
    // exactly one.
    const auto started = state->ticks.started_at;
    const auto tracker_generation = state->view.tracker_cache.generation;
    // Five seconds separate the session start from the new seed start; without the step the two
    // times would be equal and a mix-up could not be seen.
    clock.advance(std::chrono::seconds(5));

    state->reset_per_seed_state();

    EXPECT_EQ(state->receive.granted_through, 0);
    EXPECT_FALSE(state->seed.item_map.has_value());
    EXPECT_TRUE(state->seed.item_counts.empty());
    EXPECT_TRUE(state->checks.pending_checks.empty());
    EXPECT_TRUE(state->receive.trap_link_names.empty());
    EXPECT_FALSE(state->seed.slot_data_applied);
    EXPECT_FALSE(state->receive.bound_character.has_value());
    // The generation counts up rather than returning to zero, so anything built for the earlier
    // number is seen to be stale.
    EXPECT_EQ(state->view.tracker_cache.generation, tracker_generation + 1);
    EXPECT_EQ(state->seed.seed_started_at, clock.now());
    // What belongs to the process survives: the connection log, the start time, the window choice.
    EXPECT_EQ(state->ticks.started_at, started);
    EXPECT_TRUE(state->view.tracker_open);
    ASSERT_FALSE(state->driver.log.empty());
    EXPECT_EQ(tessary_rs::client::to_string(state->driver.log.back().text), "kept line");
}

TEST(CoreStateReset, FeatureResetsRunInTheirFixedOrderAndTheWorldEdgeStateSurvives) {
    namespace kc = kestrune_tessary::core;
    ks_base::FakeClock clock;
    Scratch scratch;
    auto state = make_state(clock, scratch, "");
    ASSERT_TRUE(state);
    // Drops the resets already registered, so the recorded order holds only the ones added by this
    // test.
    kc::test_support::clear_registries();
    std::vector<int> order;
    // Registered back to front: the order is the slots'.
    for (int s = static_cast<int>(kc::SeedResetSlot::count) - 1; s >= 0; --s) {
        // Each callback holds a reference to the local vector. The registries are therefore
        // cleared again after the reset, before that vector goes out of scope.
        kc::register_seed_reset(static_cast<kc::SeedResetSlot>(s), [&order, s](const kc::SeedResetParts&) { order.push_back(s); });
    }
    state->world.in_world = true;
    state->world.icon_toast_shown = true;
    state->toasts.push_str("kept toast", 1);
    state->tobbin.identity = "Seed:1";
    // The seed last applied must survive although it sits among the per-seed state, while the
    // key-item table set on the next line must be emptied.
    state->seed.last_applied_seed = "Seed";
    state->seed.key_item_tables.key_list[7] = {2};

    state->reset_per_seed_state();
    kc::test_support::clear_registries();

    // Expects 0, 1, 2 and so on up to the last slot. Registration ran backwards, so a reset that
    // simply followed the order of registration would give the reverse and fail.
    std::vector<int> want(static_cast<int>(kc::SeedResetSlot::count));
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(order, want);
    EXPECT_TRUE(state->world.in_world);
    EXPECT_TRUE(state->world.icon_toast_shown);
    ASSERT_EQ(state->toasts.toasts.size(), 1u);
    EXPECT_EQ(state->seed.last_applied_seed, "Seed");
    // The identity "Seed:1" is dropped although last_applied_seed is kept, so the two must not be
    // treated as one value.
    EXPECT_FALSE(state->tobbin.identity);
    EXPECT_TRUE(state->seed.key_item_tables.key_list.empty());
}

}  // namespace command_test
