/*
 * Keeps the per-character progress records in one JSON text and decides when that text is written.
 * Reading goes from text to a Node tree to a StoreFile; read_store classifies the result, and
 * finish_store_read turns it into a ReconcileStore, moving a damaged file aside first.
 * resolve_char_ledger and take_debts draw one character's data out, and persist_after_pass puts it
 * back after a pass. `on_disk` mirrors the content last read or handed to the writer, and
 * comparing it with `file` decides whether a write is due; a store with `writable` false is not
 * written.
 */
#include "kestrune_tessary/delivery/reconcile_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <system_error>
#include <type_traits>
#include <variant>

#include "kestrune_tessary/runtime/save_files.hpp"
#include "kestrune_tessary/delivery/reconcile_switches.hpp"
#include "kestrune_tessary/delivery/save_identity.hpp"
#include "ks_base/json_text.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::reconcile_io {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreTarget = "kestrune_tessary::reconcile_io";
constexpr std::string_view kStoreFile = "struct StoreFile";
constexpr std::string_view kStoredLedger = "struct StoredLedger";

// ---------------------------------------------------------------------------------------------
// A small tree of what the text holds, with integer kinds kept apart, every object's members in
// document order and each value's bytes in the text; a key repeated within one object fails the
// reading.

struct Node {
    enum class Kind : std::uint8_t { Object, Array, String, Unsigned, Signed, Floating, Boolean, Null };
    Kind kind = Kind::Null;
    std::size_t begin = 0;  // the value's first byte in the text
    std::size_t end = 0;    // one past its last byte
    // Valid only for Unsigned, as `i` is only for Signed and `text` only for String. Floating and
    // Boolean nodes keep their kind and position but not their value.
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::string text;
    // Children sit behind unique_ptr so their addresses survive growth of these vectors;
    // TreeBuilder keeps raw pointers to open containers on its stack.
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;
    std::vector<std::unique_ptr<Node>> elements;
};

std::string_view kind_text(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Object: return "map";
        case Node::Kind::Array: return "sequence";
        case Node::Kind::String: return "string";
        case Node::Kind::Unsigned: return "unsigned integer";
        case Node::Kind::Signed: return "integer";
        case Node::Kind::Floating: return "floating point";
        case Node::Kind::Boolean: return "boolean";
        case Node::Kind::Null: return "null";
    }
    return "value";
}

// Builds the tree from the reader's events, with the open containers on a stack. For {"a":[1]} the
// object becomes the root, "a" is held as pending, the array is placed under it and pushed, 1
// joins the array's elements, and the two closing events empty the stack.
class TreeBuilder final : public ks_base::json_text::Handler {
public:
    std::unique_ptr<Node> root;

