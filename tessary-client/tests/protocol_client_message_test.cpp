// Client messages as the server sees them: exact compact JSON for every kind.

#include "tessary_rs/protocol/client_message.hpp"
#include "tessary_rs/protocol/writer.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace protocol_client_message_test {

using namespace tessary_rs::protocol;
namespace bj = boost::json;

// A failed write is recorded here, and the text is returned all the same, so the caller's
// comparison also shows what was written up to then.
std::string written(const ClientMessage& m) {
    std::string out;
    EXPECT_TRUE(write_client_message(m, out));
    return out;
}

// Password, game and tags are left at their defaults, which the cases expect as null, null and an
// empty list. A changed default would show there.
Connect connect_without_password() {
    Connect c;
    c.name = "P1";
    c.uuid = "";
    c.version = NetworkVersion{0, 6, 6, "Version"};
    c.items_handling = ItemsHandling{7};
    c.slot_data = true;
    return c;
}

TEST(ProtocolClientMessage, EveryKindIsWrittenExactly) {
    Connect with_password = connect_without_password();
    with_password.password = "pw";
    with_password.game = "Kestrune";
    // Given out of order on purpose: a Connect writes its tags sorted, as "AP","DeathLink".
    with_password.tags = {"DeathLink", "AP"};

    Set set;
    set.key = "ks_lockhints_1";
    // Here "b" stands before "a", while the expected text has "a" first: the default is written
    // with sorted keys.
    set.default_value = bj::parse(R"({"b":[2.5,null],"a":1})");
    set.want_reply = true;
    // AddList and AddNumber share the operation name "add" and differ in the form of the value,
    // while Default is written without any value.
    set.operations.push_back({DataStorageOperation::AddList{{bj::value("x")}}});
    set.operations.push_back({DataStorageOperation::Default{}});

    struct Case {
        const char* name;
        ClientMessage message;
        const char* json;
    };
    // An absent option is written differently by kind: ConnectUpdate writes null for it, while
    // GetDataPackage leaves "games" out. For the latter an empty list is a separate request and is
    // written as []. The extreme integers check that 64-bit and unsigned 32-bit values go out with
    // all their digits and the right sign.
    const Case cases[] = {
        {"sync", Sync{}, R"({"cmd":"Sync"})"},
        {"connect without password or game", connect_without_password(),
         R"({"cmd":"Connect","password":null,"game":null,"name":"P1","uuid":"",)"
         R"("version":{"major":0,"minor":6,"build":6,"class":"Version"},"items_handling":7,"tags":[],"slot_data":true})"},
        {"connect with everything", with_password,
         R"({"cmd":"Connect","password":"pw","game":"Kestrune","name":"P1","uuid":"",)"
         R"("version":{"major":0,"minor":6,"build":6,"class":"Version"},"items_handling":7,)"
         R"("tags":["AP","DeathLink"],"slot_data":true})"},
        {"connect update without values", ConnectUpdate{}, R"({"cmd":"ConnectUpdate","items_handling":null,"tags":null})"},
        {"connect update with values", ConnectUpdate{ItemsHandling{7}, std::vector<std::string>{"DeathLink"}},
         R"({"cmd":"ConnectUpdate","items_handling":7,"tags":["DeathLink"]})"},
        {"no location checks", LocationChecks{}, R"({"cmd":"LocationChecks","locations":[]})"},
        {"location checks", LocationChecks{{1, -2, std::numeric_limits<std::int64_t>::min()}},
         R"({"cmd":"LocationChecks","locations":[1,-2,-9223372036854775808]})"},
        {"scouts", LocationScouts{{5, 6}, CreateAsHint::No}, R"({"cmd":"LocationScouts","locations":[5,6],"create_as_hint":0})"},
        {"create hints", CreateHints{{5}, 2, 0}, R"({"cmd":"CreateHints","locations":[5],"player":2,"status":0})"},
        {"update hint", UpdateHint{4294967295u, -1, 255}, R"({"cmd":"UpdateHint","player":4294967295,"location":-1,"status":255})"},
        {"status", StatusUpdate{ClientStatus::Goal}, R"({"cmd":"StatusUpdate","status":30})"},
        {"say", Say{"hi"}, R"({"cmd":"Say","text":"hi"})"},
        {"data package for all games", GetDataPackage{}, R"({"cmd":"GetDataPackage"})"},
        {"data package for no games", GetDataPackage{std::vector<std::string>{}}, R"({"cmd":"GetDataPackage","games":[]})"},
        {"data package for two games", GetDataPackage{std::vector<std::string>{"Kestrune", "Other"}},
         R"({"cmd":"GetDataPackage","games":["Kestrune","Other"]})"},
        {"get", Get{{"a", "b"}}, R"({"cmd":"Get","keys":["a","b"]})"},
        {"set", set,
         R"({"cmd":"Set","key":"ks_lockhints_1","default":{"a":1,"b":[2.5,null]},"want_reply":true,)"
         R"("operations":[{"operation":"add","value":["x"]},{"operation":"default"}]})"},
        {"set without operations", Set{"k", bj::value(nullptr), false, {}},
         R"({"cmd":"Set","key":"k","default":null,"want_reply":false,"operations":[]})"},
        {"set notify", SetNotify{{"k"}}, R"({"cmd":"SetNotify","keys":["k"]})"},
        {"free-value bounce without tags or data", Bounce{}, R"({"cmd":"Bounce","data":null})"},
    };
    // The text is compared byte for byte, so the order of the fields and the absence of spaces are
    // part of what is checked.
    for (const auto& c : cases) EXPECT_EQ(written(c.message), c.json) << c.name;
}

