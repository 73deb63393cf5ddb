// "reconcile.json": the strict reader of both forms, the byte-exact writer, loading (a file that
// neither form reads is kept aside), resolving a character's ledger and persisting after a pass.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <sstream>

#include "kestrune_tessary/runtime/save_files.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "ks_test/temp_dir.hpp"
#include "ks_base/clock.hpp"
#include "ks_base/log.hpp"

namespace reconcile_store_test {

namespace fs = std::filesystem;
namespace rio = kestrune_tessary::reconcile_io;
using rio::StoredLedger;
using rio::StoreFile;

// Binary mode hands the bytes over unchanged, which the byte-exact comparisons need. A file that
// cannot be opened gives an empty string, so a missing file shows up as a failed comparison and
// not as an exception.
std::string slurp(const fs::path& path) {
    // The store is written by the save writer's thread: what a test reads must be on the disk.
    kestrune_tessary::runtime::flush_save_writes();
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void spit(const fs::path& path, const std::string& text) {
    // The stream is a temporary, so it is closed at the end of this statement and the text can be
    // read by the load that follows. This goes round the save writer's queue on purpose: the tests
    // need file contents that the writer would not produce.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    kestrune_tessary::runtime::flush_save_writes();
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before a test compares
    // them. Only file names are returned, which lets tests compare them with plain literals
    // whatever the scratch folder is called.
    std::sort(out.begin(), out.end());
    return out;
}

// A character's key is the identity, the byte 0x1f and the save slot in decimal. The literal is in
// two parts because a hex escape takes as many hex digits as follow it: written as one, \x1f0
// would be a single escape and not the separator followed by slot 0.
const std::string kKey0 = std::string("Tarn\x1f") + "0";

// Loading as session start does it: the read and the move aside on its worker, the rest on the
// task thread.
rio::ReconcileStore load_store(const fs::path& path, const ks_base::Clock& clock) {
    // The order is fixed: set_store_aside works on the result of read_store, and finish_store_read
    // takes that result over by move. The path is given only once, so the StoreRead has to carry
    // it to the later steps.
    rio::StoreRead read = rio::read_store(path);
    rio::set_store_aside(read, clock);
    return rio::finish_store_read(std::move(read), clock);
}

TEST(StoreRead, CurrentFormAcceptsAnyOrderMissingMembersAndUnknownOnes) {
    struct Case {
        const char* name;
        std::string text;
        StoreFile expected;
    };
    StoreFile full;
    // The braces fill the watermark first and the play time second, so {5, 100} stands for
    // "watermark":5 and "play_time_ms":100 in the texts below.
    full.entries[kKey0] = {5, 100};
    full.legacy["Old"] = -3;
    full.unique_goods_debt[kKey0] = {7, 9};
    full.unique_protector_debt[kKey0] = {11};
    StoreFile entries_only;
    entries_only.entries[kKey0] = {-1000000, 0};
    // The array form goes by position: entries, legacy, goods debt, protector debt. Missing
    // elements at the end stay empty, as the arrays of one and of none show. The flat legacy
    // object also reads without an error here, because its names count as unknown members and are
    // skipped; telling the two forms apart is therefore left to loading.
    const Case cases[] = {
        {"empty object", "{}", {}},
        {"white space around", " \n{ }\t", {}},
        {"all four, shuffled, with an unknown member",
         R"({"unique_protector_debt":{"Tarn\u001f0":[11]},"other":{"x":[1,{"y":null}]},"legacy":{"Old":-3},)"
         R"("entries":{"Tarn\u001f0":{"play_time_ms":100,"extra":"z","watermark":5}},"unique_goods_debt":{"Tarn\u001f0":[7,9]}})",
         full},
        {"array form", R"([{"Tarn\u001f0":{"watermark":5,"play_time_ms":100}},{"Old":-3},{"Tarn\u001f0":[7,9]},{"Tarn\u001f0":[11]}])",
         full},
        {"short array", R"([{"Tarn\u001f0":{"watermark":-1000000,"play_time_ms":0}}])", entries_only},
        {"empty array", "[]", {}},
        {"a flat legacy object is the current form with nothing in it", R"({"Tarn":12,"Ash":3})", {}},
        {"minus zero play time", R"({"entries":{"Tarn\u001f0":{"watermark":-1000000,"play_time_ms":-0}}})",
         entries_only},
    };
    for (const Case& c : cases) {
        auto read = rio::read_store_file(c.text);
        // This has to be an ASSERT, because the next line dereferences the result. The reader's
        // own message is printed with the case name, so a failure says which text was refused and
        // why.
        ASSERT_TRUE(read) << c.name << ": " << read.error().message;
        EXPECT_EQ(*read, c.expected) << c.name;
    }
}

TEST(StoreRead, CurrentFormRefusals) {
    // Unknown members are skipped, but a known one must appear once at most and hold plain integer
    // text in range. 1e3 is refused although its value is whole. The range cases sit one past the
    // limit: 4294967296 is 2^32 and 9223372036854775808 is 2^63. One bad record refuses the whole
    // file, so no part of a damaged store is taken as if it were all of it.
    const std::pair<const char*, const char*> cases[] = {
        {"empty text", ""},
        {"repeated member", R"({"entries":{},"entries":{}})"},
        {"repeated ledger member", R"({"entries":{"k":{"watermark":1,"watermark":2,"play_time_ms":0}}})"},
        {"ledger without play time", R"({"entries":{"k":{"watermark":1}}})"},
        {"ledger without watermark", R"({"entries":{"k":{"play_time_ms":1}}})"},
        {"negative play time", R"({"entries":{"k":{"watermark":1,"play_time_ms":-5}}})"},
        {"fractional play time", R"({"entries":{"k":{"watermark":1,"play_time_ms":1.5}}})"},
        {"exponent watermark", R"({"entries":{"k":{"watermark":1e3,"play_time_ms":1}}})"},
        {"play time above u32", R"({"entries":{"k":{"watermark":1,"play_time_ms":4294967296}}})"},
        {"watermark above i64", R"({"entries":{"k":{"watermark":9223372036854775808,"play_time_ms":1}}})"},
        {"watermark as text", R"({"entries":{"k":{"watermark":"1","play_time_ms":1}}})"},
        {"legacy as text", R"({"legacy":{"k":"1"}})"},
        {"debt not an array", R"({"unique_goods_debt":{"k":5}})"},
        {"negative debt id", R"({"unique_goods_debt":{"k":[-1]}})"},
        {"debt id above u32", R"({"unique_protector_debt":{"k":[4294967296]}})"},
        {"member of the wrong type", R"({"entries":[]})"},
        {"array of five", "[{},{},{},{},{}]"},
        {"trailing text", "{} x"},
        {"two objects", "{}{}"},
        {"not an object", "5"},
        {"cut short", R"({"entries":{"k":{"watermark":1,)"},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(rio::read_store_file(text)) << name;
    // The message must name the type that did not read: a ledger without play time points at
    // StoredLedger, an array of five at StoreFile. Only the type name is looked for, so the rest
    // of the wording can change.
    EXPECT_NE(rio::read_store_file(R"({"entries":{"k":{"watermark":1}}})").error().message.find("struct StoredLedger"),
              std::string::npos);
    EXPECT_NE(rio::read_store_file("[{},{},{},{},{}]").error().message.find("struct StoreFile"), std::string::npos);

    // These are the last accepted values, 2^32 - 1 for the play time and -2^63 for the watermark,
    // given in the opposite order to the writer's and with an unknown member behind them.
    EXPECT_EQ(rio::read_stored_ledger(R"({"play_time_ms":4294967295,"watermark":-9223372036854775808,"z":1})"),
              (StoredLedger{INT64_MIN, 4294967295u}));
    // 2.0 is a whole number but not integer text, so it is refused just like 1.5.
    EXPECT_FALSE(rio::read_stored_ledger(R"({"watermark":1,"play_time_ms":2.0})"));
    // Where the save stood before its first marker: optional, written only when known.
    const std::string unmarked = R"({"watermark":7,"play_time_ms":2,"unmarked_watermark":-1000000})";
    EXPECT_EQ(rio::read_stored_ledger(unmarked), (StoredLedger{7, 2, -1000000}));
    EXPECT_EQ(rio::write_stored_ledger(StoredLedger{7, 2, -1000000}), unmarked);
    EXPECT_EQ(rio::write_stored_ledger(StoredLedger{7, 2}), R"({"watermark":7,"play_time_ms":2})");
    // A wrong type in this optional member refuses the whole record. That differs from the bundle
    // receipt in the next test, where a bad value costs only the receipt.
    EXPECT_FALSE(rio::read_stored_ledger(R"({"watermark":1,"play_time_ms":2,"unmarked_watermark":"0"})"));
}

// The bundle receipt a record keeps where the game's band keeps nothing: optional, written only
// while kept. A record without it (an older file) reads with none; one that does not read is
// dropped on its own, never the file; a reader that knows only the other members skips it, as the
// reader of any record skips what it does not know.
TEST(StoreRead, TheKeptBundleReceiptIsOptionalBothWays) {
    using rio::StoredReceipt;
    const std::string kept = R"({"watermark":3,"play_time_ms":9,"bundle_receipt":{"index":2,"count":1,"play_time_ms":8}})";
    // The nullopt holds the place of the unmarked watermark. The receipt's braces are index, count
    // and play time, in the order the text has them.
    const StoredLedger with_receipt{3, 9, std::nullopt, StoredReceipt{2, 1, 8}};
    EXPECT_EQ(rio::read_stored_ledger(kept), with_receipt);
    EXPECT_EQ(rio::write_stored_ledger(with_receipt), kept);
    EXPECT_EQ(rio::read_stored_ledger(R"({"watermark":3,"play_time_ms":9})"), (StoredLedger{3, 9}));
    // The three ways to be dropped are a value that is no object, a count below zero and a missing
    // count. Each time the watermark 3 and the play time 9 must survive.
    const char* dropped[] = {
        R"({"watermark":3,"play_time_ms":9,"bundle_receipt":5})",
        R"({"watermark":3,"play_time_ms":9,"bundle_receipt":{"index":2,"count":-1,"play_time_ms":8}})",
        R"({"watermark":3,"play_time_ms":9,"bundle_receipt":{"index":2,"play_time_ms":8}})",
    };
    for (const char* text : dropped) EXPECT_EQ(rio::read_stored_ledger(text), (StoredLedger{3, 9})) << text;
    auto file = rio::read_store_file(std::string(R"({"entries":{"Tarn\u001f0":)") + kept + "}}");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->entries.at(rio::character_key("Tarn", 0)), with_receipt);
}

TEST(StoreRead, LegacyForm) {
    // The legacy form maps an identity directly to a watermark, with no slot and no play time. A
    // single value that is not an integer refuses the whole text, which is how loading can tell it
    // from the current form.
    auto legacy = rio::read_legacy_store_file(R"({"Tarn":12,"A\"b":-4})");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(*legacy, (std::map<std::string, std::int64_t>{{"Tarn", 12}, {"A\"b", -4}}));
    EXPECT_FALSE(rio::read_legacy_store_file(R"({"Tarn":{"watermark":1}})"));
    EXPECT_FALSE(rio::read_legacy_store_file(R"({"Tarn":1.5})"));
    EXPECT_FALSE(rio::read_legacy_store_file("[1]"));
}

