/*
 * Drives a queue of on-screen messages with hand-picked millisecond times, so expiry and fading
 * can be checked to the exact tick without waiting. A push stamps a text with the current time,
 * expire drops toasts by their age, and fade_alpha turns the same age into an opacity. Queue and
 * fade must agree on the lifetime: a toast reaches opacity 0 at the very tick at which expire
 * removes it.
 */
#include "ks_logic/overlay/toast.hpp"
#include "ks_logic/overlay/ui.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toast_queue_test {

using ks_logic::toast::Toast;
using ks_logic::toast::ToastQueue;

std::vector<std::string> texts(const ToastQueue& q) {
    std::vector<std::string> out;
    for (const auto& t : q.toasts) out.push_back(t.text);
    return out;
}

TEST(ToastQueue, StartsEmptyWithFourToastsOfSixSeconds) {
    ToastQueue q;
    EXPECT_TRUE(q.toasts.empty());
    EXPECT_EQ(q.max_toasts, 4u);
    EXPECT_EQ(q.ttl_ms, 6000u);
}

TEST(ToastQueue, FiveDifferentTextsKeepTheLastFourInOrder) {
    ToastQueue q;
    for (const char* t : {"a", "b", "c", "d", "e"}) q.push_str(t, 100);
    EXPECT_EQ(texts(q), (std::vector<std::string>{"b", "c", "d", "e"}));
}

TEST(ToastQueue, SameTextRefreshesInPlaceAndOutlivesTheOther) {
    ToastQueue q;
    q.push_str("A", 1000);
    q.push_owned("B", 2000);
    q.push_str("A", 3000);
    // A refresh changes the time but not the place, so the queue is not ordered by age. Expiry has
    // to look past the front toast: here the second one goes and the first stays.
    EXPECT_EQ(q.toasts, (std::vector<Toast>{{"A", 3000}, {"B", 2000}}));
    q.expire(8000);  // B is 6000 old, A 5000
    EXPECT_EQ(texts(q), (std::vector<std::string>{"A"}));
}

TEST(ToastQueue, ExpiresAtTheLifetimeAndNotBefore) {
    ToastQueue q;
    q.push_str("x", 1000);
    q.expire(6999);
    EXPECT_EQ(q.toasts.size(), 1u);
    q.expire(7000);
    EXPECT_TRUE(q.toasts.empty());
}

TEST(ToastQueue, AClockEarlierThanTheToastCountsAsAgeZero) {
    ToastQueue q;
    q.push_str("x", 10000);
    // The times are unsigned, so a plain 0 - 10000 would wrap to a huge age and drop the toast at
    // once.
    q.expire(0);
    ASSERT_EQ(q.toasts.size(), 1u);
    EXPECT_EQ(ToastQueue::age(q.toasts[0], 0), 0u);
}

TEST(ToastQueue, RemoveDropsOnlyThatText) {
    ToastQueue q;
    q.push_str("a", 1);
    q.push_str("b", 2);
    // Removing a text that is not queued does nothing.
    q.remove("zzz");
    EXPECT_EQ(texts(q), (std::vector<std::string>{"a", "b"}));
    q.remove("a");
    EXPECT_EQ(texts(q), (std::vector<std::string>{"b"}));
}

TEST(ToastFade, FollowsTheLastQuarterOfTheLifetime) {
    struct Case {
        std::uint64_t ttl, shown_at, now;
        float alpha;
    };
    // For 6000 ms the fade takes the last 1500 ms: at 6250 the age is 5250, 750 ms are left, and
    // 750 / 1500 = 0.5. With a lifetime of 3 the integer quarter is 0 and cannot serve as a
    // divisor. A lifetime of 0 has expired at age 0.
    const Case cases[] = {
        {6000, 1000, 1000, 1.0f},  {6000, 1000, 5500, 1.0f},  {6000, 1000, 5501, 1499.0f / 1500.0f},
        {6000, 1000, 6250, 0.5f},  {6000, 1000, 6999, 1.0f / 1500.0f}, {6000, 1000, 7000, 0.0f},
        {6000, 1000, 0, 1.0f},     // a clock before the push is age 0
        {3, 0, 2, 1.0f},           // L < 4: no quarter, opaque until expired
        {3, 0, 3, 0.0f},           {1, 0, 0, 1.0f},           {0, 0, 0, 0.0f},
    };
    for (const auto& c : cases) {
        ToastQueue q;
        q.ttl_ms = c.ttl;
        EXPECT_FLOAT_EQ(ks_logic::ui::fade_alpha(q, Toast{"t", c.shown_at}, c.now), c.alpha)
            << "ttl " << c.ttl << " shown " << c.shown_at << " now " << c.now;
    }
}

}  // namespace toast_queue_test