    bool object_begin(ks_base::json_text::Span brace) override { return open(Node::Kind::Object, brace); }
    bool object_end(ks_base::json_text::Span brace) override { return close(brace); }
    bool array_begin(ks_base::json_text::Span bracket) override { return open(Node::Kind::Array, bracket); }
    bool array_end(ks_base::json_text::Span bracket) override { return close(bracket); }
    bool key(std::string_view text, ks_base::json_text::Span token) override {
        // Relies on the reader reporting a key only inside an open object; with an empty stack
        // back() would be undefined.
        Node& object = *stack_.back();
        // Members already placed are enough to find a repeat, because the previous key moved into
        // the list together with its value before this key arrived.
        for (const auto& [name, value] : object.members) {
            if (name == text) {
                stop(fmt::format("duplicate field `{}`", text), token.begin);
                return false;
            }
        }
        pending_key_ = std::string(text);
        return true;
    }
    bool string(std::string_view text, ks_base::json_text::Span token) override {
        auto node = leaf_node(Node::Kind::String, token);
        node->text = std::string(text);
        return place(std::move(node));
    }
    bool unsigned_integer(std::uint64_t value, ks_base::json_text::Span token) override {
        auto node = leaf_node(Node::Kind::Unsigned, token);
        node->u = value;
        return place(std::move(node));
    }
    bool signed_integer(std::int64_t value, ks_base::json_text::Span token) override {
        auto node = leaf_node(Node::Kind::Signed, token);
        node->i = value;
        return place(std::move(node));
    }
    // The number itself is dropped, since no field of the store is a fraction: a watermark of 1.0
    // later fails as "floating point" and is not rounded.
    bool floating(double, ks_base::json_text::Span token) override { return place(leaf_node(Node::Kind::Floating, token)); }
    bool boolean(bool, ks_base::json_text::Span token) override { return place(leaf_node(Node::Kind::Boolean, token)); }
    bool null(ks_base::json_text::Span token) override { return place(leaf_node(Node::Kind::Null, token)); }

private:
    static std::unique_ptr<Node> leaf_node(Node::Kind kind, ks_base::json_text::Span token) {
        auto node = std::make_unique<Node>();
        node->kind = kind;
        node->begin = token.begin;
        node->end = token.end;
        return node;
    }
    bool open(Node::Kind kind, ks_base::json_text::Span opening) {
        auto node = std::make_unique<Node>();
        node->kind = kind;
        node->begin = opening.begin;
        // Taken before the move, which leaves `node` null; the stack needs the address while the
        // parent owns the node.
        Node* raw = node.get();
        if (!place(std::move(node))) return false;
        stack_.push_back(raw);
        return true;
    }
    bool close(ks_base::json_text::Span closing) {
        // Completes the byte range that open() began at the opening bracket. records_from cuts a
        // record's text out by this range.
        stack_.back()->end = closing.end;
        stack_.pop_back();
        return true;
    }
    bool place(std::unique_ptr<Node> node) {
        // With no container open the value is the document itself and becomes the root. Otherwise
        // the innermost container decides: an object pairs it with the pending key, an array
        // appends it.
        if (stack_.empty()) {
            root = std::move(node);
        } else if (stack_.back()->kind == Node::Kind::Object) {
            stack_.back()->members.emplace_back(std::move(pending_key_), std::move(node));
        } else {
            stack_.back()->elements.push_back(std::move(node));
        }
        return true;
    }

    std::vector<Node*> stack_;
    std::string pending_key_;
};

// Callers dereference the result without a null test, so a successful read must have placed a
// value as the root. A failure is rendered against the text it was found in.
std::expected<std::unique_ptr<Node>, StoreError> parse_tree(std::string_view text) {
    TreeBuilder builder;
    if (auto read = ks_base::json_text::read(text, builder, {}); !read) {
        return std::unexpected(StoreError{ks_base::json_text::render(text, read.error())});
    }
    return std::move(builder.root);
}

StoreError invalid_type(const Node& node, std::string_view expected) {
    return StoreError{fmt::format("invalid type: {}, expected {}", kind_text(node), expected)};
}

// ---------------------------------------------------------------------------------------------
// Typed reading of the tree.

std::expected<std::int64_t, StoreError> as_i64(const Node& node) {
    if (node.kind == Node::Kind::Signed) return node.i;
    if (node.kind == Node::Kind::Unsigned) {
        // Larger numbers are refused because the signed result cannot hold them:
        // 9223372036854775807 passes and 9223372036854775808 is an error.
        if (node.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(StoreError{fmt::format("invalid value: integer `{}`, expected i64", node.u)});
        }
        return static_cast<std::int64_t>(node.u);
    }
    return std::unexpected(invalid_type(node, "i64"));
}

std::expected<std::uint32_t, StoreError> as_u32(const Node& node) {
    if (node.kind == Node::Kind::Unsigned) {
        // 4294967295 is the last accepted value; 4294967296 is refused here instead of being cut
        // down to 0 by the cast.
        if (node.u > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(StoreError{fmt::format("invalid value: integer `{}`, expected u32", node.u)});
        }
        return static_cast<std::uint32_t>(node.u);
    }
    // Refused whatever its value, so a non-negative number has to arrive as Unsigned to be
    // accepted.
    if (node.kind == Node::Kind::Signed) {
        return std::unexpected(StoreError{fmt::format("invalid value: integer `{}`, expected u32", node.i)});
    }
    return std::unexpected(invalid_type(node, "u32"));
}