TEST(ProtocolClientMessage, DataStorageOperationForms) {
    using Op = DataStorageOperation;
    // A boost::json object walks its members in the order they were inserted. With "z" put in
    // before "a", sorting by key would change the output, so the UpdateMap case can tell the two
    // orders apart.
    bj::object map;
    map["z"] = 1;
    map["a"] = true;
    struct Case {
        Op op;
        const char* json;
    };
    // JSON has no form for NaN or infinity, so the cases below expect null for both.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The type of the operand decides how a number looks: AddNumber, Mul, Pow and Mod hold
    // doubles, so 2.0 keeps its ".0", while Max, Min and the bit operations hold integers and are
    // written without a fraction. PopIndex and PopKey share the name "pop", and UpdateList and
    // UpdateMap the name "update". Replace sorts the keys of its value, unlike UpdateMap.
    const Case cases[] = {
        {{Op::Replace{bj::parse(R"({"y":1,"x":[true]})")}}, R"({"operation":"replace","value":{"x":[true],"y":1}})"},
        {{Op::Default{}}, R"({"operation":"default"})"},
        {{Op::AddNumber{2.0}}, R"({"operation":"add","value":2.0})"},
        {{Op::AddNumber{nan}}, R"({"operation":"add","value":null})"},
        {{Op::AddNumber{std::numeric_limits<double>::infinity()}}, R"({"operation":"add","value":null})"},
        {{Op::AddList{{bj::value(1), bj::value("s")}}}, R"({"operation":"add","value":[1,"s"]})"},
        {{Op::Mul{0.1}}, R"({"operation":"mul","value":0.1})"},
        {{Op::Pow{-3.0}}, R"({"operation":"pow","value":-3.0})"},
        {{Op::Mod{1e300}}, R"({"operation":"mod","value":1e+300})"},
        {{Op::Floor{}}, R"({"operation":"floor"})"},
        {{Op::Ceil{}}, R"({"operation":"ceil"})"},
        {{Op::Max{std::numeric_limits<std::int64_t>::min()}}, R"({"operation":"max","value":-9223372036854775808})"},
        {{Op::Min{5}}, R"({"operation":"min","value":5})"},
        {{Op::And{6}}, R"({"operation":"and","value":6})"},
        {{Op::Or{-1}}, R"({"operation":"or","value":-1})"},
        {{Op::Xor{0}}, R"({"operation":"xor","value":0})"},
        {{Op::LeftShift{255}}, R"({"operation":"left_shift","value":255})"},
        {{Op::RightShift{1}}, R"({"operation":"right_shift","value":1})"},
        {{Op::Remove{bj::value("k")}}, R"({"operation":"remove","value":"k"})"},
        {{Op::PopIndex{-1}}, R"({"operation":"pop","value":-1})"},
        {{Op::PopKey{"k"}}, R"({"operation":"pop","value":"k"})"},
        {{Op::UpdateList{{bj::value(nullptr)}}}, R"({"operation":"update","value":[null]})"},
        // The map form keeps its own iteration order.
        {{Op::UpdateMap{map}}, R"({"operation":"update","value":{"z":1,"a":true}})"},
    };
    for (const auto& c : cases) {
        // Every operation is wrapped alone in the same Set, so the text around it is fixed and a
        // difference lies in the operation. The comma between two operations is covered by the
        // "set" case of the test above.
        Set set{"k", bj::value(0), false, {c.op}};
        EXPECT_EQ(written(set), std::string(R"({"cmd":"Set","key":"k","default":0,"want_reply":false,"operations":[)") +
                                    c.json + "]}")
            << c.json;
    }
}

