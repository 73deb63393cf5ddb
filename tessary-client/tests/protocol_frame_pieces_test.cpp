// Frames read from the pieces a long message arrives in, each let go once read: the messages or
// the failure (text, line and column) are those of the frame read whole, also where the data
// package's direct reading does not fit and the frame cannot be read a second time.

#include "tessary_rs/protocol/server_message.hpp"

#include "tessary_rs/util/peer_text.hpp"

#include "ks_base/json_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace protocol_frame_pieces_test {

using namespace tessary_rs::protocol;

// Serves a text as consecutive pieces of a fixed size and gives up each one as it is taken, so a
// reader that needs earlier text again must have kept it itself.
class Cut final : public ks_base::json_text::Pieces {
public:
    // The last piece holds whatever remains: 12 bytes cut by 5 give pieces of 5, 5 and 2. The size
    // must not be zero, or the loop would never advance. An empty text gives no pieces at all, and
    // the first call of next then returns false.
    Cut(const std::string& text, std::size_t size) {
        for (std::size_t at = 0; at < text.size(); at += size) pieces_.push_back(text.substr(at, size));
    }
    // Returns false once all pieces are taken and leaves the caller's string as it was.
    bool next(std::string& piece) override {
        if (at_ == pieces_.size()) return false;
        piece = std::move(pieces_[at_]);
        // A moved-from string has an unspecified content, so the slot is overwritten to make sure
        // that nothing of the piece stays behind in it.
        pieces_[at_++] = std::string();
        return true;
    }

private:
    std::vector<std::string> pieces_;
    // Index of the piece to hand out next; it only grows, and equals the number of pieces at the
    // end.
    std::size_t at_ = 0;
};

// What a read gave: the kinds and the data packages' games, or the failure.
std::string outcome(const Read<std::vector<ServerMessage>>& r, std::vector<DataPackageObject>* packages) {
    // A failure is returned with its line and column, so comparing two outcomes compares the
    // positions too. A success becomes its kinds in order, such as "Print DataPackage ", and only
    // data packages have their contents compared, through the second argument.
    if (!r) return r.error().to_string();
    std::string kinds;
    for (const auto& m : *r) {
        kinds += std::string(server_message_kind(m)) + " ";
        if (const auto* p = std::get_if<DataPackage>(&m)) packages->push_back(p->data);
    }
    return kinds;
}

// The reading of the whole frame serves as the expected result, so no expected text has to be
// written per case, and frames that fail are as useful as those that read.
void expect_same_as_whole(const std::string& frame, std::size_t piece_size) {
    std::vector<DataPackageObject> whole_packages, piece_packages;
    const std::string whole = outcome(read_server_message_list(frame), &whole_packages);
    Cut cut(frame, piece_size);
    const std::string pieces = outcome(read_server_message_list(cut), &piece_packages);
    EXPECT_EQ(pieces, whole) << frame << " in pieces of " << piece_size;
    // The loop below indexes both lists by the same number, so their sizes must match first. A
    // failed ASSERT leaves only this helper; the calling test goes on with its next frame.
    ASSERT_EQ(piece_packages.size(), whole_packages.size()) << frame;
    for (std::size_t i = 0; i < whole_packages.size(); ++i)
        EXPECT_EQ(piece_packages[i].games, whole_packages[i].games) << frame << " in pieces of " << piece_size;
}

