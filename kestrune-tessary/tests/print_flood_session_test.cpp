// A server's burst of prints (a release in a large room) over a session built as start-up builds
// it and connected to the test server fixture, run frame by frame through the driver's update and
// the core tick: every print becomes a log line in the order it came, a frame appends only its
// share of them, the log keeps its cap, the lines are written by a worker, and a print of a MiB
// among them is shown cut.

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "session_support.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client/rich_text.hpp"
#include "tessary_rs/util/peer_text.hpp"

namespace print_flood_session_test {

namespace tc = tessary_rs::client;
using namespace std::chrono_literals;

// An item print as the server words a release: Wren (slot 2) sends an item of the sample room to
// Tarn (slot 1), found at one of Tarn's own locations, with its number in front.
boost::json::object item_print(int n) {
    const std::int64_t item = 7001 + n % 5;
    const std::int64_t location = 9001 + n % 5;
    return boost::json::object{
        {"cmd", "PrintJSON"},
        {"type", "ItemSend"},
        {"receiving", 1},
        {"item", boost::json::object{{"item", item}, {"location", location}, {"player", 1}, {"flags", 1}}},
        {"data", boost::json::array{boost::json::object{{"text", fmt::format("#{} ", n)}},
                                    boost::json::object{{"type", "player_id"}, {"text", "2"}},
                                    boost::json::object{{"text", " sent "}},
                                    boost::json::object{{"type", "item_id"}, {"text", std::to_string(item)},
                                                        {"player", 1}, {"flags", 1}},
                                    boost::json::object{{"text", " to "}},
                                    boost::json::object{{"type", "player_id"}, {"text", "1"}},
                                    boost::json::object{{"text", " ("}},
                                    boost::json::object{{"type", "location_id"}, {"text", std::to_string(location)},
                                                        {"player", 1}},
                                    boost::json::object{{"text", ")"}}}}};
}

// The number a line starts with ("#12 ..."), or -1.
int number_of(const std::string& line) {
    if (!line.starts_with('#')) return -1;
    return std::atoi(line.c_str() + 1);
}

// Where the log lines of prints are written: recorded by the describer of own locations, which
// the worker that writes a print's line calls for each location of this player's world.
std::mutex g_threads_mutex;
std::set<std::thread::id> g_describer_threads;

std::string recording_describer(std::string_view name, std::int64_t, const boost::json::value&) {
    std::lock_guard lock(g_threads_mutex);
    g_describer_threads.insert(std::this_thread::get_id());
    return std::string(name);
}

class PrintFloodSession : public ::testing::Test {
protected:
    void SetUp() override {
        h.start_server();
        core = h.core(h.config());
        ASSERT_TRUE(core);
        ASSERT_TRUE(session_test::Harness::connect(*core));
    }

    // One frame of the game: the driver's update with the core tick, outside the world.
    void frame() {
        const auto before = core->driver.log_appended;
        shared::core::update(*core, true);
        const auto appended = core->driver.log_appended - before;
        most_in_a_frame = std::max<std::uint64_t>(most_in_a_frame, appended);
        if (appended == shared::core::kLogLinesPerFrame) ++full_frames;
        most_waiting = std::max(most_waiting, core->driver.waiting_lines.size());
        EXPECT_LE(core->driver.log.size(), shared::core::kConnectionLogCapacity);
    }

