#pragma once
// Interned text: one copy of each distinct text for the rest of the process, shared by every
// holder. A handle is a pointer to the pool's entry, so equality and hashing never touch the
// characters; the hash is computed once, when the text first enters the pool.
//
// Only texts that come from the room itself (game, player and slot names, room tags) belong
// here: the pool never shrinks, so texts that any peer can vary at will stay owned strings.

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tessary_rs {

class InternedText {
public:
    // The interned empty text.
    InternedText();
    // Interns `text`: returns the pool's copy, adding it first when it is new. Thread-safe.
    static InternedText intern(std::string_view text);

    std::string_view view() const { return entry_->text; }
    const std::string& str() const { return entry_->text; }
    std::size_t hash() const { return entry_->hash; }
    bool empty() const { return entry_->text.empty(); }

    // Equal texts share one entry, so identity is equality.
    friend bool operator==(InternedText a, InternedText b) { return a.entry_ == b.entry_; }
    friend bool operator==(InternedText a, std::string_view b) { return a.view() == b; }
    // Ordered by text (byte order) so that ordered containers iterate in a stable order.
    friend std::strong_ordering operator<=>(InternedText a, InternedText b) {
        if (a.entry_ == b.entry_) return std::strong_ordering::equal;
        return a.view().compare(b.view()) < 0 ? std::strong_ordering::less
                                              : std::strong_ordering::greater;
    }

    struct Entry {
        std::string text;
        std::size_t hash;
    };

private:
    explicit InternedText(const Entry* e) : entry_(e) {}
    const Entry* entry_;
};

// Shorthand for InternedText::intern.
inline InternedText intern(std::string_view text) { return InternedText::intern(text); }

// Number of distinct texts in the pool (diagnostics and tests).
std::size_t interned_count();

}  // namespace tessary_rs

template <>
struct std::hash<tessary_rs::InternedText> {
    std::size_t operator()(tessary_rs::InternedText t) const noexcept { return t.hash(); }
};

template <>
struct fmt::formatter<tessary_rs::InternedText> : fmt::formatter<std::string_view> {
    auto format(tessary_rs::InternedText t, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(t.view(), ctx);
    }
};