TEST(StoreWrite, CompactByteOrderedAndEscaped) {
    StoreFile file;
    // Slot 9 goes in first, yet slot 10 is written first: keys are ordered by their bytes, and '1'
    // sorts before '9'. The name that starts with Q comes before both.
    file.entries[std::string("Tarn\x1f") + "9"] = {3, 4};
    file.entries[std::string("Tarn\x1f") + "10"] = {-1000000, 0};
    file.entries[std::string("Q\"\\\b\t\n\f\r\x01\x7f\xc3\xa9\x1f") + "-1"] = {1, 2};
    file.legacy["Zed"] = -7;
    file.legacy["Ash"] = 9;
    file.unique_goods_debt[kKey0] = {1, 2};
    // The literal is in pieces because raw strings do not process escapes: the raw bytes 7f c3 a9
    // need an ordinary literal, while the JSON escapes around them must stay as backslash text.
    const std::string expected =
        R"({"entries":{"Q\"\\\b\t\n\f\r\u0001)"
        "\x7f\xc3\xa9"
        R"(\u001f-1":{"watermark":1,"play_time_ms":2},"Tarn\u001f10":{"watermark":-1000000,"play_time_ms":0},)"
        R"("Tarn\u001f9":{"watermark":3,"play_time_ms":4}},"legacy":{"Ash":9,"Zed":-7},)"
        R"("unique_goods_debt":{"Tarn\u001f0":[1,2]},"unique_protector_debt":{}})";
    auto bytes = rio::write_store_file(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, expected);
    EXPECT_EQ(rio::read_store_file(*bytes), file) << "reads back as written";
    // All four members are written even when they are empty, so a new store already has its full
    // shape.
    EXPECT_EQ(*rio::write_store_file({}), R"({"entries":{},"legacy":{},"unique_goods_debt":{},"unique_protector_debt":{}})");
    EXPECT_EQ(rio::write_stored_ledger({-5, 6}), R"({"watermark":-5,"play_time_ms":6})");

    StoreFile bad;
    // The byte 0xff cannot occur in UTF-8. Refusing here matters because the loader treats text
    // that is not UTF-8 as damaged, so a store written with this key would be moved aside at the
    // next start.
    bad.legacy["\xff"] = 1;
    EXPECT_FALSE(rio::write_store_file(bad)) << "a key no reader would accept";
}

