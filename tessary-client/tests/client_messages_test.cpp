// Server message handling: received items with their stream positions, replies to scouts and
// Gets, RoomUpdate, bounces, data-storage replies and unreadable frames.

#include "client_test_support.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace client_messages_test {

using namespace client_test;
using client::event::ReceivedItems;

// "[{...item 7001 found by Wren at 6001...}, ...]": `n` items, item ids from `first_item`.
std::string items_json(int n, std::int64_t first_item = 7001, std::uint32_t finder = 2) {
    std::string out = "[";
    for (int k = 0; k < n; ++k) {
        if (k) out += ",";
        // With n = 2 and first_item = 7004 this yields ids 7004 and 7005. The location stays 6001
        // throughout, so within one list the items differ only by id. The doubled braces are how
        // fmt writes a literal brace.
        out += fmt::format(R"({{"item":{},"location":6001,"player":{},"flags":0}})", first_item + k, finder);
    }
    return out + "]";
}

// `index` is the stream position of the first item in the message, so received(3, 2, 7004) claims
// positions 3 and 4 for items 7004 and 7005. An `n` of 0 gives an empty items array.
std::string received(std::uint64_t index, int n, std::int64_t first_item = 7001, std::uint32_t finder = 2) {
    return fmt::format(R"({{"cmd":"ReceivedItems","index":{},"items":{}}})", index, items_json(n, first_item, finder));
}

// Returns the held ids in order, and on the way checks the invariant that an item's recorded index
// equals its place in the list. A mismatch is a non-fatal failure, so the caller's comparison of
// ids still runs.
std::vector<std::int64_t> held_items(const client::Client& c) {
    std::vector<std::int64_t> out;
    for (std::size_t k = 0; k < c.received_items.size(); ++k) {
        EXPECT_EQ(c.received_items[k].index, k) << "position " << k;
        out.push_back(c.received_items[k].item.item.id);
    }
    return out;
}

TEST(ReceivedItems, AppendInOrderAtTheirStreamPositions) {
    Connected c;
    auto ev = c.handle(received(0, 2));
    ASSERT_NE(as<ReceivedItems>(ev), nullptr);
    EXPECT_EQ(as<ReceivedItems>(ev)->index, 0u);
    // The first message filled positions 0 and 1, so index 2 is exactly the next one expected. The
    // jump in item ids from 7002 to 7010 plays no part in continuity.
    ev = c.handle(received(2, 3, 7010));
    EXPECT_EQ(as<ReceivedItems>(ev)->index, 2u);
    EXPECT_EQ(held_items(c.client), (std::vector<std::int64_t>{7001, 7002, 7010, 7011, 7012}));
    // Contiguous indexes must not trigger a Sync request, so nothing has been sent.
    EXPECT_TRUE(c.script->sent.empty());
}

TEST(ReceivedItems, StreamCases) {
    // Each case starts from five held items 7001..7005 at positions 0..4.
    struct Case {
        std::string name;
        std::string message;
        std::vector<std::int64_t> held_after;
        // The event repeats the index of the message, not the position of the first item that was
        // added. In the overlapping case the message starts at 3 and the event says 3, although
        // positions 3 and 4 were held and the first new item sits at 5.
        std::optional<std::uint64_t> event_index;  // none: no event
        // Number of Sync commands expected after the message under test; it is independent of
        // whether an event is reported.
        std::size_t syncs;
    };
    // In the differing case, received(4, 2, 7100) puts 7100 at position 4, where 7005 is held, and
    // 7101 at position 5. The held 7005 stays, 7101 is appended and reported, and one Sync asks
    // for the list. In the gap case position 5 is expected but 7 arrives, so nothing is stored and
    // there is no event.
    const Case cases[] = {
        {"next index appends", received(5, 2, 7006), {7001, 7002, 7003, 7004, 7005, 7006, 7007}, 5, 0},
        {"a gap asks for the list once", received(7, 2, 7008), {7001, 7002, 7003, 7004, 7005}, std::nullopt, 1},
        {"a resend of held items adds nothing", received(3, 2, 7004), {7001, 7002, 7003, 7004, 7005}, std::nullopt, 0},
        {"an overlapping resend appends only what is new", received(3, 4, 7004),
         {7001, 7002, 7003, 7004, 7005, 7006, 7007}, 3, 0},
        {"a held position that differs asks for the list", received(4, 2, 7100),
         {7001, 7002, 7003, 7004, 7005, 7101}, 4, 1},
        {"index 0 rebuilds the list", received(0, 2, 7200), {7200, 7201}, 0, 0},
        {"index 0 with nothing empties the list", received(0, 0), {}, 0, 0},
    };
    for (const auto& tc : cases) {
        // A new client per case keeps a list changed, or a Sync already requested, by one case
        // from affecting the next.
        Connected c;
        ASSERT_NE(as<ReceivedItems>(c.handle(received(0, 5))), nullptr);
        auto ev = c.handle(tc.message);
        EXPECT_EQ(held_items(c.client), tc.held_after) << tc.name;
        if (tc.event_index) {
            ASSERT_NE(as<ReceivedItems>(ev), nullptr) << tc.name;
            EXPECT_EQ(as<ReceivedItems>(ev)->index, *tc.event_index) << tc.name;
        } else {
            EXPECT_FALSE(ev.has_value()) << tc.name;
        }
        // The vector constructor makes `syncs` copies of the frame, so zero means that nothing at
        // all was sent. Whole frames are compared, which also rules out other commands.
        EXPECT_EQ(c.script->sent, std::vector<std::string>(tc.syncs, R"({"cmd":"Sync"})")) << tc.name;
    }
}

