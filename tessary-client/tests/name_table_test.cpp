// The data package's name table: map semantics over one text buffer and an open-addressed index.

#include "tessary_rs/protocol/name_table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace name_table_test {

using tessary_rs::protocol::NameTable;

TEST(NameTable, RepeatedNamesKeepTheLastIdInTheFirstPlace) {
    NameTable t;
    t.insert_or_assign("Sword", 1);
    t.insert_or_assign("Shield", 2);
    t.insert_or_assign("Sword", 3);
    EXPECT_FALSE(t.emplace("Shield", 9));  // emplace keeps what is there
    EXPECT_TRUE(t.emplace("", -4));        // the empty name is a name
    ASSERT_EQ(t.size(), 3u);
    std::vector<std::pair<std::string, std::int64_t>> walked;
    for (const auto& [name, id] : t) walked.emplace_back(std::string(name), id);
    EXPECT_EQ(walked, (std::vector<std::pair<std::string, std::int64_t>>{{"Sword", 3}, {"Shield", 2}, {"", -4}}));
    EXPECT_EQ(t.at("Shield"), 2);
    EXPECT_FALSE(t.find("Sword ").has_value());
    EXPECT_THROW((void)t.at("Bow"), std::out_of_range);
    EXPECT_FALSE(NameTable{}.contains("x"));
}

TEST(NameTable, ManyNamesAndNamesThatDifferOnlyInBytesAfterANul) {
    NameTable t;
    const std::string a("x\0a", 3), b("x\0b", 3);
    t.insert_or_assign(a, 1);
    t.insert_or_assign(b, 2);
    for (int i = 0; i < 100'000; ++i) t.insert_or_assign(fmt::format("Spot {}", i), 1000 + i);
    ASSERT_EQ(t.size(), 100'002u);
    EXPECT_EQ(t.at(a), 1);
    EXPECT_EQ(t.at(b), 2);
    for (int i = 0; i < 100'000; i += 997) EXPECT_EQ(t.at(fmt::format("Spot {}", i)), 1000 + i);
}

TEST(NameTable, EqualityIgnoresOrderButNotIds) {
    const NameTable one{{"a", 1}, {"b", 2}};
    EXPECT_EQ(one, (NameTable{{"b", 2}, {"a", 1}}));
    EXPECT_NE(one, (NameTable{{"a", 1}, {"b", 3}}));
    EXPECT_NE(one, (NameTable{{"a", 1}}));
    EXPECT_NE(one, (NameTable{{"a", 1}, {"c", 2}}));
}

// Tables read whole (appended, then settled at once) and tables grown name by name give what a
// map gives for the same sequence, repeated names included, at every size and index fill.
TEST(NameTable, AppendedAndSettledMatchesAMapForAnySequence) {
    std::mt19937 rng(20261214);
    for (int round = 0; round < 60; ++round) {
        const int names = std::uniform_int_distribution<int>(0, round < 50 ? 40 : 5000)(rng);
        const int count = std::uniform_int_distribution<int>(0, names * 3)(rng);
        NameTable whole, settled_twice;
        std::map<std::string, std::int64_t> expected;
        std::vector<std::string> first_order;
        for (int i = 0; i < count; ++i) {
            std::string name = fmt::format("n{}", std::uniform_int_distribution<int>(0, names)(rng));
            const std::int64_t id = std::uniform_int_distribution<std::int64_t>(-5, 1'000'000)(rng);
            if (!expected.contains(name)) first_order.push_back(name);
            expected[name] = id;
            whole.append(name, id);
            settled_twice.append(name, id);
            if (i == count / 2) settled_twice.settle();  // the rest goes in one by one or whole
        }
        if (count > 0) {
            EXPECT_THROW((void)whole.size(), std::logic_error) << "read before settling";
        }
        whole.settle();
        settled_twice.settle();
        for (const NameTable* t : {&whole, &settled_twice}) {
            ASSERT_EQ(t->size(), expected.size()) << "round " << round;
            std::vector<std::string> order;
            for (const auto& [name, id] : *t) {
                order.emplace_back(name);
                EXPECT_EQ(id, expected.at(std::string(name)));
            }
            EXPECT_EQ(order, first_order);
            for (const auto& [name, id] : expected) EXPECT_EQ(t->find(name), std::optional<std::int64_t>(id));
            EXPECT_FALSE(t->contains("absent"));
        }
    }
}

// A table read whole that is far larger than the cache is indexed in stretches (a run of taken
// slots may reach from one stretch into the next): every name is still found, the repeated ones
// with the last id in the first place.
TEST(NameTable, LargeTableReadWholeMatchesAMap) {
    std::mt19937 rng(7);
    NameTable t;
    std::map<std::string, std::int64_t> expected;
    std::vector<std::string> first_order;
    for (int i = 0; i < 60'000; ++i) {
        // Every tenth name repeats one given before; lengths from 1 to about 100 bytes.
        const int n = i % 10 == 9 ? std::uniform_int_distribution<int>(0, i - 1)(rng) : i;
        std::string name = fmt::format("{}{}", std::string(static_cast<std::size_t>(n % 97), static_cast<char>('a' + n % 26)), n);
        if (!expected.contains(name)) first_order.push_back(name);
        expected[name] = i;
        t.append(name, i);
    }
    t.settle();
    ASSERT_EQ(t.size(), expected.size());
    std::size_t p = 0;
    for (const auto& [name, id] : t) {
        ASSERT_EQ(name, first_order[p++]);
        EXPECT_EQ(id, expected.at(std::string(name)));
    }
    for (const auto& [name, id] : expected) ASSERT_EQ(t.find(name), std::optional<std::int64_t>(id)) << name;
    EXPECT_FALSE(t.contains("a"));
}

}  // namespace name_table_test