// Games of the usual shape and of every shape the direct reading leaves to the record readers,
// in each place of a DataPackage message.
TEST(ProtocolFramePieces, DataPackagesOfEveryShapeReadAsWhole) {
    const std::vector<std::string> games = {
        R"({"item_name_to_id":{"a":1,"b":-2},"location_name_to_id":{},"checksum":"c"})",
        R"({"checksum":"c","location_name_to_id":{"x":3},"item_name_to_id":{"a":1,"a":2}})",
        R"({"item_name_to_id":{"a\"q":1,"r":2},"location_name_to_id":{"z":0},"checksum":"c","extra":[1]})",
        R"({"item_name_to_id":{},"location_name_to_id":{"y":1},"checksum":"c","checksum":"d"})",
        R"({"item_name_to_id":{"a":1,"b":2},"location_name_to_id":{}})",
        R"({"item_name_to_id":{"a":1,"a":"1"},"location_name_to_id":{},"checksum":"c"})",
        R"({"location_name_to_id":{"q":4},"item_name_to_id":{"a":1,"b":1.5},"checksum":"c"})",
        R"({"item_name_to_id":{"a":18446744073709551615},"location_name_to_id":{},"checksum":"c"})",
        R"({"item_name_to_id":[],"location_name_to_id":{},"checksum":"c"})",
        R"({"checksum":7,"item_name_to_id":{},"location_name_to_id":{}})",
        R"({"item_name_to_id":{"a":1},"extra":{"deep":{"x":[1,{"y":null}]}},"location_name_to_id":{},"checksum":"c"})",
        R"([{"a":1},{},"c"])",
        R"({"item_name_to_id":{},"location_name_to_id":{},"checksum":null})",
        R"({"item_name_to_id":{"a":1},"location_name_to_id":{},"checksum":"c")",  // text cut short
    };
    for (const auto& game : games) {
        // A game that reads without trouble, placed before or after the odd one to show that
        // neither spoils the other.
        const std::string good = R"({"item_name_to_id":{"g":1},"location_name_to_id":{"h":2},"checksum":"k"})";
        // The odd game stands alone, between two good games with `cmd` last, before a repeated
        // `data`, before a repeated name, in a second `games`, and in a second `data` followed by
        // a second `cmd`. The later settings make the reader meet it after tables were already
        // filled.
        const std::vector<std::string> bodies = {
            R"({"cmd":"DataPackage","data":{"games":{"G":)" + game + "}}}",
            R"({"data":{"games":{"A":)" + good + R"(,"G":)" + game + R"(,"H":)" + good + R"(}},"cmd":"DataPackage"})",
            R"({"cmd":"DataPackage","data":{"games":{"G":)" + game + R"(}},"data":{"games":{}}})",
            R"({"cmd":"DataPackage","data":{"games":{"G":)" + game + R"(,"G":)" + good + "}}}",
            R"({"cmd":"DataPackage","data":{"games":{"A":)" + good + R"(},"more":1,"games":{"G":)" + game + "}}}",
            R"({"cmd":"DataPackage","data":{"games":{"A":)" + good + R"(}},"x":[1,2],"data":{"games":{"G":)" + game + R"(}},"cmd":"Print"})",
        };
        for (const auto& body : bodies) {
            // The prints on either side show that the reader picks up at the right character after
            // the package, whichever way it was read.
            const std::string frame = R"([{"cmd":"Print","text":"before"},)" + body + R"(, {"cmd":"Print","text":"after"}])";
            // Pieces of one byte split every name, number and escape, while 100000 is longer than
            // any of these frames and gives a single piece. With 14 games and 6 bodies this makes
            // 336 comparisons.
            for (std::size_t size : {1u, 5u, 64u, 100000u}) expect_same_as_whole(frame, size);
        }
    }
}

TEST(ProtocolFramePieces, ARepeatedCmdIsRefusedAtItsColonAcrossPieces) {
    for (const std::string& frame : {std::string(R"([{"cmd":"Print","cmd"   )") + "\n\n   " + R"(: "Print","text":"a"}])",
                                    std::string(R"([{"cmd":"Print","cmd"  "x"}])"),
                                    std::string(R"([{"cmd":"Print","cmd"  :}])")}) {
        // A size of n puts a cut after the nth byte, so running through all sizes places a
        // boundary at every point of the frame at least once.
        for (std::size_t size = 1; size <= frame.size(); ++size) expect_same_as_whole(frame, size);
    }
}

// Mutated frames with data packages, cut at random: every one reads as it reads whole.
TEST(ProtocolFramePieces, MutatedFramesReadAsWhole) {
    const std::vector<std::string> seeds = {
        R"([{"cmd":"DataPackage","data":{"games":{"G":{"item_name_to_id":{"a":1,"b":2},"location_name_to_id":{"c":-3},"checksum":"x"},"H":{"checksum":"y","item_name_to_id":{},"location_name_to_id":{"d\u00e9":4}}}}},{"cmd":"Print","text":"p"}])",
        R"([{"cmd":"Print","text":"\ud83d\ude00"},{"data":{"games":{}},"cmd":"DataPackage"},["Print","q"]])",
        R"([{"cmd":"Print","text":"abc\u00e9def\\ghi\"jkl\ud83d\ude00mnopqrstuvwxyz"},{"cmd":"PrintJSON","data":[{"text":"wxyz0123456789abcdef"}]}])",
    };
    const std::string alphabet = "[]{}\":,0123456789-.e \n\\uabcdgst";
    // The fixed seed makes a run repeatable with the same standard library; the distributions may
    // draw differently in another one.
    std::mt19937_64 rng(20261215);
    for (int i = 0; i < 3000; ++i) {
        std::string s = seeds[static_cast<std::size_t>(i) % seeds.size()];
        // Zero is included, so some frames stay intact and the successful path is compared as
        // well.
        const int mutations = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int m = 0; m < mutations; ++m) {
            // The range needs a text that is not empty. Three mutations remove at most 18 bytes,
            // far fewer than the shortest seed has.
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng);
            const char c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
            switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
                case 0: s[at] = c; break;
                case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                case 2: s.erase(at, std::uniform_int_distribution<std::size_t>(1, 6)(rng)); break;
                // Copies up to 20 bytes of the frame into itself, which can repeat keys or nest
                // one value inside another.
                default: s.insert(at, s.substr(std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng), 20));
            }
        }
        expect_same_as_whole(s, std::uniform_int_distribution<std::size_t>(1, 40)(rng));
    }
}