TEST(StoreKeys, CharacterKeyAndLookup) {
    EXPECT_EQ(rio::character_key("Tarn", 0), kKey0);
    // character_key builds a key for an empty identity and for slot -1 without complaint. The rule
    // that no slot means no record is kept elsewhere, for instance in resolve_char_ledger.
    EXPECT_EQ(rio::character_key("", -1), std::string("\x1f-1"));
    std::map<std::string, StoredLedger> entries{{kKey0, {5, 6}}, {std::string("Tarn\x1f") + "1", {7, 8}}};
    EXPECT_EQ(rio::store_lookup(entries, "Tarn", 0), (StoredLedger{5, 6}));
    EXPECT_EQ(rio::store_lookup(entries, "Tarn", 1), (StoredLedger{7, 8}));
    EXPECT_EQ(rio::store_lookup(entries, "Tarn", 2), std::nullopt);
    // The lookup compares bytes, so a name in another letter case is another character.
    EXPECT_EQ(rio::store_lookup(entries, "tarn", 0), std::nullopt);
    EXPECT_EQ(rio::debug_text(rio::CharLedger{5, 7}), "CharLedger { watermark: 5, play_time_ms: 7 }");
}

class StoreFiles : public ::testing::Test {
protected:
    ks_test::TempDir dir{"ks-reconcile"};
    // The path is made from dir, so dir must be declared before it.
    fs::path path = dir.path() / "reconcile.json";
    ks_base::FakeClock clock;  // 2023-11-14 22:13:20 UTC
};