// The kept receipt of a record. It is a convenience the record adds (a bundle without it starts
// over, giving nothing the bag holds twice): one that does not read is dropped, not the file.
std::optional<StoredReceipt> receipt_from(const Node& node) {
    if (node.kind != Node::Kind::Object) return std::nullopt;
    std::optional<std::int64_t> index;
    std::optional<std::uint32_t> count;
    std::optional<std::uint32_t> play_time;
    for (const auto& [name, value] : node.members) {
        if (name == "index") {
            if (auto read = as_i64(*value)) index = *read;
        } else if (name == "count") {
            if (auto read = as_u32(*value)) count = *read;
        } else if (name == "play_time_ms") {
            if (auto read = as_u32(*value)) play_time = *read;
        }
    }
    // The three numbers only mean something together. A field of the wrong type leaves its
    // optional empty and ends here as well, so {"index":5,"count":2} gives no receipt.
    if (!index || !count || !play_time) return std::nullopt;
    return StoredReceipt{*index, *count, *play_time};
}

// A record needs `watermark` and `play_time_ms`; the other two members may be missing, and unknown
// names are skipped. {"watermark":7,"play_time_ms":1200} reads with no unmarked watermark and no
// receipt.
std::expected<StoredLedger, StoreError> ledger_from(const Node& node) {
    if (node.kind != Node::Kind::Object) return std::unexpected(invalid_type(node, kStoredLedger));
    std::optional<std::int64_t> watermark;
    std::optional<std::uint32_t> play_time;
    std::optional<std::int64_t> unmarked;
    std::optional<StoredReceipt> receipt;
    for (const auto& [name, value] : node.members) {
        if (name == "bundle_receipt") {
            // The one member whose failure is not passed on: a receipt that does not read leaves
            // the optional empty, while a bad number in the other members fails the record.
            receipt = receipt_from(*value);
        } else if (name == "watermark") {
            auto read = as_i64(*value);
            if (!read) return std::unexpected(read.error());
            watermark = *read;
        } else if (name == "unmarked_watermark") {
            auto read = as_i64(*value);
            if (!read) return std::unexpected(read.error());
            unmarked = *read;
        } else if (name == "play_time_ms") {
            auto read = as_u32(*value);
            if (!read) return std::unexpected(read.error());
            play_time = *read;
        }
    }
    if (!watermark) return std::unexpected(StoreError{fmt::format("missing field `watermark` in {}", kStoredLedger)});
    if (!play_time) {
        return std::unexpected(StoreError{fmt::format("missing field `play_time_ms` in {}", kStoredLedger)});
    }
    return StoredLedger{*watermark, *play_time, unmarked, receipt};
}

using Member = std::variant<std::map<std::string, StoredLedger>*, std::map<std::string, std::int64_t>*,
                            std::map<std::string, std::vector<std::uint32_t>>*>;

// The records: each read by the reader of one record, on its own bytes of `text`.
std::expected<void, StoreError> records_from(const Node& node, std::string_view text,
                                             std::map<std::string, StoredLedger>& out) {
    if (node.kind != Node::Kind::Object) return std::unexpected(invalid_type(node, "a map"));
    for (const auto& [key, value] : node.members) {
        // The offsets count from the start of the text the tree was built from, so `text` must be
        // that same text; with another one the cut would land in the wrong place.
        auto ledger = read_stored_ledger(text.substr(value->begin, value->end - value->begin));
        // One bad record fails the whole read, so the caller does not take over a store in which a
        // character is silently missing.
        if (!ledger) return std::unexpected(ledger.error());
        out.insert_or_assign(key, *ledger);
    }
    return {};
}

// Reads a flat map from key to watermark. It serves the `legacy` member of the current form and,
// through read_legacy_store_file, a whole file in the older form.
std::expected<void, StoreError> member_from(const Node& node, std::map<std::string, std::int64_t>& out) {
    if (node.kind != Node::Kind::Object) return std::unexpected(invalid_type(node, "a map"));
    for (const auto& [key, value] : node.members) {
        auto watermark = as_i64(*value);
        if (!watermark) return std::unexpected(watermark.error());
        out.insert_or_assign(key, *watermark);
    }
    return {};
}

// Reads a debt map, where each key leads to an array of u32 ids. The ids keep their order and
// repeats here; take_debts sorts them and removes duplicates.
std::expected<void, StoreError> member_from(const Node& node, std::map<std::string, std::vector<std::uint32_t>>& out) {
    if (node.kind != Node::Kind::Object) return std::unexpected(invalid_type(node, "a map"));
    for (const auto& [key, value] : node.members) {
        if (value->kind != Node::Kind::Array) return std::unexpected(invalid_type(*value, "a sequence"));
        std::vector<std::uint32_t> ids;
        ids.reserve(value->elements.size());
        for (const auto& element : value->elements) {
            auto id = as_u32(*element);
            if (!id) return std::unexpected(id.error());
            ids.push_back(*id);
        }
        out.insert_or_assign(key, std::move(ids));
    }
    return {};
}