// A plain print of megabytes is kept only as it is shown, a prefix and the mark of what was left
// out, within the line length; read whole or in pieces alike, and the messages around it as ever.
TEST(ProtocolFramePieces, AHugePrintIsKeptAsItIsShown) {
    namespace peer_text = tessary_rs::util::peer_text;
    constexpr std::size_t kMiB = 1u << 20;
    // Works out the expected text independently of the reader. Room is first set aside for the
    // mark of the full size, the largest count possible; the final mark then counts the bytes
    // really left out, taken from the kept prefix because a cut at a letter boundary may keep less
    // than the room allows.
    const auto cut = [](const std::string& text) {
        const std::size_t room = peer_text::kLimit - peer_text::cut_mark(text.size()).size();
        const std::string kept(peer_text::utf8_prefix(text, room));
        return kept + peer_text::cut_mark(text.size() - kept.size());
    };
    std::string accented;
    while (accented.size() < kMiB) accented += "\xC3\xA9";
    // Each line is 3 bytes once decoded but 4 as sent: 349526 lines make 1048578 and 1398104
    // bytes. The expected mark is built from the decoded text, so a reader that counted the
    // escaped bytes would fail.
    std::string lines;  // sent with escapes: "ab\n" a line
    std::string lines_sent;
    while (lines.size() < kMiB) {
        lines += "ab\n";
        lines_sent += "ab\\n";
    }
    // The longest text that is kept unchanged, with no mark added.
    const std::string exact(peer_text::kLimit, 'k');
    struct Case {
        const char* name;
        std::string sent;      // the print as it stands in the frame
        std::string expected;  // the text it is read as
    };
    const std::vector<Case> cases = {
        {"a MiB of one letter", R"({"cmd":"Print","text":")" + std::string(kMiB, 'w') + R"("})", cut(std::string(kMiB, 'w'))},
        {"a MiB of two-byte letters", R"({"cmd":"Print","text":")" + accented + R"("})", cut(accented)},
        {"a MiB of escaped lines", R"({"cmd":"Print","text":")" + lines_sent + R"("})", cut(lines)},
        {"a print of the line length", R"({"cmd":"Print","text":")" + exact + R"("})", exact},
    };
    for (const auto& c : cases) {
        const std::string frame = "[" + c.sent + R"(,{"cmd":"Print","text":"after"}])";
        ASSERT_LE(c.expected.size(), peer_text::kLimit) << c.name;
        // The ASSERTs inside return from this lambda only, so a failure of the whole reading does
        // not keep the reading in pieces from being checked.
        const auto check = [&](const Read<std::vector<ServerMessage>>& read, const char* how) {
            ASSERT_TRUE(read) << c.name << " " << how << ": " << read.error().to_string();
            ASSERT_EQ(read->size(), 2u) << c.name << " " << how;
            const auto* print = std::get_if<PlainPrint>(&read->front());
            ASSERT_NE(print, nullptr) << c.name << " " << how;
            EXPECT_EQ(print->text, c.expected) << c.name << " " << how;
            const auto* after = std::get_if<PlainPrint>(&read->back());
            ASSERT_NE(after, nullptr) << c.name << " " << how;
            EXPECT_EQ(after->text, "after") << c.name << " " << how;
        };
        check(read_server_message_list(frame), "whole");
        // A frame slightly over 1 MiB arrives in 17 pieces, so the long text itself runs across
        // many boundaries.
        Cut pieces(frame, 64 * 1024);
        check(read_server_message_list(pieces), "in pieces");
    }
}

}  // namespace protocol_frame_pieces_test