TEST_F(StoreFiles, MissingAndEmptyObjectLoadEmpty) {
    EXPECT_EQ(load_store(path, clock).file, StoreFile{});
    // A missing file is a normal first start, so the store may be written. A file that is there
    // but has no bytes is treated as damage instead, as UnreadableTextIsKeptAside shows.
    EXPECT_TRUE(load_store(path, clock).writable);
    spit(path, "{}");
    EXPECT_EQ(load_store(path, clock).file, StoreFile{});
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"reconcile.json"}) << "nothing moved aside";
}

TEST_F(StoreFiles, ExtraMemberIsReadAndDroppedAtTheNextWrite) {
    spit(path, R"({"note":"hand edit","entries":{"Ash\u001f3":{"watermark":2,"play_time_ms":9}}})");
    rio::ReconcileStore store = load_store(path, clock);
    // The insert changes the store in memory and then writes all of it. That is why the record of
    // the other character, Ash in slot 3, is still in the file, while "note", which StoreFile has
    // no place for, is gone.
    rio::store_insert_and_write(store, "Tarn", 0, 4, 50);
    EXPECT_EQ(slurp(path), R"({"entries":{"Ash\u001f3":{"watermark":2,"play_time_ms":9},)"
                           R"("Tarn\u001f0":{"watermark":4,"play_time_ms":50}},"legacy":{},)"
                           R"("unique_goods_debt":{},"unique_protector_debt":{}})");
}

