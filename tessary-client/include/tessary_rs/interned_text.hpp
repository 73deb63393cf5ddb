#pragma once
// Interned text: one copy of each distinct text for the rest of the process, shared by every
// holder. A handle is a pointer to the pool's entry, so equality and hashing never touch the
// characters; the hash is computed once, when the text first enters the pool.
//
// Only texts that come from the room itself (game, player and slot names, room tags) belong in
// the pool: it never shrinks. A text that a peer can vary without end (the placeholder name of an
// id no package names) is made `unpooled`: the same handle, but the text belongs to its holders
// and goes with the last of them.

#include <fmt/format.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessary_rs {

class InternedText {
public:
    // The interned empty text.
    InternedText() noexcept;
    // Interns `text`: returns the pool's copy, adding it first when it is new. Thread-safe.
    static InternedText intern(std::string_view text);
    // A copy of `text` outside the pool, shared by the copies of this handle and freed with the
    // last of them. It equals (and hashes and orders as) the pooled text of the same characters.
    static InternedText unpooled(std::string_view text);

    // A handle moved from keeps its text (a move is a copy), as it always has.
    InternedText(const InternedText& other) noexcept : bits_(other.bits_) { retain(); }
    InternedText& operator=(const InternedText& other) noexcept {
        other.retain();
        release();
        bits_ = other.bits_;
        return *this;
    }
    ~InternedText() { release(); }

    std::string_view view() const { return entry()->text; }
    const std::string& str() const { return entry()->text; }
    std::size_t hash() const { return entry()->hash; }
    bool empty() const { return entry()->text.empty(); }
    // Whether the text lives in the pool.
    bool pooled() const { return (bits_ & kUnpooled) == 0; }

    // Equal pooled texts share one entry, so identity is equality; an unpooled text compares
    // its characters.
    friend bool operator==(const InternedText& a, const InternedText& b) {
        if (a.bits_ == b.bits_) return true;
        if (a.pooled() && b.pooled()) return false;
        return a.hash() == b.hash() && a.view() == b.view();
    }
    friend bool operator==(const InternedText& a, std::string_view b) { return a.view() == b; }
    // Ordered by text (byte order) so that ordered containers iterate in a stable order.
    friend std::strong_ordering operator<=>(const InternedText& a, const InternedText& b) {
        if (a.bits_ == b.bits_) return std::strong_ordering::equal;
        const int c = a.view().compare(b.view());
        return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }

    struct Entry {
        std::string text;
        std::size_t hash;
    };

private:
    // An unpooled text: its entry and the count of handles to it.
    struct Owned : Entry {
        std::atomic<std::size_t> holders{1};
    };
    static constexpr std::uintptr_t kUnpooled = 1;

    explicit InternedText(std::uintptr_t bits) noexcept : bits_(bits) {}
    static std::uintptr_t empty_bits() noexcept;
    const Entry* entry() const { return reinterpret_cast<const Entry*>(bits_ & ~kUnpooled); }
    Owned* owned() const { return static_cast<Owned*>(const_cast<Entry*>(entry())); }
    void retain() const noexcept {
        if (!pooled()) owned()->holders.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        if (!pooled() && owned()->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete owned();
    }

    std::uintptr_t bits_;
};

// Shorthand for InternedText::intern.
inline InternedText intern(std::string_view text) { return InternedText::intern(text); }

// Number of distinct texts in the pool (diagnostics and tests); unpooled texts are not counted.
std::size_t interned_count();

}  // namespace tessary_rs

template <>
struct std::hash<tessary_rs::InternedText> {
    std::size_t operator()(const tessary_rs::InternedText& t) const noexcept { return t.hash(); }
};

template <>
struct fmt::formatter<tessary_rs::InternedText> : fmt::formatter<std::string_view> {
    auto format(const tessary_rs::InternedText& t, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(t.view(), ctx);
    }
};
