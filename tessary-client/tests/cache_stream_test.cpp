// A large cache entry goes to its file and comes back a part at a time: the same bytes, the same
// tables, the same failures and log lines as the whole text, and a failed write keeps the file
// that was there.

#include "ks_test/files.hpp"
#include "ks_test/temp_dir.hpp"

#include "tessary_rs/cache.hpp"
#include "tessary_rs/cache/data_package_cache.hpp"

#include "ks_base/json_text.hpp"
#include "ks_base/log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <sys/resource.h>

namespace cache_stream_test {

namespace fs = std::filesystem;
using namespace tessary_rs;

using ks_test::files_below;
constexpr auto slurp = ks_test::read_file;
constexpr auto spit = ks_test::write_file;

// Near 3 MB of text: several of the reader's chunks, names with characters of every length.
protocol::GameData big_package() {
    protocol::GameData data;
    for (int i = 0; i < 40000; ++i) {
        data.item_name_to_id.append(fmt::format("Item \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \"{}\"", i), i);
        data.location_name_to_id.append(fmt::format("Place - Chest {} \\ \xE2\x82\xAC\xE2\x82\xAC", i), -i);
    }
    data.item_name_to_id.settle();
    data.location_name_to_id.settle();
    data.checksum = "sum";
    return data;
}

std::string logged_read(const fs::path& dir, std::optional<protocol::GameData>* out = nullptr) {
    ks_base::log::Capture capture;
    auto back = cache::read_entry(dir, "G", "sum");
    if (out) *out = std::move(back);
    return capture.lines().empty() ? "" : capture.lines()[0].message;
}

TEST(CacheStream, ALargeEntryRoundTripsInParts) {
    const auto data = big_package();
    const std::string whole = cache::write_game_data(data);
    ASSERT_GT(whole.size(), 2u << 20);
    for (std::size_t part : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
        std::string joined;
        std::size_t parts = 0;
        ASSERT_TRUE(cache::write_game_data(data, [&](std::string_view p) {
            joined += p;
            ++parts;
            return true;
        }, part));
        EXPECT_EQ(joined, whole) << part;
        EXPECT_GT(parts, whole.size() / (part + 4096)) << part;
    }
    // A sink that refuses stops the writer.
    std::size_t taken = 0;
    EXPECT_FALSE(cache::write_game_data(data, [&](std::string_view) { return ++taken < 2; }, 1000));
    EXPECT_EQ(taken, 2u);

    ks_test::TempDir tmp;
    cache::write_entry(tmp.path(), "G", data);
    EXPECT_EQ(slurp(cache::entry_path(tmp.path(), "G", "sum")), whole);
    std::optional<protocol::GameData> back;
    EXPECT_EQ(logged_read(tmp.path(), &back), "");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
}

// Read a chunk at a time, a file still fails as the whole text does: UTF-8 checked across the
// chunks' borders before anything is read, failures named at their line and column, and a shape
// the direct reading does not take read by the record readers.
TEST(CacheStream, FailuresFarIntoALargeFileAreTheWholeTextsFailures) {
    const std::size_t chunk = std::size_t{1} << 20;
    const std::string head = R"({"item_name_to_id":{")";
    // A four-byte character across the first chunk's end.
    const std::string across = head + std::string(chunk - head.size() - 2, 'a') + "\xF0\x9F\x98\x80";
    const std::string good_tail = R"(":1},"location_name_to_id":{"x":2},"checksum":"sum"})";
    ks_test::TempDir tmp;
    const auto path = cache::entry_path(tmp.path(), "G", "sum");

    spit(path, across + good_tail);
    std::optional<protocol::GameData> back;
    EXPECT_EQ(logged_read(tmp.path(), &back), "");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->item_name_to_id.find(across.substr(head.size())), 1);

    const std::vector<std::string> broken = {
        // A sequence cut short at the chunk's end, the text after it plain.
        head + std::string(chunk - head.size() - 1, 'a') + "\xF0" + good_tail,
        across + good_tail + "\n\n  x",
        across + R"(":1},"location_name_to_id":{"x":2.5},"checksum":"sum"})",
        across + R"(":1},"location_name_to_id":{"x":2},"checksum":"sum","extra":[1]})",
        across + R"(":1},)" + std::string(chunk, '\n') + R"("location_name_to_id":{"x":2} "checksum":"sum"})",
        across + "\xF4\x90\x80\x80" + good_tail,
    };
    for (const auto& text : broken) {
        spit(path, text);
        const std::string got = logged_read(tmp.path(), &back);
        // As the whole text is read (and logged) by the record readers.
        std::string expected;
        if (!ks_base::json_text::valid_utf8(text)) {
            expected = "Missing or unreadable cache for G: " + std::make_error_code(std::errc::illegal_byte_sequence).message();
        } else if (auto whole = cache::read_game_data(text); !whole) {
            expected = "Failed to deserialize cached data package for G: " + whole.error().to_string();
        }
        EXPECT_EQ(got, expected) << text.substr(text.size() - 80);
        EXPECT_EQ(back.has_value(), expected.empty());
    }
}

// The disk fills while a large entry is written: the entry that was there stays, and no
// temporary file is left.
TEST(CacheStream, AFailedWriteKeepsTheOldFile) {
    ks_test::TempDir tmp;
    protocol::GameData old;
    old.item_name_to_id = {{"a", 1}};
    old.checksum = "sum";
    cache::write_entry(tmp.path(), "G", old);
    const auto path = cache::entry_path(tmp.path(), "G", "sum");
    const std::string before = slurp(path);

    auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = 1u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ks_base::log::Capture capture;
    cache::write_entry(tmp.path(), "G", big_package());
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, fmt::format("Failed to write cached data package to {}: {}", path.string(),
                                                      std::make_error_code(std::errc::file_too_large).message()));
    EXPECT_EQ(files_below(tmp.path()), std::vector<fs::path>{path});
    EXPECT_EQ(slurp(path), before);
}

}  // namespace cache_stream_test
