/*
 * Keeps one entry per distinct text in a process-wide pool and hands out handles that store the
 * entry's address as an integer. Look-up, insertion and counting hold the pool's mutex. Handles
 * made by unpooled get an entry of their own outside the pool, marked by the low address bit.
 */
#include "tessary_rs/interned_text.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace tessary_rs {
namespace {

struct Pool {
    std::mutex mutex;
    // Keys view the text of their own entry; entries are never freed, so the views stay valid.
    std::unordered_map<std::string_view, std::unique_ptr<InternedText::Entry>> entries;
};

Pool& pool() {
    // Leaked on purpose: handles may outlive static destruction on other threads.
    static Pool* p = new Pool;
    return *p;
}

const InternedText::Entry* lookup_or_add(std::string_view text) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (auto it = p.entries.find(text); it != p.entries.end()) return it->second.get();
    auto entry = std::make_unique<InternedText::Entry>(
        InternedText::Entry{std::string(text), std::hash<std::string_view>{}(text)});
    const InternedText::Entry* raw = entry.get();
    // The key must view the entry's own text, since the caller's may vanish. The entry lives on
    // the heap, so rehashing doesn't move it.
    p.entries.emplace(std::string_view(raw->text), std::move(entry));
    return raw;
}

}  // namespace

std::uintptr_t InternedText::empty_bits() noexcept {
    // Computed once, so later default-constructed handles don't take the lock.
    static const std::uintptr_t empty = reinterpret_cast<std::uintptr_t>(lookup_or_add({}));
    return empty;
}

InternedText::InternedText() noexcept : bits_(empty_bits()) {}

InternedText InternedText::intern(std::string_view text) {
    return InternedText(reinterpret_cast<std::uintptr_t>(lookup_or_add(text)));
}

InternedText InternedText::unpooled(std::string_view text) {
    auto* owned = new Owned{{std::string(text), std::hash<std::string_view>{}(text)}};
    static_assert(alignof(Owned) > 1, "the low bit of an entry's address marks it unpooled");
    return InternedText(reinterpret_cast<std::uintptr_t>(owned) | kUnpooled);
}

std::size_t interned_count() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.entries.size();
}

}  // namespace tessary_rs