// The order is shared with `members` in store_from, which pairs name and target by index. A member
// added to one must be added to the other, along with the two bounds of 4 in store_from.
constexpr std::string_view kMemberNames[] = {"entries", "legacy", "unique_goods_debt", "unique_protector_debt"};

std::expected<StoreFile, StoreError> store_from(const Node& node, std::string_view text) {
    StoreFile file;
    const Member members[] = {&file.entries, &file.legacy, &file.unique_goods_debt, &file.unique_protector_debt};
    auto read_member = [&](std::size_t n, const Node& value) {
        // The target's type picks the reader: the records need the source text to cut their own
        // bytes from, the other maps need just the node.
        return std::visit(
            [&](auto* out) {
                if constexpr (std::is_same_v<decltype(out), std::map<std::string, StoredLedger>*>) {
                    return records_from(value, text, *out);
                } else {
                    return member_from(value, *out);
                }
            },
            members[n]);
    };
    if (node.kind == Node::Kind::Array) {
        // An array fills the members by position and may be shorter than 4: two elements fill
        // `entries` and `legacy` and leave both debt maps empty. More than 4 has no place to go
        // and is an error.
        if (node.elements.size() > 4) {
            return std::unexpected(StoreError{
                fmt::format("invalid length {}, expected {} with 4 elements", node.elements.size(), kStoreFile)});
        }
        for (std::size_t n = 0; n < node.elements.size(); ++n) {
            if (auto read = read_member(n, *node.elements[n]); !read) return std::unexpected(read.error());
        }
        return file;
    }
    if (node.kind != Node::Kind::Object) return std::unexpected(invalid_type(node, kStoreFile));
    for (const auto& [name, value] : node.members) {
        for (std::size_t n = 0; n < 4; ++n) {
            // A name that matches none of the four is skipped, and a member that is absent stays
            // empty, so {} reads as an empty store without an error.
            if (name != kMemberNames[n]) continue;
            if (auto read = read_member(n, *value); !read) return std::unexpected(read.error());
        }
    }
    return file;
}

// ---------------------------------------------------------------------------------------------
// Writing.

void push_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char ch : text) {
        // Plain char may be signed. Without the cast a byte of 0x80 or more could be negative,
        // fall under the 0x20 test and be escaped, when UTF-8 bytes have to pass through
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// Appends "name":{...} without a comma after it, which the caller adds; `value` appends the text
// of one item. On an error `out` already holds part of the map and must be thrown away. The maps
// iterate in key order, so equal content gives equal text.
template <class Map, class Value>
std::expected<void, StoreError> push_map(std::string& out, std::string_view name, const Map& map, Value&& value) {
    push_string(out, name);
    out += ":{";
    bool first = true;
    for (const auto& [key, item] : map) {
        // A key that is not UTF-8 would make a file that no reading accepts.
        if (!ks_base::json_text::valid_utf8(key)) {
            return std::unexpected(StoreError{fmt::format("key of `{}` is not valid UTF-8", name)});
        }
        if (!first) out.push_back(',');
        first = false;
        push_string(out, key);
        out.push_back(':');
        value(item);
    }
    out.push_back('}');
    return {};
}

void push_ids(std::string& out, const std::vector<std::uint32_t>& ids) {
    out.push_back('[');
    for (std::size_t n = 0; n < ids.size(); ++n) {
        if (n > 0) out.push_back(',');
        out += fmt::format("{}", ids[n]);
    }
    out.push_back(']');
}

// ---------------------------------------------------------------------------------------------
// Files.

// The writer makes a failed write again until it lands (and says when it fails and when it works
// again); the first failure of a streak gets its line here.
void log_failed_store_write(const std::expected<void, runtime::SaveWriteFailure>& written) {
    if (written || written.error().attempt != 1) return;
    const runtime::SaveWriteFailure& failure = written.error();
    ks_base::log::error(kStoreTarget, "[reconcile] store write {} FAILED: {} -- written again until it lands",
                       failure.temporary.string(), failure.error.message());
}

// Tells whether two stores differ in more than the records' play_time_ms, which moves on with each
// pass and alone is no reason to write. Both maps are sorted by key, so walking them side by side
// lines up equal keys.
bool same_but_play_times(const StoreFile& a, const StoreFile& b) {
    if (a.legacy != b.legacy || a.unique_goods_debt != b.unique_goods_debt ||
        a.unique_protector_debt != b.unique_protector_debt || a.entries.size() != b.entries.size()) {
        return false;
    }
    return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), [](const auto& x, const auto& y) {
        return x.first == y.first && x.second.watermark == y.second.watermark &&
               x.second.unmarked_watermark == y.second.unmarked_watermark &&
               x.second.bundle_receipt == y.second.bundle_receipt;
    });
}

}  // namespace