TEST(ProtocolClientMessage, TextIsEscapedAsJsonRequires) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"a\tb\nc\"d\\e\x01" "f", R"("a\tb\nc\"d\\e\u0001f")"},
        {"\b\f\r\x1f", R"("\b\f\r\u001f")"},
        {"/\x7F", "\"/\x7F\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        // Invalid UTF-8 never reaches a frame: each maximal invalid subpart becomes U+FFFD.
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\""},
        {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(Say{c.text}), R"({"cmd":"Say","text":)" + c.json + "}") << c.json;
    }
}

TEST(ProtocolClientMessage, NumbersAndFramingByTheSend) {
    std::string out;
    // The number writers append to the string, so several results can be checked in one
    // comparison.
    write_f64(out, 2.0);
    out += ' ';
    write_f64(out, -0.5);
    out += ' ';
    write_f64(out, 1700000000.0);
    out += ' ';
    // The smallest positive double, which has to come out in its short form and not as a long run
    // of digits.
    write_f64(out, 5e-324);
    out += ' ';
    write_i64(out, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(out, "2.0 -0.5 1700000000.0 5e-324 -9223372036854775808");

    // The send frames one message in a one-element array.
    std::string frame = "[";
    // The message is appended behind the "[" that is already there. The brackets belong to the
    // caller, since the writer gives the bare object.
    ASSERT_TRUE(write_client_message(Sync{}, frame));
    frame += "]";
    EXPECT_EQ(frame, R"([{"cmd":"Sync"}])");
    // The kind is the same name that "cmd" carries, given here without writing the message.
    EXPECT_EQ(client_message_kind(GetDataPackage{}), "GetDataPackage");
}

TEST(ProtocolClientMessage, RecordWriterSeparatesFieldsOnly) {
    std::string out;
    // The record keeps writing to out without being handed it again, so out has to outlive w.
    auto w = begin_record(out);
    write_i64_field(w, "a", 1);
    // The comma goes before the second field and not after the first, so end_record has nothing to
    // take back.
    write_i64_field(w, "b", -2);
    end_record(w);
    EXPECT_EQ(out, R"({"a":1,"b":-2})");

    std::string empty;
    // With the second argument true or left at its default, a record without fields closes to "{}"
    // and gets no stray comma.
    auto e = begin_record(empty, true);
    end_record(e);
    EXPECT_EQ(empty, "{}");

    std::string none;
    auto n = begin_record(none);
    end_record(n);
    EXPECT_EQ(none, "{}");
}

}  // namespace protocol_client_message_test
