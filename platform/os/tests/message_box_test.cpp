/*
 * Checks that message boxes go into a record shared by the whole process, in the order they were
 * raised, and also appear on standard error. The record outlives a single test, so the fixture
 * empties it before and after each one, which lets a test compare the full list instead of
 * searching it.
 */
#include "platform/os/message_box.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace message_box_test {

using platform::os::clear_message_boxes;
using platform::os::message_box;
using platform::os::message_boxes;
using platform::os::MessageBoxRecord;

class MessageBoxTest : public ::testing::Test {
protected:
    void SetUp() override { clear_message_boxes(); }
    void TearDown() override { clear_message_boxes(); }
};

TEST_F(MessageBoxTest, RecordsEveryBoxInOrderAndReturnsAtOnce) {
    message_box("KS Tessary Client", "first");
    message_box("Kestrune Tessary", "");
    message_box("KS Tessary Client", "multi\nline");
    EXPECT_EQ(message_boxes(), (std::vector<MessageBoxRecord>{{"KS Tessary Client", "first"},
                                                              {"Kestrune Tessary", ""},
                                                              {"KS Tessary Client", "multi\nline"}}));
}

TEST_F(MessageBoxTest, WritesTheBoxToStandardError) {
    testing::internal::CaptureStderr();
    message_box("Caption", "the text");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Caption"), std::string::npos);
    EXPECT_NE(err.find("the text"), std::string::npos);
}

TEST_F(MessageBoxTest, ClearEmptiesTheRecord) {
    message_box("c", "t");
    clear_message_boxes();
    EXPECT_TRUE(message_boxes().empty());
}

TEST_F(MessageBoxTest, BoxesFromManyThreadsAreAllKept) {
    // kEach stays below the 1000 that separates the threads' numbers, so each text is unique:
    // thread 3's box 7 reads 3007.
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) message_box("c", std::to_string(t * 1000 + i));
        });
    for (auto& t : threads) t.join();
    auto boxes = message_boxes();
    ASSERT_EQ(boxes.size(), static_cast<std::size_t>(kThreads * kEach));
    // Each thread's boxes keep their order.
    std::vector<int> next(kThreads, 0);
    // Threads may interleave freely, so each has its own counter: 3007 splits into thread 3 and
    // position 7, and matches only if that thread's boxes 0 to 6 came earlier.
    for (auto& b : boxes) {
        int v = std::stoi(b.text);
        EXPECT_EQ(v % 1000, next[v / 1000]++);
    }
}

}  // namespace message_box_test