TEST(ReceivedItems, FailuresChangeNothingButAFullResend) {
    Connected c;
    c.handle(received(0, 3));
    // Finder slot 7 is nobody.
    EXPECT_EQ(error_text(c.handle(received(3, 1, 7010, 7))),
              "Tessary server violated the expected protocol: missing player on slot 7, team 0");
    EXPECT_EQ(c.client.received_items.size(), 3u);
    // Index 0 starts the list over, and the old items are gone even though the new one cannot be
    // resolved. The list ends empty rather than returning to its three items.
    EXPECT_EQ(error_text(c.handle(received(0, 1, 7010, 7))),
              "Tessary server violated the expected protocol: missing player on slot 7, team 0");
    EXPECT_TRUE(c.client.received_items.empty());

    c.script->send_failure = closed_error();
    // The list is empty by now, so index 4 is a gap and calls for a Sync. Since sending fails, the
    // connection error becomes the reported event instead of being swallowed.
    EXPECT_EQ(error_text(c.handle(received(4, 1))), "Connection closed normally");
}

TEST(ReceivedItems, AnUnreadableFrameAsksForTheListOnceUntilItemsArrive) {
    Connected c;
    // Two of these errors mean that a frame could not be read, so items may have been lost with
    // it. The third concerns a frame that was read but not expected, and gives no reason to ask
    // for the list.
    error::Error unreadable(error::ProtocolError(error::ProtocolError::Deserialize{"[{", "EOF"}));
    error::Error binary(error::ProtocolError(error::ProtocolError::BinaryMessage{{1, 2}}));
    error::Error other(error::ProtocolError(error::ProtocolError::ResponseWithoutRequest{"Retrieved"}));

    EXPECT_NE(as<client::event::Error>(client::handle_server_message(c.client, std::unexpected(other))), nullptr);
    EXPECT_TRUE(c.script->sent.empty());

    auto ev = client::handle_server_message(c.client, std::unexpected(unreadable));
    ASSERT_NE(as<client::event::Error>(ev), nullptr);
    // Requesting the list does not replace the report: the caller still gets the original error.
    EXPECT_EQ(as<client::event::Error>(ev)->error, unreadable);
    EXPECT_EQ(c.script->sent_commands(), std::vector<std::string>{"Sync"});
    // A request is already outstanding, so further unreadable frames of either kind add no second
    // Sync.
    client::handle_server_message(c.client, std::unexpected(binary));
    client::handle_server_message(c.client, std::unexpected(unreadable));
    EXPECT_EQ(c.script->sent.size(), 1u);

    // Arriving items settle the outstanding request. The next unreadable frame may therefore ask
    // again, which brings the total to two.
    c.handle(received(0, 1));
    client::handle_server_message(c.client, std::unexpected(binary));
    EXPECT_EQ(c.script->sent.size(), 2u);
}