    bool frames_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    session_test::Harness h;
    session_test::SessionPtr core;
    std::uint64_t most_in_a_frame = 0;
    std::size_t full_frames = 0;
    std::size_t most_waiting = 0;  // lines left waiting after a frame
};

TEST_F(PrintFloodSession, AReleaseOfFiveThousandPrintsReachesTheLogInOrderAShareAFrame) {
    constexpr int kPrints = 5000;
    constexpr int kPerMessage = 500;  // the server sends a room's prints in long frames
    constexpr int kHugeAt = 2500;     // a print of a MiB among them
    const std::string huge(1u << 20, 'w');
    auto& d = core->driver;
    // Only what the flood brings counts from here.
    ASSERT_TRUE(frames_until([&] { return d.waiting_lines.empty(); }));
    most_in_a_frame = 0;
    full_frames = 0;
    most_waiting = 0;
    const std::uint64_t from = d.log_appended;
    ks_base::log::Capture capture;
    const auto main_thread = std::this_thread::get_id();
    {
        std::lock_guard lock(g_threads_mutex);
        g_describer_threads.clear();
    }
    tc::set_log_line_describer(&recording_describer);

    for (int first = 0; first < kPrints; first += kPerMessage) {
        boost::json::array frame;
        for (int n = first; n < first + kPerMessage; ++n) {
            if (n == kHugeAt) {
                frame.push_back(boost::json::object{
                    {"cmd", "PrintJSON"}, {"data", boost::json::array{boost::json::object{{"text", fmt::format("#{} {}", n, huge)}}}}});
            } else {
                frame.push_back(item_print(n));
            }
        }
        h.server->send_text(boost::json::serialize(frame));
    }
    // An error line behind the flood comes after every print of it.
    h.server->send_text(R"([{"cmd":"InvalidPacket","type":"cmd","original_cmd":"Say","text":"after the flood"}])");
    ASSERT_TRUE(frames_until([&] { return d.log_appended >= from + kPrints + 1 && d.waiting_lines.empty(); }))
        << d.log_appended - from;
    shared::core::wait_for_driver_jobs();

    EXPECT_EQ(d.log_appended, from + kPrints + 1);
    EXPECT_TRUE(d.connected());
    // A frame appends at most its share, and the flood filled frames to it.
    EXPECT_EQ(most_in_a_frame, shared::core::kLogLinesPerFrame);
    EXPECT_GT(full_frames, 0u);
    // A frame handles no more prints than the log takes: the rest of a long batch waits as events,
    // not as lines built ahead of their frame.
    EXPECT_LT(most_waiting, shared::core::kLogLinesPerFrame);
    // The log keeps its cap: the newest lines, in the order they came; the lines it let go were
    // handed off to be freed, a batch at a time.
    ASSERT_EQ(d.log.size(), shared::core::kConnectionLogCapacity);
    EXPECT_LT(d.dropped_lines.size(), shared::core::kFreeDroppedLinesAt);
    EXPECT_EQ(tc::to_string(d.log.back().text), "client sent invalid packet: after the flood");
    for (std::size_t i = 0; i + 1 < d.log.size(); ++i) {
        const int expected = kPrints - static_cast<int>(shared::core::kConnectionLogCapacity) + 1 + static_cast<int>(i);
        ASSERT_EQ(number_of(tc::to_string(d.log[i].text)), expected) << tc::to_string(d.log[i].text);
    }
    const std::string last = tc::to_string(d.log[d.log.size() - 2].text);
    EXPECT_EQ(last, fmt::format("#{} Wren sent Charm Satchel to Tarn (Windy Hill - Shack)", kPrints - 1));

    // Every print went to the log file too, in order, the huge one cut to the line length with a
    // mark of what was left out; each written by the worker that rendered it, not by a frame.
    std::vector<int> written;
    for (const auto& line : capture.lines()) {
        if (!line.message.starts_with("[TYS] #")) continue;
        EXPECT_NE(line.thread, main_thread) << line.message;
        const std::string text = line.message.substr(6);
        written.push_back(number_of(text));
        if (written.back() == kHugeAt) {
            EXPECT_LE(text.size(), tessary_rs::util::peer_text::kLimit + 32);
            EXPECT_THAT(text, ::testing::EndsWith(" more bytes]"));
        }
    }
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kPrints));
    for (int n = 0; n < kPrints; ++n) ASSERT_EQ(written[static_cast<std::size_t>(n)], n);

    // The lines were written off this thread, which runs the frames.
    {
        std::lock_guard lock(g_threads_mutex);
        EXPECT_FALSE(g_describer_threads.empty());
        EXPECT_FALSE(g_describer_threads.contains(main_thread));
    }
    tc::set_log_line_describer(nullptr);
}

// A flood that is no prints: 500 invalid-packet reports in one message. The pump handles the whole
// batch in one frame (its cap counts prints), so only the log's own cap keeps each frame to its
// share of new lines; they still arrive all, in order.
TEST_F(PrintFloodSession, FiveHundredErrorsInOneMessageReachTheLogInOrderAShareAFrame) {
    constexpr int kErrors = 500;
    auto& d = core->driver;
    ASSERT_TRUE(frames_until([&] { return d.waiting_lines.empty(); }));
    most_in_a_frame = 0;
    full_frames = 0;
    const std::uint64_t from = d.log_appended;

    boost::json::array message;
    for (int n = 0; n < kErrors; ++n) {
        message.push_back(boost::json::object{
            {"cmd", "InvalidPacket"}, {"type", "cmd"}, {"original_cmd", "Say"}, {"text", fmt::format("#{}", n)}});
    }
    h.server->send_text(boost::json::serialize(message));
    ASSERT_TRUE(frames_until([&] { return d.log_appended >= from + kErrors && d.waiting_lines.empty(); }))
        << d.log_appended - from;

    EXPECT_EQ(d.log_appended, from + kErrors);
    EXPECT_TRUE(d.connected());
    EXPECT_EQ(most_in_a_frame, shared::core::kLogLinesPerFrame);
    EXPECT_GT(full_frames, 0u);
    ASSERT_GE(d.log.size(), static_cast<std::size_t>(kErrors));
    const std::size_t first = d.log.size() - kErrors;
    for (int n = 0; n < kErrors; ++n) {
        ASSERT_EQ(tc::to_string(d.log[first + static_cast<std::size_t>(n)].text),
                  fmt::format("client sent invalid packet: #{}", n));
    }
}

}  // namespace print_flood_session_test
