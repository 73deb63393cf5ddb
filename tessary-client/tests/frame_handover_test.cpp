// The hand-over between the socket's read pass and its inbound queue: large frames are read on
// the pool, and every result still comes out in the order its frame arrived.

#include "../src/client/frame_handover.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace frame_handover_test {

using namespace tessary_rs;
using client::detail::FrameHandover;

// Texts travel as a PrintJSON's one part, which the reader keeps whole however long (of a plain
// Print's text it keeps only what the log shows).
std::string print_frame(const std::string& text) {
    return R"([{"cmd":"PrintJSON","data":[{"text":")" + text + R"("}]}])";
}

std::string text_of(const connection::socket::ReceiveResult& r) {
    if (!r) return "<error>";
    if (const auto* plain = std::get_if<protocol::PlainPrint>(&*r)) return plain->text;
    return std::get<protocol::NetworkText::Text>(std::get<protocol::NetworkPrint>(*r).data().front().kind).text;
}

TEST(FrameHandover, LargeFramesAreReadOnThePoolAndResultsKeepArrivalOrder) {
    FrameHandover h;
    const std::string big(FrameHandover::kPoolFrameBytes, 'x');
    h.text(print_frame("small first"));
    h.text(print_frame(big));
    h.text(print_frame("small behind"));
    h.text("[{\"cmd\":\"Nope\"}]");
    h.result(std::unexpected(error::Error(error::ConnectionInterrupted{})));

    std::deque<connection::socket::ReceiveResult> out;
    h.deliver(out);
    // Whatever the pool's timing, nothing behind the large frame overtakes it.
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(text_of(out[0]), "small first");
    // Frames behind a pooled one wait for it, whenever they were read; the order is checked once
    // all are in.
    EXPECT_LE(out.size(), 5u);

    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         h.waiting() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        h.deliver(out);
    }
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(text_of(out[1]), big);
    EXPECT_EQ(text_of(out[2]), "small behind");
    ASSERT_FALSE(out[3]);
    EXPECT_NE(error::to_string(out[3].error()).find("unknown variant `Nope`"), std::string::npos);
    ASSERT_FALSE(out[4]);
    EXPECT_EQ(out[4].error(), error::Error(error::ConnectionInterrupted{}));
}

// One take moves at most the given number of results, but never splits a frame's messages; what
// waits is counted for the reader, which stops reading at its budget.
TEST(FrameHandover, ATakeStopsAtItsCountBetweenFramesAndTheBacklogFollows) {
    FrameHandover h;
    const std::string two = R"([{"cmd":"Print","text":"a"},{"cmd":"Print","text":"b"}])";
    h.text(two);
    h.text(two);
    h.text(print_frame("c"));
    EXPECT_EQ(h.backlog().results, 5u);
    EXPECT_EQ(h.backlog().bytes, 2 * two.size() + print_frame("c").size());
    ASSERT_TRUE(h.wait_ready(std::chrono::steady_clock::now()));

    std::deque<connection::socket::ReceiveResult> out;
    std::vector<std::string> notes;
    h.deliver(out, 3, &notes);
    ASSERT_EQ(out.size(), 4u);  // the second frame is not split at the third result
    EXPECT_TRUE(notes.empty());  // none were given
    EXPECT_EQ(text_of(out[3]), "b");
    EXPECT_EQ(h.backlog().results, 1u);
    h.deliver(out, 3);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(text_of(out[4]), "c");
    EXPECT_EQ(h.backlog().results, 0u);
    EXPECT_EQ(h.backlog().bytes, 0u);
    EXPECT_FALSE(h.wait_ready(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
}

// A long message is read from its pieces without joining them; a refused one is kept for the
// log exactly as the joined frame would be (the same prefix and mark, the same failure text).
TEST(FrameHandover, AFrameInPiecesReadsAsTheJoinedFrame) {
    const std::string long_text = std::string(4094, 'x') + "\u00e9\u00e9" + std::string(5000, 'y');
    const std::vector<std::string> frames = {
        print_frame(long_text),
        R"([{"cmd":"Print","text":")" + long_text + R"("}, {"cmd":"Nope"}])",
        // A multi-byte character across the kept prefix's end.
        "[\"" + std::string(4093, 'a') + "\xC3\xA9\xC3\xA9\", {\"cmd\":1}]" + std::string(3000, ' ') + "x",
        "[{\"cmd\":\"Print\",\n\"text\":\"short\"}, 1, 2",
    };
    for (const auto& frame : frames) {
        for (std::size_t size : {1000u, 4096u, 4097u}) {
            std::vector<std::string> pieces;
            for (std::size_t at = 0; at < frame.size(); at += size) pieces.push_back(frame.substr(at, size));
            const auto joined = client::detail::read_frame(frame);
            const auto read = client::detail::read_frame(pieces);
            ASSERT_EQ(read.size(), joined.size()) << size;
            for (std::size_t i = 0; i < read.size(); ++i) {
                ASSERT_EQ(read[i].has_value(), joined[i].has_value()) << size;
                if (read[i]) EXPECT_EQ(text_of(read[i]), text_of(joined[i])) << size;
                else EXPECT_EQ(read[i].error(), joined[i].error()) << size;
            }
        }
    }
}

}  // namespace frame_handover_test