// The replies carry no request id, so the client pairs them with waiting requests by order alone.
// Reordering the queue would hand one caller another caller's answer.
TEST(Replies, ScoutsAndGetsAreAnsweredOldestFirst) {
    Connected c;
    auto first = client::scout_locations(c.client, {9001}, protocol::CreateAsHint::No);
    auto second = client::scout_locations(c.client, {9002}, protocol::CreateAsHint::No);
    auto get_a = client::get_keys(c.client, "a");
    auto get_b = client::get_keys(c.client, "b");
    // Empty means that the request is still waiting, as opposed to Closed, which means that no
    // value can come any more.
    EXPECT_EQ(first.try_recv().error(), client::oneshot::RecvError::Empty);

    // A matched reply is delivered through its receiver, so the handler returns no event for it.
    EXPECT_FALSE(c.handle(R"({"cmd":"LocationInfo","locations":[{"item":7001,"location":9001,"player":1,"flags":0}]})"));
    EXPECT_FALSE(c.handle(R"({"cmd":"LocationInfo","locations":[{"item":5001,"location":9002,"player":2,"flags":1}]})"));
    EXPECT_FALSE(c.handle(R"({"cmd":"Retrieved","keys":{"a":1}})"));
    EXPECT_FALSE(c.handle(R"({"cmd":"Retrieved","keys":{"b":[2]}})"));

    auto one = first.try_recv();
    // There are two layers to unwrap: the outer one says whether a reply has arrived, the inner
    // one whether it could be resolved.
    ASSERT_TRUE(one.has_value() && one->has_value());
    EXPECT_EQ((**one)[0].item.name, "Lantern");
    auto two = second.try_recv();
    ASSERT_TRUE(two.has_value() && two->has_value());
    EXPECT_EQ((**two)[0].item.name, "Oil");
    // In a scout reply `player` is the receiver of the item, whereas in the ReceivedItems messages
    // above it is the finder. Item 5001 is looked up in the game of slot 2, which is why it
    // resolves to "Oil".
    EXPECT_EQ((**two)[0].receiver->alias, "Wren");
    EXPECT_EQ(get_a.try_recv()->value().at("a"), boost::json::value(1));
    EXPECT_EQ(get_b.try_recv()->value().at("b"), boost::json::parse("[2]"));
    // The single value was taken above, so a second read reports Closed and not Empty.
    EXPECT_EQ(first.try_recv().error(), client::oneshot::RecvError::Closed);
}

TEST(Replies, UnrequestedRepliesAndFailedScouts) {
    // No scout or Get is pending on a fresh client, so even an empty reply counts as a protocol
    // violation.
    Connected c;
    EXPECT_EQ(error_text(c.handle(R"({"cmd":"Retrieved","keys":{}})")),
              "Tessary server violated the expected protocol: server sent Retrieved response that we didn't request");
    EXPECT_EQ(error_text(c.handle(R"({"cmd":"LocationInfo","locations":[]})")),
              "Tessary server violated the expected protocol: server sent LocationInfo response that we didn't request");

    // A reply that cannot be resolved goes to the waiting scout, not to the event stream.
    auto scout = client::scout_locations(c.client, {9001}, protocol::CreateAsHint::No);
    EXPECT_FALSE(c.handle(R"({"cmd":"LocationInfo","locations":[{"item":1,"location":9001,"player":9,"flags":0}]})"));
    auto got = scout.try_recv();
    ASSERT_TRUE(got.has_value());
    // The outer layer holds a value because the scout was answered; the failure sits in the inner
    // layer.
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(error::to_string(got->error()),
              "Tessary server violated the expected protocol: missing player on slot 9, team 0");

    // A receiver that gave up: the reply is dropped quietly.
    { auto dropped = client::get_keys(c.client, "x"); }
    EXPECT_FALSE(c.handle(R"({"cmd":"Retrieved","keys":{"x":null}})"));
    // The abandoned request must still be taken off the queue, or the next Retrieved reply would
    // be paired with it.
    EXPECT_TRUE(c.client.pending_gets.empty());

    // These kinds belong to connection setup. Once the client is connected they are reported as
    // unrequested replies and are not applied.
    for (std::string_view kind : {"RoomInfo", "Connected", "ConnectionRefused", "DataPackage"}) {
        std::optional<client::ClientEvent> ev;
        if (kind == "RoomInfo") ev = c.handle(kRoomInfo);
        else if (kind == "Connected") ev = c.handle(kConnected);
        else if (kind == "ConnectionRefused") ev = c.handle(R"({"cmd":"ConnectionRefused","errors":[]})");
        else ev = c.handle(R"({"cmd":"DataPackage","data":{"games":{}}})");
        EXPECT_EQ(error_text(ev), fmt::format("Tessary server violated the expected protocol: server sent {} "
                                              "response that we didn't request",
                                              kind));
    }
    EXPECT_EQ(c.client.seed_name, "Seed7");
}

