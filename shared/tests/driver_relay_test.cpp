// The chat relay: a command addressed to this slot in chat runs only when this slot sent it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "driver_support.hpp"
#include "ks_base/log.hpp"

namespace driver_test {
namespace {

using shared::core::QueuedCommand;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct ParseCase {
    const char* message;
    std::optional<QueuedCommand> expected;
};

class RelayParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RelayParse, ReadsTheAddressedCommand) {
    EXPECT_EQ(shared::core::parse_relayed_command(GetParam().message, "Runner"), GetParam().expected)
        << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RelayParse,
    ::testing::Values(ParseCase{"@Runner", std::nullopt}, ParseCase{"@Runner ", std::nullopt},
                      ParseCase{"@Runner    ", std::nullopt}, ParseCase{"@Runners cmd", std::nullopt},
                      ParseCase{"@runner cmd", std::nullopt}, ParseCase{"Runner cmd", std::nullopt},
                      ParseCase{" @Runner cmd", std::nullopt}, ParseCase{"@Runner\tcmd", std::nullopt},
                      ParseCase{"@Runner cmd", QueuedCommand{"!cmd", std::nullopt}},
                      ParseCase{"@Runner cmd   ", QueuedCommand{"!cmd", std::nullopt}},
                      ParseCase{"@Runner   cmd", QueuedCommand{"!cmd", std::nullopt}},
                      ParseCase{"@Runner !cmd", QueuedCommand{"!!cmd", std::nullopt}},
                      ParseCase{"@Runner warp  12 ", QueuedCommand{"!warp", "12"}},
                      ParseCase{"@Runner give 0x40002295 3", QueuedCommand{"!give", "0x40002295 3"}},
                      ParseCase{"@Runner cmd\targ", QueuedCommand{"!cmd\targ", std::nullopt}}));

TEST(RelayParse, EmptySlotNameRelaysNothing) {
    EXPECT_EQ(shared::core::parse_relayed_command("@ cmd", ""), std::nullopt);
}

std::string chat_frame(std::uint32_t slot, const std::string& message) {
    boost::json::object print{{"cmd", "PrintJSON"}, {"type", "Chat"}, {"team", 0}, {"slot", slot},
                              {"message", message}, {"data", boost::json::array{boost::json::object{{"text", message}}}}};
    return "[" + boost::json::serialize(print) + "]";
}

std::string server_chat_frame(const std::string& message) {
    boost::json::object print{{"cmd", "PrintJSON"}, {"type", "ServerChat"}, {"message", message},
                              {"data", boost::json::array{boost::json::object{{"text", message}}}}};
    return "[" + boost::json::serialize(print) + "]";
}

class ChatRelay : public ::testing::Test {
protected:
    void SetUp() override {
        h.start_server();
        session = h.session(h.config_for("Tarn"));
        ASSERT_TRUE(run_until_connected(*session));
    }

    // Sends one frame and runs frames until its print is in the log.
    void deliver(const std::string& frame) {
        const auto before = session->driver.log.size();
        h.server->send_text(frame);
        ASSERT_TRUE(run_until(*session, true, [&] { return session->driver.log.size() > before; }));
        session->update(true);  // the frame after the pump runs the queued commands
    }

    Harness h;
    std::unique_ptr<FakeSession> session;
};

TEST_F(ChatRelay, OwnSlotRunsTheCommand) {
    ks_base::log::Capture capture;
    deliver(chat_frame(1, "@Tarn give 0x40002295"));
    EXPECT_THAT(session->ran, ElementsAre(QueuedCommand{"!give", "0x40002295"}));
    EXPECT_TRUE(capture.contains("chat-relay: queued command !give (arg Some(\"0x40002295\"))"));
    EXPECT_TRUE(session->driver.commands.empty());
    // The print itself is a line of the log like any other.
    EXPECT_EQ(tc::to_string(session->driver.log.back().text), "@Tarn give 0x40002295");
}

TEST_F(ChatRelay, CommandWithoutArgumentIsLoggedAsNone) {
    ks_base::log::Capture capture;
    deliver(chat_frame(1, "@Tarn give"));
    EXPECT_THAT(session->ran, ElementsAre(QueuedCommand{"!give", std::nullopt}));
    EXPECT_TRUE(capture.contains("chat-relay: queued command !give (arg None)"));
}

TEST_F(ChatRelay, ArgumentDebugFormIsEscaped) {
    ks_base::log::Capture capture;
    deliver(chat_frame(1, "@Tarn give say \"hi\" \\o/"));
    EXPECT_TRUE(capture.contains(R"(chat-relay: queued command !give (arg Some("say \"hi\" \\o/")))"));
}

TEST_F(ChatRelay, AnotherPlayersCommandIsDropped) {
    ks_base::log::Capture capture;
    deliver(chat_frame(2, "@Tarn give 0x40002295"));
    EXPECT_THAT(session->ran, IsEmpty());
    EXPECT_TRUE(session->driver.commands.empty());
    EXPECT_FALSE(log_has(session->driver, "chat-relay"));
    auto debug = capture.messages(ks_base::log::Level::Debug);
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [](const std::string& m) { return m.starts_with("chat-relay: dropped !give from Wren"); }),
              1);
    EXPECT_EQ(capture.count("chat-relay: queued"), 0u);
}

TEST_F(ChatRelay, ServerChatIsNeverRelayed) {
    deliver(server_chat_frame("@Tarn give 0x40002295"));
    EXPECT_THAT(session->ran, IsEmpty());
}

TEST_F(ChatRelay, UnknownCommandIsLoggedAndDropped) {
    deliver(chat_frame(1, "@Tarn !cmd"));
    EXPECT_THAT(session->ran, IsEmpty());
    EXPECT_EQ(tc::to_string(session->driver.log.back().text), "chat-relay: unknown command !!cmd");
    EXPECT_TRUE(session->driver.commands.empty());
}

TEST_F(ChatRelay, MessageForAnotherSlotIsOnlyAPrint) {
    deliver(chat_frame(1, "@Wren give 0x40002295"));
    EXPECT_THAT(session->ran, IsEmpty());
    EXPECT_FALSE(log_has(session->driver, "chat-relay"));
}

TEST_F(ChatRelay, QueuedCommandsWaitWhileDisconnected) {
    h.server->drop();
    ASSERT_TRUE(run_until(*session, true, [&] { return session->driver.client->disconnected() != nullptr; }));
    session->driver.commands.push_back(QueuedCommand{"!give", "1"});
    session->update(true);
    EXPECT_THAT(session->ran, IsEmpty());
    EXPECT_EQ(session->driver.commands.size(), 1u);
}

}  // namespace
}  // namespace driver_test