// The legacy form is consumed once per identity: the first character of it takes the watermark
// with the current play time; identities not yet armed stay listed.
TEST_F(StoreFiles, LegacyWatermarkMovesToTheFirstCharacterOfItsIdentity) {
    spit(path, R"({"Tarn":12,"Ash":3})");
    rio::ReconcileStore store = load_store(path, clock);
    // read_store_file would accept this text as a current store with nothing in it. Loading has to
    // recognise the flat form itself, or both watermarks would be lost at the next write.
    EXPECT_EQ(store.file.legacy, (std::map<std::string, std::int64_t>{{"Ash", 3}, {"Tarn", 12}}));
    // The 12 comes from the legacy entry and the 777 from the play time passed in, because the old
    // form never recorded one. After the insert the file shows the new record and no legacy
    // "Tarn", so slot 3 of the same identity finds nothing.
    EXPECT_EQ(rio::resolve_char_ledger(store.file, "Tarn", 2, 777), (rio::CharLedger{12, 777}));
    rio::store_insert_and_write(store, "Tarn", 2, 12, 777);
    EXPECT_EQ(slurp(path), R"({"entries":{"Tarn\u001f2":{"watermark":12,"play_time_ms":777}},"legacy":{"Ash":3},)"
                           R"("unique_goods_debt":{},"unique_protector_debt":{}})");
    EXPECT_EQ(rio::resolve_char_ledger(store.file, "Tarn", 3, 1), std::nullopt) << "consumed once";
    // Without a save slot there is no key to move the watermark to, so nothing is returned and, as
    // the next line checks, Ash's legacy value must not be used up.
    EXPECT_EQ(rio::resolve_char_ledger(store.file, "Ash", -1, 1), std::nullopt) << "no save slot";
    EXPECT_EQ(store.file.legacy.count("Ash"), 1u);

    // An object of other members that are not all watermarks is the current form, empty.
    spit(path, R"({"note":"hand edit","Tarn":1})");
    EXPECT_EQ(load_store(path, clock).file, StoreFile{});
}

