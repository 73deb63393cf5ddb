#pragma once
// Builds buffered values from the JSON text layer's events: members in document order,
// repeated keys kept, integer kinds as the text gave them.

#include "tessary_rs/protocol/buffered.hpp"

#include "ks_base/json_text.hpp"

#include <optional>
#include <string>
#include <vector>

// g++ 12 at -O2 reports the inactive alternatives of a moved BufferedValue as maybe
// uninitialized (a known false positive of std::variant); the files that build values here
// would otherwise not compile with warnings as errors.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tessary_rs::protocol::detail {

using ks_base::json_text::Span;

class BufferedBuilder {
public:
    // Whether a value is being built (a container is open).
    bool building() const { return !open_.empty(); }

    void begin_list() { open_.push_back(Open{BufferedValue(BufferedList{}), std::move(key_)}); }
    void begin_object() { open_.push_back(Open{BufferedValue(BufferedObject{}), std::move(key_)}); }
    // Closes the innermost container; true when it was the outermost, which is then in `whole`.
    bool end(BufferedValue& whole) {
        Open done = std::move(open_.back());
        open_.pop_back();
        key_ = std::move(done.key);
        return add(std::move(done.value), whole);
    }
    void key(std::string_view k) { key_.assign(k.data(), k.size()); }
    // Adds a value to the open container; true when none is open, the value then in `whole`.
    bool add(BufferedValue&& v, BufferedValue& whole) {
        if (open_.empty()) {
            whole = std::move(v);
            return true;
        }
        BufferedValue& top = open_.back().value;
        if (auto* list = top.get_if<BufferedList>()) list->push_back(std::move(v));
        else top.get_if<BufferedObject>()->emplace_back(std::move(key_), std::move(v));
        return false;
    }

private:
    struct Open {
        BufferedValue value;
        std::string key;  // its key in the enclosing object
    };
    std::vector<Open> open_;
    std::string key_;
};

// A whole text into one buffered value.
class BufferedHandler final : public ks_base::json_text::Handler {
public:
    BufferedValue result;

    bool object_begin(Span) override { b_.begin_object(); return true; }
    bool object_end(Span) override { return take(b_.end(result)); }
    bool array_begin(Span) override { b_.begin_list(); return true; }
    bool array_end(Span) override { return take(b_.end(result)); }
    bool key(std::string_view text, Span) override { b_.key(text); return true; }
    bool string(std::string_view text, Span) override { return take(b_.add(BufferedValue(std::string(text)), result)); }
    bool unsigned_integer(std::uint64_t v, Span) override { return take(b_.add(BufferedValue(v), result)); }
    bool signed_integer(std::int64_t v, Span) override { return take(b_.add(BufferedValue(v), result)); }
    bool floating(double v, Span) override { return take(b_.add(BufferedValue(v), result)); }
    bool boolean(bool v, Span) override { return take(b_.add(BufferedValue(v), result)); }
    bool null(Span) override { return take(b_.add(BufferedValue(BufferedValue::Null{}), result)); }

private:
    static bool take(bool) { return true; }
    BufferedBuilder b_;
};

// A failure of the text layer as a ReadError with its position.
inline ReadError read_error(std::string_view text, const ks_base::json_text::Failure& f) {
    ReadError e(f.message);
    auto p = ks_base::json_text::position_of(text, f.offset);
    e.line = p.line;
    e.column = p.column;
    return e;
}

}  // namespace tessary_rs::protocol::detail