std::string debug_text(const CharLedger& ledger) {
    return fmt::format("CharLedger {{ watermark: {}, play_time_ms: {} }}", ledger.watermark, ledger.play_time_ms);
}

std::expected<StoreFile, StoreError> read_store_file(std::string_view text) {
    auto tree = parse_tree(text);
    if (!tree) return std::unexpected(tree.error());
    return store_from(**tree, text);
}

// The older form is one flat object from identity to watermark, such as {"ab":42}. A value that is
// not an integer fails the read, which keeps the current form from passing as this one.
std::expected<std::map<std::string, std::int64_t>, StoreError> read_legacy_store_file(std::string_view text) {
    auto tree = parse_tree(text);
    if (!tree) return std::unexpected(tree.error());
    std::map<std::string, std::int64_t> legacy;
    if (auto read = member_from(**tree, legacy); !read) return std::unexpected(read.error());
    return legacy;
}

// Expects the text of a single record and nothing around it; records_from passes exactly the bytes
// of one value.
std::expected<StoredLedger, StoreError> read_stored_ledger(std::string_view text) {
    auto tree = parse_tree(text);
    if (!tree) return std::unexpected(tree.error());
    return ledger_from(**tree);
}

// Writes the four maps in fixed order without whitespace, the empty ones as {}. It fails only on a
// key that is not valid UTF-8, and then returns no partial text.
std::expected<std::string, StoreError> write_store_file(const StoreFile& file) {
    std::string out = "{";
    auto ledgers = push_map(out, "entries", file.entries, [&](const StoredLedger& l) { out += write_stored_ledger(l); });
    if (!ledgers) return std::unexpected(ledgers.error());
    out.push_back(',');
    auto legacy = push_map(out, "legacy", file.legacy, [&](std::int64_t w) { out += fmt::format("{}", w); });
    if (!legacy) return std::unexpected(legacy.error());
    out.push_back(',');
    auto goods = push_map(out, "unique_goods_debt", file.unique_goods_debt,
                          [&](const std::vector<std::uint32_t>& ids) { push_ids(out, ids); });
    if (!goods) return std::unexpected(goods.error());
    out.push_back(',');
    auto armour = push_map(out, "unique_protector_debt", file.unique_protector_debt,
                           [&](const std::vector<std::uint32_t>& ids) { push_ids(out, ids); });
    if (!armour) return std::unexpected(armour.error());
    out.push_back('}');
    return out;
}

// Optional members are left out when they hold nothing, which ledger_from reads back as empty:
// watermark 7 and play time 1200 alone give {"watermark":7,"play_time_ms":1200}. The last brace is
// added by hand because the first format string only opens the object.
std::string write_stored_ledger(const StoredLedger& ledger) {
    std::string out = fmt::format("{{\"watermark\":{},\"play_time_ms\":{}", ledger.watermark, ledger.play_time_ms);
    if (ledger.unmarked_watermark) out += fmt::format(",\"unmarked_watermark\":{}", *ledger.unmarked_watermark);
    if (const auto& r = ledger.bundle_receipt) {
        out += fmt::format(",\"bundle_receipt\":{{\"index\":{},\"count\":{},\"play_time_ms\":{}}}", r->index, r->count,
                           r->play_time_ms);
    }
    out.push_back('}');
    return out;
}