// A file that is empty or that neither form reads is damaged, never a store without records: it
// holds other characters' ledgers, so it is kept under a stamped name, with a warn line naming both
// paths, and the session starts empty.
TEST_F(StoreFiles, UnreadableTextIsKeptAside) {
    const std::string cases[] = {
        "",                                              // empty: what a power loss can leave
        R"({"entries":{"k":{"watermark":1}}})",          // a record without play time
        R"({"entries":{"k":{"watermark":1,"play_time_ms":1.5}}})",
        "{\"entries\":{\"Tarn\\u001f0\":{\"watermark\":",  // cut short
        "\xff\xfe{}",                                     // not UTF-8
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        // The clock stands still, so each case gets the same aside name. Without this clean-up the
        // kept file of one case would be in the way of the next.
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
        spit(path, text);
        ks_base::log::Capture log;
        rio::ReconcileStore store = load_store(path, clock);
        EXPECT_EQ(store.file, StoreFile{});
        EXPECT_TRUE(store.writable);
        // The name is the old one with ".corrupt-" and the clock's UTC time behind it, so
        // 2023-11-14 22:13:20 becomes 20231114T221320Z.
        const fs::path aside = dir.path() / "reconcile.json.corrupt-20231114T221320Z";
        EXPECT_EQ(slurp(aside), text);
        EXPECT_FALSE(fs::exists(path));
        // The line gives just two reasons, "empty" and "cut short or not a store". The second also
        // covers well-formed JSON with a bad record, such as the play time of 1.5.
        EXPECT_TRUE(log.contains("store " + path.string() + " is unreadable (" +
                                 (text.empty() ? "empty" : "cut short or not a store") + ") -- kept as " +
                                 aside.string()));
        // The first write after the move goes to the original path, which is free again. It must
        // make a readable store there and leave the kept file untouched.
        rio::store_insert_and_write(store, "Tarn", 0, 1, 2);
        EXPECT_EQ(slurp(aside), text) << "the kept file is never written over";
        EXPECT_TRUE(rio::read_store_file(slurp(path)));
    }
}

// The aside name cannot be made (here: too long for the file system): the file is left as it is
// and nothing is written over it this session.
TEST_F(StoreFiles, AFailedRenameMeansNoWriteThisSession) {
    // The name has 245 characters, which fits the usual limit of 255 bytes. The aside suffix adds
    // 25 more and makes 270, so the file itself can be created but the rename fails.
    const fs::path long_path = dir.path() / (std::string(240, 'r') + ".json");
    const std::string text = R"({"entries":{"k":{"watermark":1}}})";
    spit(long_path, text);
    ks_base::log::Capture log;
    rio::ReconcileStore store = load_store(long_path, clock);
    EXPECT_FALSE(store.writable);
    EXPECT_TRUE(log.contains("could not be moved aside"));
    // The insert may still be called on a store that is not writable, so callers need no check of
    // their own. It must leave the file alone, and write_store reports false.
    rio::store_insert_and_write(store, "Tarn", 0, 1, 2);
    EXPECT_FALSE(rio::write_store(store));
    EXPECT_EQ(slurp(long_path), text);
    EXPECT_EQ(files_in(dir.path()).size(), 1u);
}

TEST_F(StoreFiles, AStoreThatCannotBeOpenedIsNotWritten) {
    const fs::path hop = dir.path() / "hop";
    // The two links point at each other, so opening either one fails although a directory entry is
    // there. Taking this for a missing file would make the store writable and let the first write
    // replace something nobody could read.
    fs::create_symlink(path, hop);
    fs::create_symlink(hop, path);  // a loop: there, but not readable
    rio::ReconcileStore store = load_store(path, clock);
    EXPECT_FALSE(store.writable);
    EXPECT_FALSE(rio::write_store(store));
    EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(StoreFiles, WritesReplaceTheWholeFileAndLeaveNoTemporary) {
    rio::ReconcileStore store = load_store(path, clock);
    rio::store_insert_and_write(store, "Tarn", 0, 1, 2);
    rio::store_insert_and_write(store, "Tarn", 1, 3, 4);
    // The second record for slot 0 replaces {1, 2} with {5, 6}, while slot 1 keeps its own. The
    // file therefore holds two records after three inserts.
    rio::store_insert_and_write(store, "Tarn", 0, 5, 6);
    EXPECT_EQ(slurp(path), R"({"entries":{"Tarn\u001f0":{"watermark":5,"play_time_ms":6},)"
                           R"("Tarn\u001f1":{"watermark":3,"play_time_ms":4}},"legacy":{},)"
                           R"("unique_goods_debt":{},"unique_protector_debt":{}})");
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"reconcile.json"});
    EXPECT_EQ(load_store(path, clock).file, store.file);

    // A folder where the file should be: the write fails, memory keeps the record.
    rio::ReconcileStore blocked{dir.path() / "sub", {}, true};
    fs::create_directories(blocked.path / "x");
    rio::store_insert_and_write(blocked, "Tarn", 0, 1, 2);
    EXPECT_EQ(blocked.file.entries.size(), 1u);
    EXPECT_TRUE(fs::is_directory(blocked.path));
}

