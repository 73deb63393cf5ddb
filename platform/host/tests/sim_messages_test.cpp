/*
 * Checks the simulated message tables: how a block is laid out in memory, how a text is found by
 * category and id, and how a detour takes over that search. Lookups read the block's memory at the
 * time of the call, so the tests can rewrite records or put another block in place and see the
 * answer change. Each test has its own installed host, but the text switch of the replacement
 * function is a global shared by them.
 */
#include "platform/host/sim/messages.hpp"

#include <gtest/gtest.h>

#include "platform/host/memory.hpp"

namespace sim_messages_test {

namespace host = platform::host;
namespace mem = platform::host::memory;
namespace sim = platform::host::sim;

// While this is empty the replacement answers 0, which the repository's lookup reports as no text.
std::optional<std::u16string> hooked_text;
std::uint64_t replacement_lookup(std::uintptr_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    // Static, because its address is handed out and read after the function has returned.
    static const char16_t text[] = u"hooked";
    return hooked_text ? reinterpret_cast<std::uintptr_t>(text) : 0;
}

class SimMessages : public ::testing::Test {
protected:
    SimMessages() : host(sim::SimHost::Options{}), messages(host) { host.install(); }
    sim::SimHost host;
    sim::MessageRepository messages;
};

TEST_F(SimMessages, TablesAreLaidOutAsTheHostKeepsThem) {
    // The ids are given out of order. Consecutive ones form a group, so 100 to 102 make the first
    // group, with 102 kept as an id without a string, and 200 makes the second.
    const std::uintptr_t block =
        messages.load(10, {{101, u"Bolus"}, {100, u"Herb"}, {102, std::nullopt}, {200, u"Herb"}});
    const auto& a = sim::build_info(*host.build()).addresses;
    // The pinned chain: image slot -> repository -> holder -> category table -> block.
    const std::uintptr_t repository = mem::read_pointer(host.image_base() + a.msg_repository_slot);
    ASSERT_EQ(repository, messages.instance());
    const std::uintptr_t table = mem::read_pointer(mem::read_pointer(repository + 8));
    EXPECT_EQ(mem::read_pointer(table + 8 * 10), block);

    ASSERT_EQ(mem::read<std::uint32_t>(block + 12), 2u);
    EXPECT_EQ(mem::read<std::uint32_t>(block + 40), 0u);   // offset index
    EXPECT_EQ(mem::read<std::uint32_t>(block + 44), 100u);  // first
    EXPECT_EQ(mem::read<std::uint32_t>(block + 48), 102u);  // last
    // The first group uses offsets 0 to 2, so the second starts at index 3. Group records are 16
    // bytes, the first at 40 and this one at 56.
    EXPECT_EQ(mem::read<std::uint32_t>(block + 56), 3u);
    EXPECT_EQ(mem::read<std::uint32_t>(block + 60), 200u);
    EXPECT_EQ(mem::read<std::uint32_t>(block + 64), 200u);
    const std::uintptr_t offsets = mem::read_pointer(block + 24);
    EXPECT_EQ(offsets, block + 40 + 2 * 16);
    // One copy of "Herb", shared by 100 and 200; 102 has no string.
    EXPECT_EQ(mem::read<std::uint64_t>(offsets + 0), mem::read<std::uint64_t>(offsets + 24));
    EXPECT_EQ(mem::read<std::uint64_t>(offsets + 16), 0u);
    // String offsets count from the start of the block; the second entry belongs to 101.
    EXPECT_EQ(mem::read<char16_t>(block + mem::read<std::uint64_t>(offsets + 8)), u'B');

    EXPECT_EQ(messages.lookup(10, 100), u"Herb");
    EXPECT_EQ(messages.lookup(10, 101), u"Bolus");
    EXPECT_EQ(messages.lookup(10, 200), u"Herb");
    EXPECT_EQ(messages.lookup(10, 102), std::nullopt);
    EXPECT_EQ(messages.lookup(10, 150), std::nullopt);
    EXPECT_EQ(messages.lookup(11, 100), std::nullopt);  // an empty category
    EXPECT_EQ(messages.lookup(sim::MessageRepository::kCategories, 100), std::nullopt);
}

TEST_F(SimMessages, TheLookupBinarySearchesSoDisorderedGroupsMisread) {
    std::vector<sim::MessageText> texts;
    // Ids ten apart are never consecutive, so each of the seven texts gets a group of its own.
    for (std::uint32_t g = 0; g < 7; ++g) texts.push_back({g * 10, u"t" + std::u16string(1, u'0' + g)});
    const std::uintptr_t block = messages.load(3, texts);
    EXPECT_EQ(messages.lookup(3, 50), u"t5");
    // Swap two group records: a linear scan still finds 50, the game's search does not.
    std::uint8_t a[16], b[16];
    std::memcpy(a, reinterpret_cast<void*>(block + 40 + 16 * 1), 16);
    std::memcpy(b, reinterpret_cast<void*>(block + 40 + 16 * 5), 16);
    std::memcpy(reinterpret_cast<void*>(block + 40 + 16 * 1), b, 16);
    std::memcpy(reinterpret_cast<void*>(block + 40 + 16 * 5), a, 16);
    // The search meets 30 in the middle and goes right, finds 10 where 50 should be and goes right
    // again, and ends at 60.
    EXPECT_EQ(messages.lookup(3, 50), std::nullopt);
}

TEST_F(SimMessages, StaleGroupCountsHideRecordsSortedIntoARebuiltTable) {
    messages.load(10, {{100, u"Herb"}, {300, u"Stone"}});
    const std::uintptr_t rebuilt = sim::build_message_table(host.arena(), {{100, u"Herb"}, {200, u"New"}, {300, u"Stone"}});
    messages.set_block(10, rebuilt);
    EXPECT_EQ(messages.lookup(10, 200), u"New");
    messages.set_stale_group_counts(true);
    // The count is still 2 from the loaded table, so only 100 and 200 are within reach. The new
    // record pushed 300 into third place and out of sight.
    EXPECT_EQ(messages.lookup(10, 300), std::nullopt);
    EXPECT_EQ(messages.lookup(10, 100), u"Herb");
    messages.set_stale_group_counts(false);
    EXPECT_EQ(messages.lookup(10, 300), u"Stone");
}

TEST_F(SimMessages, AnInstalledDetourInterceptsTheGamesOwnLookup) {
    messages.load(10, {{100, u"Herb"}});
    const auto& a = sim::build_info(*host.build()).addresses;
    auto detour = host.create_detour(host.image_base() + a.search_string_table, host::code_address(&replacement_lookup));
    ASSERT_TRUE(detour.has_value());
    ASSERT_TRUE((*detour)->enable().has_value());
    hooked_text = u"hooked";
    EXPECT_EQ(messages.lookup(10, 100), u"hooked");
    hooked_text.reset();
    // The table still holds the text; the answer is the replacement's 0.
    EXPECT_EQ(messages.lookup(10, 100), std::nullopt);
    // The trampoline still runs the game's own lookup.
    using Fn = std::uint64_t (*)(std::uintptr_t, std::uint32_t, std::uint32_t, std::uint32_t);
    // Called directly, the search takes the repository, a zero, the category and the id, and
    // returns the address of the text.
    const std::uintptr_t at = host::as_function<Fn>((*detour)->trampoline())(messages.instance(), 0, 10, 100);
    EXPECT_EQ(mem::read<char16_t>(at), u'H');
}

}  // namespace sim_messages_test