std::string character_key(std::string_view identity, std::int32_t save_slot) {
    std::string key(identity);
    // The separator keeps identity and slot apart: without it "a1" in slot 2 and "a" in slot 12
    // would share the key "a12". The same key is used for the records and for both debt maps, so
    // changing it would orphan stored data.
    key.push_back('\x1f');
    key += fmt::format("{}", save_slot);
    return key;
}

std::optional<StoredLedger> store_lookup(const std::map<std::string, StoredLedger>& entries,
                                         std::string_view identity, std::int32_t save_slot) {
    const auto found = entries.find(character_key(identity, save_slot));
    if (found == entries.end()) return std::nullopt;
    return found->second;
}

// True means the text was handed to the writer, not that it has reached the disk. False means the
// store is closed for writing or holds a key that cannot be written, and in both cases `on_disk`
// stays as it was.
bool write_store(ReconcileStore& store) {
    if (!store.writable) return false;
    auto bytes = write_store_file(store.file);
    if (!bytes) return false;
    // The writer keeps the order in which texts are handed to it across the client's files: the
    // record goes out before any later save-state text, as when it was written here.
    runtime::submit_save_write(store.path, std::move(*bytes), log_failed_store_write);
    // Set at submission, while the write may still be on its way, so later comparisons are made
    // with what the file is going to hold.
    store.on_disk = store.file;
    return true;
}

bool write_store_moved(ReconcileStore& store) {
    // Without a known earlier content there is no text to fall back on, so the text is made here,
    // where a failure can still be reported to the caller.
    if (!store.writable || !store.on_disk) return write_store(store);
    // The text is made on the writer's thread, in the order of submission: the record still goes
    // out before any later save-state text. What is on disk serialised, and the file differs from
    // it only in numbers, so the text cannot fail; should it, the file keeps what it had.
    auto file = std::make_shared<const StoreFile>(store.file);
    // The maker runs later on another thread while `store` may go on changing here. It therefore
    // works on its own constant copies, which the lambda keeps alive.
    auto before = std::make_shared<const StoreFile>(*store.on_disk);
    runtime::submit_save_write(store.path, runtime::SaveTextMaker([file, before] {
                                   if (auto text = write_store_file(*file)) return std::move(*text);
                                   return write_store_file(*before).value_or(std::string());
                               }),
                               log_failed_store_write);
    store.on_disk = store.file;
    return true;
}

void flush_store(ReconcileStore& store) {
    // Compares everything, play times included, so this also writes what persist_after_pass held
    // back because only the play time had moved. An unset `on_disk` counts as different.
    if (store.on_disk != store.file) write_store(store);
}

// Replaces a character's watermark and play time and submits the store at once, without checking
// whether anything changed.
void store_insert_and_write(ReconcileStore& store, std::string_view identity, std::int32_t save_slot,
                            std::int64_t watermark, std::uint32_t play_time_ms) {
    const std::string key = character_key(identity, save_slot);
    std::optional<std::int64_t> unmarked;
    std::optional<StoredReceipt> receipt;
    // insert_or_assign below replaces the whole record, so the two members this call is not given
    // must be carried over first or they would be lost.
    if (auto found = store.file.entries.find(key); found != store.file.entries.end()) {
        unmarked = found->second.unmarked_watermark;
        receipt = found->second.bundle_receipt;
    }
    store.file.entries.insert_or_assign(key, StoredLedger{watermark, play_time_ms, unmarked, receipt});
    write_store(store);
}