// The planner starts at the given watermark and the debts start empty; tests fill owed_goods or
// owed_armour themselves. The store is taken by value and moved in, so a test must look at
// armed.store afterwards. The session identity is left at 0, because these tests call the persist
// functions directly and do not ask who owns a class.
rio::ArmedReconciler armed_over(rio::ReconcileStore store, std::int32_t save_slot, std::int64_t watermark) {
    ks_logic::reconcile::ReconcileConfig config;
    config.room_seed = "S1";
    config.identity = "Tarn";
    return rio::ArmedReconciler{ks_logic::reconcile::Reconciler(config, watermark),
                                std::move(store),
                                "Tarn",
                                {},
                                {},
                                save_slot,
                                0,
                                nullptr};
}

TEST_F(StoreFiles, PersistKeepsTheLargerPlayTimeAndOnlyNonEmptyDebts) {
    spit(path, R"({"entries":{"Tarn\u001f1":{"watermark":3,"play_time_ms":90000},"Ash\u001f0":{"watermark":8,"play_time_ms":1}},)"
               R"("unique_goods_debt":{"Tarn\u001f1":[5]},"unique_protector_debt":{"Tarn\u001f1":[6]}})");
    rio::ArmedReconciler armed = armed_over(load_store(path, clock), 1, 10);
    // The debts read from the file are only checked here and not put into armed. The persist below
    // must therefore replace the stored 5 by the new goods and remove the protector key, because
    // owed_armour is empty.
    auto [goods, armour] = rio::take_debts(armed.store.file, "Tarn", 1);
    EXPECT_EQ(goods, std::vector<std::uint32_t>{5});
    EXPECT_EQ(armour, std::vector<std::uint32_t>{6});
    // The ids are given out of order and come back from the file as {4, 9}, so debts are stored in
    // ascending order.
    armed.owed_goods = {9, 4};

    // The two halves of the record follow different rules: the watermark goes from 3 to the
    // planner's 10, while the play time stays at the larger of 90000 and 40000.
    rio::persist_after_pass(armed, 40000);  // a restored backup: the stored time is larger
    StoreFile file = *rio::read_store_file(slurp(path));
    EXPECT_EQ(file.entries.at(std::string("Tarn\x1f") + "1"), (StoredLedger{10, 90000}));
    EXPECT_EQ(file.entries.at(std::string("Ash\x1f") + "0"), (StoredLedger{8, 1})) << "carried along";
    EXPECT_EQ(file.unique_goods_debt.at(std::string("Tarn\x1f") + "1"), (std::vector<std::uint32_t>{4, 9}));
    EXPECT_EQ(file.unique_protector_debt.count(std::string("Tarn\x1f") + "1"), 0u) << "empty set: key removed";
    EXPECT_EQ(slurp(path).find("[]"), std::string::npos);

    // No play time (GameDataMan unreadable): the record stands, the debts are still written.
    armed.owed_goods.clear();
    // The planner moves to 11, but without a play time the record stays at {10, 90000} as a whole;
    // the new watermark is not stored next to an old time. The later pass with 95000 writes both
    // together.
    armed.planner = ks_logic::reconcile::Reconciler(armed.planner.config(), 11);
    rio::persist_after_pass(armed, std::nullopt);
    file = *rio::read_store_file(slurp(path));
    EXPECT_EQ(file.entries.at(std::string("Tarn\x1f") + "1"), (StoredLedger{10, 90000}));
    EXPECT_TRUE(file.unique_goods_debt.empty());

    rio::persist_after_pass(armed, 95000);
    EXPECT_EQ(rio::read_store_file(slurp(path))->entries.at(std::string("Tarn\x1f") + "1"), (StoredLedger{11, 95000}));
}