TEST(Replies, DroppingTheClientClosesPendingReceivers) {
    // Held by pointer so that the client can be destroyed while the receiver is still alive. Its
    // pending request goes with it, and the receiver must see Closed instead of waiting on Empty
    // forever.
    auto c = std::make_unique<Connected>();
    auto scout = client::scout_locations(c->client, {9001}, protocol::CreateAsHint::No);
    c.reset();
    EXPECT_EQ(scout.try_recv().error(), client::oneshot::RecvError::Closed);
}

TEST(RoomUpdate, AppliesEachFieldAndReportsThePreviousValues) {
    Connected c;
    // Keeps hold of the record as it was before the update, to show later that renaming a player
    // leaves existing holders with the old data.
    auto wren_before = *client::slot_info(c.client, 2);
    auto ev = c.handle(R"({"cmd":"RoomUpdate","tags":["X"],"permissions":{"release":0,"collect":1,"remaining":7},)"
                       R"("hint_cost":50,"hint_points":12,"players":[{"team":0,"slot":2,"alias":"Wren II","name":"Wren"},)"
                       R"({"team":0,"slot":1,"alias":"Tarn","name":"Tarn"}],"checked_locations":[9001,9003]})");
    const auto* up = as<client::event::RoomUpdated>(ev);
    ASSERT_NE(up, nullptr);
    // One change per kind of field, and the indexes below depend on this order: tags, permissions,
    // hint cost, hint points, players, checked locations.
    ASSERT_EQ(up->changes.size(), 6u);
    EXPECT_EQ(std::get<client::change::Tags>(up->changes[0]).previous, std::set<InternedText>{intern("AP")});
    EXPECT_EQ(std::get<client::change::Permissions>(up->changes[1]).previous.release, protocol::Permission{2});
    // 10 % of 4 locations, rounded down.
    EXPECT_EQ(std::get<client::change::HintCost>(up->changes[2]).previous_price, 0u);
    // The message carries no location_check_points, so the previous value of 3 is also the current
    // one. Both values share one change because either can alter what a hint costs.
    EXPECT_EQ(std::get<client::change::HintCost>(up->changes[2]).previous_location_check_points, 3u);
    EXPECT_EQ(std::get<client::change::HintPoints>(up->changes[3]).previous, 5);
    const auto& replaced = std::get<client::change::Players>(up->changes[4]).replaced;
    // The message lists two players, but Tarn keeps the alias he already had. Only Wren counts as
    // replaced.
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0], wren_before);
    const auto& checked = std::get<client::change::CheckedLocations>(up->changes[5]).locations;
    ASSERT_EQ(checked.size(), 1u);  // 9003 was checked already
    EXPECT_EQ(checked[0].name, "Chest");

    EXPECT_EQ(c.client.tags, std::set<InternedText>{intern("X")});
    EXPECT_EQ(c.client.permissions.remaining, protocol::Permission{7});
    EXPECT_EQ(c.client.hint_cost, 50);
    EXPECT_EQ(c.client.location_check_points, 3u);
    EXPECT_EQ(c.client.hint_points, 12);
    EXPECT_EQ((*client::slot_info(c.client, 2))->alias, "Wren II");
    // The client swapped in a new record instead of editing the shared one, so the handle taken
    // earlier still reads "Wren".
    EXPECT_EQ(wren_before->alias, "Wren");
    // Checked state is kept both per location and as a set of ids; this line and the next make
    // sure that the update reached both.
    EXPECT_TRUE(client::is_location_checked(c.client, 9001));
    EXPECT_TRUE(c.client.checked_locations.contains(9001));

    auto only = c.handle(R"({"cmd":"RoomUpdate","location_check_points":8})");
    // A new location_check_points on its own is reported as a hint cost change. The previous price
    // uses the 50 % set by the first update: 50 * 4 / 100 = 2.
    ASSERT_EQ(as<client::event::RoomUpdated>(only)->changes.size(), 1u);
    // 50 % of 4 locations.
    EXPECT_EQ(std::get<client::change::HintCost>(as<client::event::RoomUpdated>(only)->changes[0]).previous_price, 2u);
    EXPECT_EQ(c.client.location_check_points, 8u);
    // An update without fields still produces an event, with an empty list of changes.
    EXPECT_TRUE(as<client::event::RoomUpdated>(c.handle(R"({"cmd":"RoomUpdate"})"))->changes.empty());
}