StoreRead read_store(const fs::path& path) {
    StoreRead result;
    // `on_disk` starts unset, meaning no content is known. It is filled only when a text has been
    // read successfully, so a new or damaged store gets written at the next persist.
    result.store = ReconcileStore{path, {}, true, std::nullopt};
    ReconcileStore& store = result.store;
    // A write still on its way would otherwise be read as the file's older text.
    runtime::flush_save_writes(path);
    std::expected<std::optional<std::string>, std::error_code> read = std::nullopt;
    // Text that is still unwritten after the flush is newer than the file, so it is used in place
    // of what the disk holds.
    if (auto held = runtime::unwritten_save_text(path)) {
        read = std::move(held);
    } else {
        read = runtime::read_file_text(path);
    }
    if (!read) {
        result.outcome = StoreRead::Outcome::CannotRead;
        result.error = read.error();
        return result;
    }
    // Neither an error nor a text: the result is an empty, writable store with `on_disk` unset.
    if (!*read) return result;
    // What a power loss or a full disk leaves: damaged, never a store with no record in it.
    if ((*read)->empty()) {
        result.outcome = StoreRead::Outcome::Unreadable;
        result.damage = "empty";
        return result;
    }
    const std::string& text = **read;
    if (ks_base::json_text::valid_utf8(text)) {
        if (auto current = read_store_file(text)) {
            // A flat object of identities satisfies the current form with nothing in it (its
            // pairs are skipped as unknown members): read that way its watermarks would be lost.
            if (*current == StoreFile{}) {
                // An empty legacy result is not taken, so {} stays a current store with nothing in
                // it. {"ab":42} reads as empty in the current form but gives one watermark here,
                // and is taken as legacy.
                if (auto legacy = read_legacy_store_file(text); legacy && !legacy->empty()) {
                    store.file.legacy = std::move(*legacy);
                    store.on_disk = store.file;
                    return result;
                }
            }
            store.file = std::move(*current);
            store.on_disk = store.file;
            return result;
        }
        // Reached when the current form fails outright. {"entries":42} is such a text: `entries`
        // must hold a map there, but as a flat object it is an identity named "entries" with
        // watermark 42.
        if (auto legacy = read_legacy_store_file(text)) {
            store.file.legacy = std::move(*legacy);
            store.on_disk = store.file;
            return result;
        }
    }
    // The file is only judged here, not touched; moving it away is left to set_store_aside.
    result.outcome = StoreRead::Outcome::Unreadable;
    result.damage = "cut short or not a store";
    return result;
}

void set_store_aside(StoreRead& read, const ks_base::Clock& clock) {
    // Acts once: a read that already has its `aside` path is left alone, so a caller may do this
    // ahead of finish_store_read, which calls it again.
    if (read.outcome != StoreRead::Outcome::Unreadable || read.aside) return;
    const fs::path& path = read.store.path;
    read.aside = runtime::corrupt_aside_path(path, clock.wall_now());
    // This overload reports failure through the error code and does not throw; finish_store_read
    // looks at aside_error to decide whether the store may be written.
    fs::rename(path, *read.aside, read.aside_error);
}

// Turns a classified read into the store for the session. A readable or new store passes through
// unchanged, one that cannot be read is closed for writing, and a damaged one starts empty once
// its file has been moved out of the way.
ReconcileStore finish_store_read(StoreRead read, const ks_base::Clock& clock) {
    if (read.outcome == StoreRead::Outcome::CannotRead) {
        ReconcileStore store = std::move(read.store);
        // What cannot be read cannot be judged either: it is left alone for the session.
        ks_base::log::warn(kStoreTarget, "[reconcile] store {} cannot be read ({}) -- not writing it this session",
                          store.path.string(), read.error.message());
        store.writable = false;
        return store;
    }
    if (read.outcome != StoreRead::Outcome::Unreadable) return std::move(read.store);
    set_store_aside(read, clock);
    ReconcileStore store = std::move(read.store);
    const fs::path& path = store.path;
    const fs::path& aside = *read.aside;
    const std::error_code& ec = read.aside_error;
    if (ec) {
        ks_base::log::warn(kStoreTarget,
                          "[reconcile] store {} is unreadable ({}) and could not be moved aside to {} ({}) -- not "
                          "writing it this session",
                          path.string(), read.damage, aside.string(), ec.message());
        // The damaged file still sits at the store's path, so a write would replace the only copy
        // of what it holds.
        store.writable = false;
    } else {
        ks_base::log::warn(kStoreTarget, "[reconcile] store {} is unreadable ({}) -- kept as {}; starting from an empty store",
                          path.string(), read.damage, aside.string());
    }
    return store;
}