// A pass runs every frame and play time moves every frame: play time alone waits in memory for
// the next write of something else, or for a flush (the world exit).
TEST_F(StoreFiles, PlayTimeAloneDoesNotRewriteTheFileEveryPass) {
    rio::ArmedReconciler armed = armed_over(load_store(path, clock), 0, 10);
    rio::persist_after_pass(armed, 1000);
    const std::string first = slurp(path);
    EXPECT_NE(first.find(R"("watermark":10,"play_time_ms":1000)"), std::string::npos);
    // The modification time is kept as well as the text, so that a rewrite with the same bytes
    // could also be noticed.
    const auto written = fs::last_write_time(path);

    // The passes run at 1016, 1032 and so on in steps of 16. The last value below 1100 is 1096,
    // which is what memory must hold while the file still says 1000.
    for (std::uint32_t t = 1016; t < 1100; t += 16) rio::persist_after_pass(armed, t);
    EXPECT_EQ(slurp(path), first);
    EXPECT_EQ(fs::last_write_time(path), written);
    EXPECT_EQ(armed.store.file.entries.at(kKey0).play_time_ms, 1096u) << "memory is current";

    // A changed debt is a reason to write, and the waiting play time goes along with it: the file
    // jumps from 1000 to 1112.
    armed.owed_armour = {0x10000200};
    rio::persist_after_pass(armed, 1112);
    EXPECT_NE(slurp(path).find(R"("watermark":10,"play_time_ms":1112)"), std::string::npos);
    rio::persist_after_pass(armed, 1128);
    // slurp only waits for writes already handed to the writer, which is why it did not bring out
    // the waiting play time above. flush_store is the call that sends the 1128 held in memory.
    rio::flush_store(armed.store);
    EXPECT_NE(slurp(path).find(R"("watermark":10,"play_time_ms":1128)"), std::string::npos);

    // A write that failed is made again by the writer until it lands, with no persist behind it.
    fs::remove(path);
    // A folder with something in it now stands where the file should go, so the write cannot land.
    // The watermark is moved to 11 to make sure that the next persist has a reason to write at
    // all.
    fs::create_directories(path / "blocker");
    armed.planner = ks_logic::reconcile::Reconciler(armed.planner.config(), 11);
    rio::persist_after_pass(armed, 1144);
    kestrune_tessary::runtime::flush_save_writes();  // the write has failed by now
    EXPECT_TRUE(kestrune_tessary::runtime::save_writes_failing(dir.path()));
    fs::remove_all(path);
    // The retry happens on the writer's thread, so the test can only poll for it. The limit of 30
    // seconds makes a retry that never comes end in a failed check and not in a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kestrune_tessary::runtime::save_writes_failing(dir.path()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(slurp(path).find(R"("watermark":11,"play_time_ms":1144)"), std::string::npos);
}

TEST_F(StoreFiles, NoSaveSlotLeavesTheFileAsFound) {
    // The text has a legacy watermark for this very identity and the state below owes goods, so
    // there is something to consume and something to write. With slot -1 neither may happen, with
    // or without a play time.
    const std::string text = R"({"entries":{},"legacy":{"Tarn":4},"unique_goods_debt":{},"unique_protector_debt":{}})";
    spit(path, text);
    rio::ArmedReconciler armed = armed_over(load_store(path, clock), -1, 10);
    EXPECT_EQ(rio::resolve_char_ledger(armed.store.file, "Tarn", -1, 5), std::nullopt);
    armed.owed_goods = {3};
    rio::persist_after_pass(armed, 5);
    rio::persist_after_pass(armed, std::nullopt);
    EXPECT_EQ(slurp(path), text);
}

}  // namespace reconcile_store_test
