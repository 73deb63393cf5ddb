// Random and mutated frames through the frame reader: whatever the text, the reader returns
// messages or one error, never crashes, and never reads past its input. Run under the
// sanitizers. For a longer campaign:
//   KS_FUZZ_ITERATIONS=5000000 KS_FUZZ_SEED=7 tessary_client_tests --gtest_filter='ProtocolFrameFuzz*'

#include "tessary_rs/protocol/server_message.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace protocol_frame_fuzz_test {

using tessary_rs::protocol::read_server_message_list;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::vector<std::string>& seeds() {
    static const std::vector<std::string> s = {
        R"([{"cmd":"RoomInfo","version":{"major":0,"minor":6,"build":6,"class":"Version"},"generator_version":[0,6,6,"Version"],"tags":["AP"],"password":false,"permissions":{"release":1,"collect":6,"remaining":7},"hint_cost":10,"location_check_points":1,"games":["Kestrune"],"datapackage_checksums":{"Kestrune":"abc"},"seed_name":"S","time":1700000000.5}])",
        R"([{"cmd":"Connected","team":0,"slot":1,"players":[{"team":0,"slot":1,"alias":"A","name":"A"}],"missing_locations":[1,2],"checked_locations":[],"slot_data":{"options":{"x":1}},"slot_info":{"1":{"name":"A","game":"Kestrune","type":1,"group_members":[]}},"hint_points":0}])",
        R"([{"cmd":"ReceivedItems","index":0,"items":[[1,2,3,4],{"item":5,"location":6,"player":7,"flags":0}]},{"cmd":"LocationInfo","locations":[]}])",
        R"([{"cmd":"PrintJSON","type":"ItemSend","receiving":1,"item":[1,2,3,0],"data":[{"type":"player_id","text":"1"},{"text":" sent "},{"type":"item_id","text":"1","player":1,"flags":2},{"type":"color","text":"x","color":{"red":null}}]}])",
        R"([{"cmd":"Bounced","tags":["DeathLink"],"data":{"time":1,"source":"P"}},{"cmd":"Print","text":"\u00e9\ud83d\ude00"}])",
        R"([{"cmd":"DataPackage","data":{"games":{"G":{"item_name_to_id":{"a":1},"location_name_to_id":{"b":-2},"checksum":"c"}}}}])",
        R"([{"cmd":"Retrieved","keys":{"a":[1,{"b":null}]}},{"cmd":"SetReply","key":"k","value":1,"original_value":null,"slot":2},["InvalidPacket","x"],{"cmd":"RoomUpdate"},{"cmd":"ConnectionRefused"}])",
    };
    return s;
}

// One input: a seed mutated a few times, or random bytes from a JSON-ish alphabet.
std::string next_input(std::mt19937_64& rng) {
    static const std::string alphabet = "[]{}\":,0123456789-+.eE \n\\utrfalsn\x01\x7F\xC3\xA9\xFF" "cmdtextdatatype";
    std::uniform_int_distribution<int> pick(0, 99);
    if (pick(rng) < 15) {
        std::string s(std::uniform_int_distribution<std::size_t>(0, 64)(rng), ' ');
        for (auto& c : s) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        return s;
    }
    std::string s = seeds()[std::uniform_int_distribution<std::size_t>(0, seeds().size() - 1)(rng)];
    int mutations = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int m = 0; m < mutations && !s.empty(); ++m) {
        std::size_t at = std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng);
        char c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        switch (pick(rng) % 5) {
            case 0: s[at] = c; break;
            case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
            case 2: s.erase(at, std::uniform_int_distribution<std::size_t>(1, 8)(rng)); break;
            case 3: s.resize(at); break;
            default: {
                // Splice a piece of the text into itself: duplicates keys, nests values.
                std::size_t from = std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng);
                std::size_t len = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
                s.insert(at, s.substr(from, len));
            }
        }
    }
    return s;
}

TEST(ProtocolFrameFuzz, ArbitraryTextNeverBreaksTheReader) {
    const std::uint64_t iterations = env_number("KS_FUZZ_ITERATIONS", 20000);
    std::mt19937_64 rng(env_number("KS_FUZZ_SEED", 20240611));
    std::uint64_t accepted = 0;
    for (std::uint64_t i = 0; i < iterations; ++i) {
        std::string input = next_input(rng);
        // An exact-size heap copy, so that a read past the end is caught by the address sanitizer.
        auto exact = std::make_unique<char[]>(input.size());
        std::copy(input.begin(), input.end(), exact.get());
        auto r = read_server_message_list(std::string_view(exact.get(), input.size()));
        if (r) {
            ++accepted;
        } else {
            EXPECT_FALSE(r.error().message.empty()) << input;
            EXPECT_TRUE(r.error().has_position()) << input;
        }
    }
    // The seeds themselves read, so mutation leaves some frames intact.
    EXPECT_GT(accepted, 0u);
}

TEST(ProtocolFrameFuzz, SeedsReadWhole) {
    for (const auto& s : seeds()) {
        auto r = read_server_message_list(s);
        EXPECT_TRUE(r) << s << ": " << (r ? "" : r.error().to_string());
    }
}

}  // namespace protocol_frame_fuzz_test
