// Rich text of prints: parts resolved through the client's tables, each print kind with its
// fields, the lookup order that decides which error a bad print reports, and the two ways of
// writing a line.

#include "client_test_support.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

namespace client_rich_text_test {

using namespace client_test;

// Passes the parsed print as an lvalue, so this is the rendering that leaves the print intact. The
// message dies on return, so the result may not refer into it. A body that is not a PrintJSON
// makes std::get throw.
std::expected<client::RichText, error::Error> render(Connected& c, std::string_view body) {
    auto m = message(body);
    return client::render_print_json(std::get<protocol::NetworkPrint>(m), c.client);
}

// Five parts, of which index 2 is the item and index 4 the location; the tests below pick them by
// these positions. The item id belongs to player 1's game and the location id to player 2's. Flags
// 7 sets the three known bits at once.
constexpr std::string_view kItemParts =
    R"([{"type":"player_id","text":"2"},{"text":" found "},{"type":"item_id","text":"7001","player":1,"flags":7},)"
    R"({"text":" at "},{"type":"location_id","text":"6001","player":2}])";

// Rows stand in the order of their kind numbers, so cases[n] is also the print of kind n. The
// checks after the loop rely on this, and a row inserted in the middle would shift them.
TEST(RichText, EachPrintKindKeepsItsFields) {
    Connected c;
    struct Case {
        std::string body;
        // Expected value of kind(). The last row, 15, is what a print type unknown to the client
        // falls back to.
        std::size_t kind;
        std::string line;
    };
    // A string_view cannot be joined to a literal with +, so the shared parts are copied into a
    // string first.
    const std::string parts(kItemParts);
    const Case cases[] = {
        {R"({"cmd":"PrintJSON","type":"ItemSend","receiving":1,"item":{"item":7001,"location":6001,"player":2,"flags":1},"data":)" + parts + "}",
         0, "Wren found Lantern at Crate"},
        {R"({"cmd":"PrintJSON","type":"ItemCheat","receiving":1,"team":0,"item":{"item":7001,"location":-1,"player":1,"flags":0},"data":[{"text":"cheat"}]})",
         1, "cheat"},
        {R"({"cmd":"PrintJSON","type":"Hint","receiving":2,"found":true,"item":{"item":5001,"location":9002,"player":1,"flags":0},"data":[{"text":"hint"}]})",
         2, "hint"},
        {R"({"cmd":"PrintJSON","type":"Join","team":0,"slot":2,"tags":["AP"],"data":[{"text":"Wren joined"}]})", 3, "Wren joined"},
        {R"({"cmd":"PrintJSON","type":"Part","team":0,"slot":2,"data":[{"text":"left"}]})", 4, "left"},
        {R"({"cmd":"PrintJSON","type":"Chat","team":0,"slot":2,"message":"hi","data":[{"text":"Wren: hi"}]})", 5, "Wren: hi"},
        {R"({"cmd":"PrintJSON","type":"ServerChat","message":"m","data":[{"text":"[Server]: m"}]})", 6, "[Server]: m"},
        {R"({"cmd":"PrintJSON","type":"Tutorial","data":[{"text":"tut"}]})", 7, "tut"},
        {R"({"cmd":"PrintJSON","type":"TagsChanged","team":0,"slot":1,"tags":["DeathLink"],"data":[{"text":"tags"}]})", 8, "tags"},
        {R"({"cmd":"PrintJSON","type":"CommandResult","data":[{"text":"ok"}]})", 9, "ok"},
        {R"({"cmd":"PrintJSON","type":"AdminCommandResult","data":[{"text":"admin"}]})", 10, "admin"},
        {R"({"cmd":"PrintJSON","type":"Goal","team":0,"slot":1,"data":[{"text":"goal"}]})", 11, "goal"},
        {R"({"cmd":"PrintJSON","type":"Release","team":0,"slot":2,"data":[{"text":"rel"}]})", 12, "rel"},
        {R"({"cmd":"PrintJSON","type":"Collect","team":0,"slot":2,"data":[{"text":"col"}]})", 13, "col"},
        {R"({"cmd":"PrintJSON","type":"Countdown","countdown":3,"data":[{"text":"3"}]})", 14, "3"},
        {R"({"cmd":"PrintJSON","type":"SomethingNew","data":[{"type":"color","text":"new","color":"red"},{"type":"entrance_name","text":" door"},{"type":"player_name","text":" Ann"}]})",
         15, "new door Ann"},
    };
    // The line is produced in two ways, by to_string and by the fmt formatter, and both must agree
    // for each kind.
    for (const auto& tc : cases) {
        auto r = render(c, tc.body);
        ASSERT_TRUE(r.has_value()) << tc.body << ": " << error::to_string(r.error());
        EXPECT_EQ(r->kind(), tc.kind) << tc.body;
        EXPECT_EQ(client::to_string(*r), tc.line) << tc.body;
        EXPECT_EQ(fmt::format("{}", *r), tc.line);
    }

    // The print's own item and the item among its parts are resolved separately. Here the item
    // comes from player 2's world, so the sender is Wren, while Lantern is looked up in the game
    // of the receiver, Tarn, and Crate in the sender's.
    auto send = render(c, cases[0].body);
    const auto& f = std::get<client::print::ItemSend>(send->fields);
    EXPECT_EQ(f.receiving->alias, "Tarn");
    EXPECT_EQ(f.item.item.name, "Lantern");
    EXPECT_EQ(f.item.location.name, "Crate");
    EXPECT_EQ(f.item.sender->alias, "Wren");
    const auto& item = std::get<client::part::Item>(send->parts[2]);
    // The print's item field carries flags 1, the part carries 7. Seeing three true values shows
    // that the part's own flags were read.
    EXPECT_TRUE(item.progression && item.useful && item.trap);
    EXPECT_EQ(item.player->alias, "Tarn");
    EXPECT_EQ(std::get<client::part::Location>(send->parts[4]).player->alias, "Wren");

    // Location -1 is not a place in the player's game, yet it resolves to a fixed name instead of
    // failing as a missing location would.
    auto cheat = render(c, cases[1].body);
    EXPECT_EQ(std::get<client::print::ItemCheat>(cheat->fields).item.location.name, "Cheat Console");
    // The mirror image of the item send: receiver 2 makes 5001 an item of Lanternfall, and player
    // 1 makes 9002 a location of Kestrune. Swapping the two games would fail both lookups.
    auto hint = render(c, cases[2].body);
    EXPECT_TRUE(std::get<client::print::Hint>(hint->fields).found);
    EXPECT_EQ(std::get<client::print::Hint>(hint->fields).item.item.name, "Oil");
    EXPECT_EQ(std::get<client::print::Hint>(hint->fields).item.location.name, "Altar");
    auto chat = render(c, cases[5].body);
    EXPECT_EQ(std::get<client::print::Chat>(chat->fields).message, "hi");
    EXPECT_EQ(std::get<client::print::Chat>(chat->fields).player->slot, 2u);
    auto join = render(c, cases[3].body);
    EXPECT_EQ(std::get<client::print::Join>(join->fields).tags, std::vector<std::string>{"AP"});
    auto countdown = render(c, cases[14].body);
    EXPECT_EQ(std::get<client::print::Countdown>(countdown->fields).countdown, 3u);
    // An unknown type still keeps its parts in full. The colour survives in the part even though
    // the plain line does not show it.
    auto unknown = render(c, cases[15].body);
    EXPECT_EQ(std::get<client::part::Color>(unknown->parts[0]).color, protocol::TextColor::Red);
}

// The value 8 is the bit just above 1, 2 and 4. It must neither fail the print nor switch on one
// of the three known flags.
TEST(RichText, FlagsBeyondTheThreeKnownBitsAreDropped) {
    Connected c;
    auto r = render(c, R"({"cmd":"PrintJSON","type":"Tutorial","data":[{"type":"item_id","text":"7001","player":1,"flags":8}]})");
    const auto& item = std::get<client::part::Item>(r->parts[0]);
    EXPECT_FALSE(item.progression || item.useful || item.trap);
}

// A print can be wrong in several places at once. The rows use a different number for each bad
// reference, such as slot 9 for the receiver and slot 8 in the parts, so the error text shows
// which lookup ran first.
TEST(RichText, LookupOrderDecidesTheError) {
    Connected c;
    struct Case {
        std::string body;
        std::string error;
    };
    // A pattern kept in a std::string cannot be checked while compiling, so each use wraps it in
    // fmt::runtime.
    const std::string missing = "Tessary server violated the expected protocol: missing player on slot {}, team 0";
    // In the third row the sender, slot 6, is reported before item 1 or location 1 comes into
    // question. The last two rows have packages for both games, so an id missing from them is a
    // protocol violation and not a placeholder.
    const Case cases[] = {
        // The parts fail before the chatting player is looked up.
        {R"({"cmd":"PrintJSON","type":"Chat","team":0,"slot":9,"message":"x","data":[{"type":"player_id","text":"8"}]})",
         fmt::format(fmt::runtime(missing), 8)},
        // The receiver is looked up before the parts.
        {R"({"cmd":"PrintJSON","type":"ItemSend","receiving":9,"item":{"item":1,"location":1,"player":1,"flags":0},"data":[{"type":"player_id","text":"8"}]})",
         fmt::format(fmt::runtime(missing), 9)},
        {R"({"cmd":"PrintJSON","type":"ItemSend","receiving":1,"item":{"item":1,"location":1,"player":6,"flags":0},"data":[]})",
         fmt::format(fmt::runtime(missing), 6)},
        {R"({"cmd":"PrintJSON","type":"Tutorial","data":[{"type":"item_id","text":"42","player":1,"flags":0}]})",
         "Tessary server violated the expected protocol: item 42 is missing Kestrune's data package"},
        {R"({"cmd":"PrintJSON","type":"Tutorial","data":[{"type":"location_id","text":"42","player":2}]})",
         "Tessary server violated the expected protocol: location 42 is missing Lanternfall's data package"},
    };
    for (const auto& tc : cases) {
        auto r = render(c, tc.body);
        ASSERT_FALSE(r.has_value()) << tc.body;
        EXPECT_EQ(error::to_string(r.error()), tc.error) << tc.body;
    }
    // Through the message handler the failure is an error event, and the print is not shown.
    EXPECT_EQ(error_text(c.handle(cases[0].body)), cases[0].error);
}

// A missing package and a missing id are treated differently. Wren's game has no package here, so
// 77 and 5 become placeholders, while the test above shows that an unknown id in a loaded package
// is an error. Player 0 with location -2 is named by the built-in game.
TEST(RichText, TheBuiltInGameAndUnknownGamesNameTheirParts) {
    Connected c(kConnected, kRoomInfo, {{"Kestrune", kestrune_data()}});
    auto r = render(c, R"({"cmd":"PrintJSON","type":"Tutorial","data":[{"type":"location_id","text":"-2","player":0},)"
                       R"({"type":"location_id","text":"77","player":2},{"type":"item_id","text":"5","player":2,"flags":0}]})");
    ASSERT_TRUE(r.has_value()) << error::to_string(r.error());
    EXPECT_EQ(client::to_string(*r), "Server<location #77><item #5>");
}

// A line made by the client itself has kind 15, the same as a print of unknown type, so the kind
// alone cannot tell the two apart. A default text has no parts and renders as an empty line.
TEST(RichText, PlainLines) {
    auto t = client::rich_text_from_str("Connecting...");
    EXPECT_EQ(t.kind(), 15u);
    ASSERT_EQ(t.parts.size(), 1u);
    EXPECT_EQ(std::get<client::part::Plain>(t.parts[0]).text, "Connecting...");
    EXPECT_EQ(client::to_string(client::RichText{}), "");
    std::string out;
    client::write_rich_part(client::rich_part_from_str("x"), out);
    EXPECT_EQ(out, "x");
}

TEST(RichText, OwnWorldLocationsGoThroughTheDescriber) {
    Connected c;
    // The describer receives the resolved name, the id and the client's slot data. Putting the
    // three into the output shows that the right values arrive: Chest, 9001 and {"k":1}.
    client::LocationDescriber describe = [](std::string_view name, std::int64_t id, const boost::json::value& slot) {
        return fmt::format("{} [{} {}]", name, id, boost::json::serialize(slot));
    };
    auto r = render(c, R"({"cmd":"PrintJSON","type":"Tutorial","data":[{"type":"location_id","text":"9001","player":1},)"
                       R"({"text":" / "},{"type":"location_id","text":"6001","player":2}]})");
    ASSERT_TRUE(r.has_value());
    // Crate belongs to slot 2 and keeps its plain name. The describer's wording exists in this
    // line alone, since the stored text still renders as before in the checks that follow.
    EXPECT_EQ(client::rich_text_line(c.client, *r, describe), R"(Chest [9001 {"k":1}] / Crate)");
    EXPECT_EQ(client::rich_text_line(c.client, *r), "Chest / Crate");
    EXPECT_EQ(client::to_string(*r), "Chest / Crate");
}

// Print item ids are the server's to choose: a server that names ever new ones leaves the names
// with the prints, not in the process-wide pool of texts.
TEST(RichText, PlaceholderNamesOfUnknownIdsStayOutOfThePool) {
    // Wren's game has no package here, so every id of it is named by a placeholder.
    Connected c(kConnected, kRoomInfo, {{"Kestrune", kestrune_data()}});
    // Warm up whatever the first print interns once.
    ASSERT_TRUE(render(c, R"({"cmd":"PrintJSON","data":[{"type":"item_id","text":"900000","player":2,"flags":0}]})"));
    // Taken after the warm-up print, or texts interned once on first use would count as growth and
    // fail the comparison at the end.
    const std::size_t pool_before = interned_count();
    // Runs through 2000 fresh ids, each used for an item and a location. That makes 4000 different
    // placeholder names, so interning them would show clearly in the count.
    for (int id = 900001; id < 902001; ++id) {
        // Doubled braces are literal ones in a fmt pattern. The two single pairs take the id,
        // first for the item and then for the location.
        auto r = render(c, fmt::format(R"({{"cmd":"PrintJSON","data":[{{"type":"item_id","text":"{}","player":2,"flags":0}},)"
                                       R"({{"type":"location_id","text":"{}","player":2}}]}})",
                                       id, id));
        ASSERT_TRUE(r.has_value()) << error::to_string(r.error());
        ASSERT_EQ(client::to_string(*r), fmt::format("<item #{}><location #{}>", id, id));
    }
    EXPECT_EQ(interned_count(), pool_before);
}

// A line kept for reading is held to a limit: the part that crosses it keeps what fits (never
// half a UTF-8 sequence), a name goes whole or not at all, and a mark says how much was left out.
TEST(RichText, ClippingKeepsAPrefixAndMarksWhatWasLeftOut) {
    Connected c;
    const auto wren = *client::slot_info(c.client, 2);
    // Item 7002 is called Key, three bytes long. The row about names depends on that length for
    // its byte count.
    const auto key = data::game::item_name(c.client.own_game(), 7002);
    struct Case {
        const char* name;
        std::vector<client::TextPart> parts;
        std::string line;
    };
    // The limit is 10 bytes, and the mark is not counted towards it. Six bytes plus six plus two
    // make 14, so four are reported as left out. In the name row 8 + 3 passes the limit, so Key
    // and z go, four bytes in all. In the last row the two-byte character would end at byte 11, so
    // nine bytes stay and five go.
    const Case cases[] = {
        {"fits", {client::part::Plain{"0123456789"}}, "0123456789"},
        {"one long part", {client::part::Plain{std::string(30, 'x')}}, "xxxxxxxxxx [... 20 more bytes]"},
        {"crossing part and the rest",
         {client::part::Color{"abcdef"}, client::part::Plain{"ghijkl"}, client::part::Plain{"mn"}},
         "abcdefghij [... 4 more bytes]"},
        {"a name is not split",
         {client::part::Plain{"12345678"}, client::part::Item{key.name, 7002, wren}, client::part::Plain{"z"}},
         "12345678 [... 4 more bytes]"},
        {"no half character", {client::part::Plain{"123456789\xc3\xa9xyz"}}, "123456789 [... 5 more bytes]"},
    };
    for (const auto& tc : cases) {
        client::RichText text;
        // Clipping works in place, so it gets a copy. The row must stay whole for the comparison
        // with the unclipped text below.
        text.parts = tc.parts;
        const bool cut = client::clip_rich_text(text, 10);
        EXPECT_EQ(client::to_string(text), tc.line) << tc.name;
        // The expected result is derived, not listed: something was cut exactly when the expected
        // line differs from the full rendering of the same parts.
        EXPECT_EQ(cut, tc.line != client::to_string(client::RichText{client::print::Plain{}, tc.parts})) << tc.name;
    }

    // The message of a chat print is clipped separately from its parts. The parts are 8 bytes and
    // stay as they are, while the message loses 40 of its 50, and that alone is enough for the
    // call to report a cut.
    client::RichText chat;
    chat.fields = client::print::Chat{wren, std::string(50, 'c')};
    chat.parts = {client::part::Plain{"Wren: hi"}};
    EXPECT_TRUE(client::clip_rich_text(chat, 10));
    EXPECT_EQ(std::get<client::print::Chat>(chat.fields).message, "cccccccccc [... 40 more bytes]");
    EXPECT_EQ(client::to_string(chat), "Wren: hi");
}

// A print handed over whole has its texts moved into the line rather than copied (a print can
// carry megabytes); what the line says, and every field, is what the kept print renders to.
TEST(RichText, AUsedUpPrintRendersAsAKeptOne) {
    Connected c;
    // Flattens a text into one string so that two renderings can be compared at once. A field
    // takes part if a branch below names it, so a print type with a new field needs a branch of
    // its own here.
    const auto describe = [](const client::RichText& t) {
        std::string out = fmt::format("kind {}:", t.kind());
        // Each part is rendered alone and tagged with its index in the variant. Two different
        // kinds of part with the same words would otherwise look equal, and so would words that
        // moved from one part to the next.
        for (const auto& p : t.parts) out += fmt::format(" [{}|{}]", p.index(), client::to_string(client::RichText{client::print::Plain{}, {p}}));
        std::visit(
            [&](const auto& f) {
                using F = std::decay_t<decltype(f)>;
                // Asking for a member this way works because f has a generic type inside this
                // lambda. A print type without the member skips the branch instead of failing to
                // compile.
                if constexpr (requires { f.message; }) out += " message=" + f.message;
                if constexpr (requires { f.tags; }) out += fmt::format(" tags={}", fmt::join(f.tags, ","));
                // The player may be absent, so it is tested before its alias is read.
                if constexpr (requires { f.player; }) out += " player=" + (f.player ? f.player->alias : "-");
                if constexpr (requires { f.item; }) out += " item=" + client::fmt_located_item(f.item);
                if constexpr (std::is_same_v<F, client::print::Countdown>) out += fmt::format(" countdown={}", f.countdown);
            },
            t.fields);
        return out;
    };
    const std::string parts(kItemParts);
    const std::string bodies[] = {
        R"({"cmd":"PrintJSON","type":"ItemSend","receiving":1,"item":{"item":7001,"location":6001,"player":2,"flags":1},"data":)" + parts + "}",
        R"({"cmd":"PrintJSON","type":"Hint","receiving":2,"found":true,"item":{"item":5001,"location":9002,"player":1,"flags":0},"data":[{"text":"hint"}]})",
        R"({"cmd":"PrintJSON","type":"Join","team":0,"slot":2,"tags":["AP","DeathLink"],"data":[{"text":"Wren joined"}]})",
        R"({"cmd":"PrintJSON","type":"Chat","team":0,"slot":2,"message":"@Tarn hint Oil","data":[{"type":"player_id","text":"2"},{"text":": @Tarn hint Oil"}]})",
        R"({"cmd":"PrintJSON","type":"ServerChat","message":"m","data":[{"text":"[Server]: m"}]})",
        R"({"cmd":"PrintJSON","type":"TagsChanged","team":0,"slot":1,"tags":["DeathLink"],"data":[{"text":"tags"}]})",
        R"({"cmd":"PrintJSON","type":"Countdown","countdown":3,"data":[{"text":"3"}]})",
        R"({"cmd":"PrintJSON","type":"SomethingNew","data":[{"type":"color","text":"new","color":"red"},{"type":"entrance_name","text":" door"},{"type":"player_name","text":" Ann"}]})",
    };
    for (const auto& body : bodies) {
        auto kept = render(c, body);
        // Parsed a second time because the consuming call may empty the message it gets. The kept
        // rendering above worked on its own copy.
        auto m = message(body);
        // The move is what selects the consuming form; without it both sides of the comparison
        // would run the same code.
        auto used_up = client::render_print_json(std::move(std::get<protocol::NetworkPrint>(m)), c.client);
        ASSERT_TRUE(kept.has_value() && used_up.has_value()) << body;
        EXPECT_EQ(describe(*used_up), describe(*kept)) << body;
    }
    // A bad print fails the same way either way.
    const std::string bad = R"({"cmd":"PrintJSON","type":"Part","team":0,"slot":9,"data":[{"text":"left"}]})";
    // Slot 9 has no player. The two forms must agree on the error text as well, so an error may
    // not depend on texts that were already moved out.
    auto m = message(bad);
    auto used_up = client::render_print_json(std::move(std::get<protocol::NetworkPrint>(m)), c.client);
    ASSERT_FALSE(used_up.has_value());
    EXPECT_EQ(error::to_string(used_up.error()), error::to_string(render(c, bad).error()));
}

// Clipping that keeps what it cuts away gives the same line, and hands over the texts it cut
// from, whole, for the caller to let go of where it likes.
TEST(RichText, ClippingCanHandOverWhatItCutsAway) {
    // The limit is again 10 bytes. The first rows repeat those of the earlier clipping test, and
    // two more cover the fields of a print, its message and its tags.
    Connected c;
    const auto wren = *client::slot_info(c.client, 2);
    const auto key = data::game::item_name(c.client.own_game(), 7002);
    struct Case {
        const char* name;
        client::RichText text;
        // The texts expected back, in order and unshortened. A text that crosses the limit is
        // listed whole even though its beginning also stays in the line. An item name that is left
        // out does not appear.
        std::vector<std::string> cut_away;
    };
    const auto plain = [](std::vector<client::TextPart> parts) { return client::RichText{client::print::Plain{}, std::move(parts)}; };
    // Once something does not fit, what follows goes too, even if it is short enough. For the
    // tags, abcd and efgh use 8 bytes and ijkl would make 12, so it goes, and mn goes with it
    // although 8 + 2 is just 10. In the name row z is dropped after Key in the same way.
    const Case cases[] = {
        {"fits", plain({client::part::Plain{"0123456789"}}), {}},
        {"one long part", plain({client::part::Plain{std::string(30, 'x')}}), {std::string(30, 'x')}},
        {"crossing part and the rest",
         plain({client::part::Color{"abcdef"}, client::part::Plain{"ghijkl"}, client::part::Entrance{"mn"}}),
         {"ghijkl", "mn"}},
        {"a name is not split",
         plain({client::part::Plain{"12345678"}, client::part::Item{key.name, 7002, wren}, client::part::Plain{"z"}}),
         {"z"}},
        {"no half character", plain({client::part::Plain{"123456789\xc3\xa9xyz"}}), {"123456789\xc3\xa9xyz"}},
        {"chat message", client::RichText{client::print::Chat{wren, std::string(50, 'c')}, {client::part::Plain{"Wren: hi"}}},
         {std::string(50, 'c')}},
        {"tags", client::RichText{client::print::Join{wren, {"abcd", "efgh", "ijkl", "mn"}}, {client::part::Plain{"joined"}}},
         {"ijkl", "mn"}},
    };
    for (const auto& tc : cases) {
        // Both forms change the text they are given, so each starts from its own copy of the row.
        client::RichText freed = tc.text;
        client::RichText kept = tc.text;
        std::vector<std::string> cut_away;
        const bool cut_freed = client::clip_rich_text(freed, 10);
        const bool cut_kept = client::clip_rich_text(kept, cut_away, 10);
        EXPECT_EQ(cut_kept, cut_freed) << tc.name;
        // Holds because each row that is cut loses at least one text besides a name. The name row
        // has its trailing z for this; a row that lost nothing but a name would not fit the check.
        EXPECT_EQ(cut_kept, !tc.cut_away.empty()) << tc.name;
        EXPECT_EQ(client::to_string(kept), client::to_string(freed)) << tc.name;
        EXPECT_EQ(cut_away, tc.cut_away) << tc.name;
        if (const auto* chat = std::get_if<client::print::Chat>(&kept.fields)) {
            EXPECT_EQ(chat->message, std::get<client::print::Chat>(freed.fields).message);
            EXPECT_EQ(chat->message, "cccccccccc [... 40 more bytes]");
        }
        // Tags are dropped whole and leave no mark in the list, unlike the chat message, which
        // keeps a shortened text with the count behind it.
        if (const auto* join = std::get_if<client::print::Join>(&kept.fields)) {
            EXPECT_EQ(join->tags, std::get<client::print::Join>(freed.fields).tags);
            EXPECT_EQ(join->tags, (std::vector<std::string>{"abcd", "efgh"}));
        }
    }
}

}  // namespace client_rich_text_test