TEST(RoomUpdate, AFailedResolutionAppliesNothing) {
    Connected c;
    // Both messages mix valid fields with one bad reference: a player on unknown slot 5, or
    // location 6001, which is not in this slot's game. The valid tags, hint points and location
    // 9001 must not be applied either, so everything has to be resolved before anything is stored.
    for (std::string_view body :
         {R"({"cmd":"RoomUpdate","tags":["X"],"hint_points":1,"players":[{"team":0,"slot":5,"alias":"Q","name":"Q"}],"checked_locations":[9001]})",
          R"({"cmd":"RoomUpdate","tags":["X"],"hint_points":1,"checked_locations":[9001,6001]})"}) {
        auto ev = c.handle(body);
        ASSERT_NE(as<client::event::Error>(ev), nullptr) << body;
        EXPECT_EQ(c.client.tags, std::set<InternedText>{intern("AP")});
        EXPECT_EQ(c.client.hint_points, 5);
        EXPECT_FALSE(client::is_location_checked(c.client, 9001));
    }
    EXPECT_EQ(error_text(c.handle(R"({"cmd":"RoomUpdate","checked_locations":[6001]})")),
              "Tessary server violated the expected protocol: location 6001 is missing Kestrune's data package");
}

TEST(Bounces, DeathLinkIsPutOnTheLocalClock) {
    Connected c;
    auto ev = c.handle(R"({"cmd":"Bounced","tags":["DeathLink"],"slots":[2],)"
                       R"("data":{"time":1700000100.0,"cause":"fell","source":"Wren"}})");
    // The DeathLink tag selects this event type and has its data parsed into fields. The second
    // bounce below lacks the tag and keeps its data as raw JSON.
    const auto* death = as<client::event::DeathLink>(ev);
    ASSERT_NE(death, nullptr);
    EXPECT_EQ(death->source, "Wren");
    EXPECT_EQ(death->cause, "fell");
    EXPECT_EQ(death->tags, std::set<std::string>{"DeathLink"});
    EXPECT_EQ(death->slots, std::set<std::uint32_t>{2});
    // An absent filter stays distinct from an empty set.
    EXPECT_FALSE(death->games.has_value());
    // The time is kept as the server sent it, next to the converted one: 1700000100 - 2 =
    // 1700000098.
    EXPECT_EQ(death->sent_time, util::SystemTime{std::chrono::seconds{1700000100}});
    // The server's clock runs two seconds ahead.
    EXPECT_EQ(death->time, util::SystemTime{std::chrono::seconds{1700000098}});

    auto plain = c.handle(R"({"cmd":"Bounced","games":["Kestrune"],"tags":["TrapLink"],"data":{"trap":1}})");
    const auto* b = as<client::event::Bounced>(plain);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, boost::json::parse(R"({"trap":1})"));
    EXPECT_EQ(b->games, std::set<std::string>{"Kestrune"});
    EXPECT_EQ(b->tags, std::set<std::string>{"TrapLink"});
}

TEST(SetReplies, NameTheirPlayer) {
    Connected c;
    auto ev = c.handle(R"({"cmd":"SetReply","key":"k","value":3,"original_value":2,"slot":2})");
    const auto* r = as<client::event::SetReply>(ev);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key, "k");
    EXPECT_EQ(r->value, boost::json::value(3));
    EXPECT_EQ(r->original_value, boost::json::value(2));
    EXPECT_EQ(r->player->alias, "Wren");
    // A reply without a slot is valid and simply has no player, so callers must check for null. A
    // slot that is given but unknown, as in the next check, is an error instead.
    EXPECT_EQ(as<client::event::SetReply>(c.handle(R"({"cmd":"SetReply","key":"k","value":null})"))->player, nullptr);
    EXPECT_EQ(error_text(c.handle(R"({"cmd":"SetReply","key":"k","value":1,"slot":3})")),
              "Tessary server violated the expected protocol: missing player on slot 3, team 0");
}

TEST(Prints, PlainAndInvalidPacket) {
    Connected c;
    auto ev = c.handle(R"({"cmd":"Print","text":"hello"})");
    ASSERT_NE(as<client::event::Print>(ev), nullptr);
    EXPECT_EQ(as<client::event::Print>(ev)->text.kind(), 15u);
    EXPECT_EQ(client::to_string(as<client::event::Print>(ev)->text), "hello");
    // The server's complaint becomes an error event that carries its text; the "type" field does
    // not show up in the message.
    EXPECT_EQ(error_text(c.handle(R"({"cmd":"InvalidPacket","type":"cmd","text":"nope"})")),
              "client sent invalid packet: nope");
}

}  // namespace client_messages_test