// Finds a character's ledger: the record for this identity and slot comes first, then a legacy
// watermark for the identity. A negative slot or no match gives nothing.
std::optional<CharLedger> resolve_char_ledger(StoreFile& file, std::string_view identity, std::int32_t save_slot,
                                              std::uint32_t current_play_time_ms) {
    if (save_slot < 0) return std::nullopt;
    if (auto stored = store_lookup(file.entries, identity, save_slot)) {
        return CharLedger{stored->watermark, stored->play_time_ms, stored->unmarked_watermark, stored->bundle_receipt};
    }
    const auto legacy = file.legacy.find(std::string(identity));
    if (legacy == file.legacy.end()) return std::nullopt;
    const CharLedger ledger{legacy->second, current_play_time_ms};
    // Legacy watermarks are kept per identity without a slot, so the first slot to ask takes it
    // and removes it. With "ab" at 42, slot 0 gets 42 and slot 1 then finds nothing. The removal
    // is in memory until the store is next written.
    file.legacy.erase(legacy);
    return ledger;
}

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> take_debts(StoreFile& file, std::string_view identity,
                                                                            std::int32_t save_slot) {
    std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> debts;
    if (save_slot < 0) return debts;
    const std::string key = character_key(identity, save_slot);
    auto take = [&](std::map<std::string, std::vector<std::uint32_t>>& map, std::vector<std::uint32_t>& out) {
        if (auto found = map.find(key); found != map.end()) {
            out = std::move(found->second);
            map.erase(found);
            // std::unique drops only neighbours that are equal, so the sort has to come first: 30,
            // 10, 30 becomes 10, 30, 30 and then 10, 30.
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
        }
    };
    take(file.unique_goods_debt, debts.first);
    take(file.unique_protector_debt, debts.second);
    return debts;
}

void persist_after_pass(ArmedReconciler& armed, std::optional<std::uint32_t> current_play_time_ms) {
    // With a negative slot there is no character key to store under, so the pass leaves the store
    // untouched.
    if (armed.save_slot < 0) return;
    ReconcileStore& store = armed.store;
    // Without a play time the record keeps its old watermark, as the two are stored as a pair. The
    // debts below are brought up to date either way.
    if (current_play_time_ms) {
        std::uint32_t play_time = *current_play_time_ms;
        std::optional<std::int64_t> unmarked;
        std::optional<StoredReceipt> stored_receipt;
        if (auto stored = store_lookup(store.file.entries, armed.identity_text, armed.save_slot)) {
            // The stored play time does not go backwards: with 5000 on record and 3000 now, 5000
            // stays.
            play_time = std::max(play_time, stored->play_time_ms);
            unmarked = stored->unmarked_watermark;
            stored_receipt = stored->bundle_receipt;
        }
        // The receipt the planner keeps: stamped with the play time of its last step, which is
        // how far a save must reach for its count to be trusted.
        std::optional<StoredReceipt> receipt;
        // When the planner keeps no receipt, `receipt` stays empty and the new record drops the
        // stored one.
        if (const auto& kept = armed.planner.kept_receipt()) {
            receipt = StoredReceipt{kept->index, kept->count, *current_play_time_ms};
            // An unchanged step keeps its old stamp: with index 5, count 2 stored at 1000, a pass
            // at 9000 still writes 1000, and only a count of 3 would be stamped 9000. Restamping
            // would also make each pass look like a change and cause a write.
            if (stored_receipt && stored_receipt->index == kept->index && stored_receipt->count == kept->count) {
                receipt->play_time_ms = stored_receipt->play_time_ms;
            }
        }
        store.file.entries.insert_or_assign(character_key(armed.identity_text, armed.save_slot),
                                            StoredLedger{armed.planner.watermark(), play_time, unmarked, receipt});
    }
    const std::string key = character_key(armed.identity_text, armed.save_slot);
    auto keep = [&](std::map<std::string, std::vector<std::uint32_t>>& map, const std::set<std::uint32_t>& owed) {
        // A settled debt loses its key, so no empty lists pile up in the file. The set hands its
        // ids over sorted and without repeats.
        if (owed.empty()) {
            map.erase(key);
        } else {
            map.insert_or_assign(key, std::vector<std::uint32_t>(owed.begin(), owed.end()));
        }
    };
    keep(store.file.unique_goods_debt, armed.owed_goods);
    keep(store.file.unique_protector_debt, armed.owed_armour);
    // A pass that moved nothing but the play time is not written. The newer time stays in
    // store.file and goes out with the next real change or through flush_store.
    if (!store.on_disk || !same_but_play_times(*store.on_disk, store.file)) write_store(store);
}

void persist_after_pass(ArmedReconciler& armed) { persist_after_pass(armed, read_play_time()); }

}  // namespace kestrune_tessary::reconcile_io
