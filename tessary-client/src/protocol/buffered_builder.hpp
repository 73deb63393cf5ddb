#pragma once
// Builds buffered values from the JSON text layer's events: members in document order,
// repeated keys kept, integer kinds as the text gave them.

#include "tessary_rs/protocol/buffered.hpp"

#include "shared/json_text.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessary_rs::protocol::detail {

using shared::json_text::Span;

class BufferedBuilder {
public:
    // Whether a value is being built (a container is open).
    bool building() const { return !open_.empty(); }

    void begin_list() { open_.push_back(Open{BufferedValue(BufferedList{}), std::move(key_)}); }
    void begin_object() { open_.push_back(Open{BufferedValue(BufferedObject{}), std::move(key_)}); }
    // Closes the innermost container; the finished value when it was the outermost.
    std::optional<BufferedValue> end() {
        Open done = std::move(open_.back());
        open_.pop_back();
        key_ = std::move(done.key);
        return add(std::move(done.value));
    }
    void key(std::string_view k) { key_.assign(k.data(), k.size()); }
    // Adds a value to the open container, or hands it back when none is open.
    std::optional<BufferedValue> add(BufferedValue&& v) {
        if (open_.empty()) return std::move(v);
        BufferedValue& top = open_.back().value;
        if (auto* list = top.get_if<BufferedList>()) list->push_back(std::move(v));
        else top.get_if<BufferedObject>()->emplace_back(std::move(key_), std::move(v));
        return std::nullopt;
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
class BufferedHandler final : public shared::json_text::Handler {
public:
    std::optional<BufferedValue> result;

    bool object_begin(Span) override { b_.begin_object(); return true; }
    bool object_end(Span) override { return take(b_.end()); }
    bool array_begin(Span) override { b_.begin_list(); return true; }
    bool array_end(Span) override { return take(b_.end()); }
    bool key(std::string_view text, Span) override { b_.key(text); return true; }
    bool string(std::string_view text, Span) override { return take(b_.add(BufferedValue(std::string(text)))); }
    bool unsigned_integer(std::uint64_t v, Span) override { return take(b_.add(BufferedValue(v))); }
    bool signed_integer(std::int64_t v, Span) override { return take(b_.add(BufferedValue(v))); }
    bool floating(double v, Span) override { return take(b_.add(BufferedValue(v))); }
    bool boolean(bool v, Span) override { return take(b_.add(BufferedValue(v))); }
    bool null(Span) override { return take(b_.add(BufferedValue(BufferedValue::Null{}))); }

private:
    bool take(std::optional<BufferedValue>&& v) {
        if (v) result = std::move(*v);
        return true;
    }
    BufferedBuilder b_;
};

// A failure of the text layer as a ReadError with its position.
inline ReadError read_error(std::string_view text, const shared::json_text::Failure& f) {
    ReadError e(f.message);
    auto p = shared::json_text::position_of(text, f.offset);
    e.line = p.line;
    e.column = p.column;
    return e;
}

}  // namespace tessary_rs::protocol::detail
