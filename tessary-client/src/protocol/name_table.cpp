#include "tessary_rs/protocol/name_table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tessary_rs::protocol {
namespace {

// Eight bytes a step with a multiply-xorshift, and a final mix: package names tend to differ
// only in a number at their end, and the index probes by the low bits.
std::uint32_t hash_name(std::string_view name) {
    constexpr std::uint64_t k = 0x9e3779b97f4a7c15ull;
    std::uint64_t h = name.size() * k;
    const char* p = name.data();
    std::size_t left = name.size();
    for (; left >= 8; p += 8, left -= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p, 8);
        h = (h ^ chunk) * k;
        h ^= h >> 29;
    }
    if (left > 0) {
        std::uint64_t chunk = 0;
        std::memcpy(&chunk, p, left);
        h = (h ^ chunk) * k;
        h ^= h >> 29;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
}

std::uint64_t slot_value(std::uint32_t hash, std::size_t position) {
    return (std::uint64_t{hash} << 32) | (position + 1);
}
std::size_t position(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }

// At most half full, so that probe runs stay short.
std::size_t index_size(std::size_t entries) { return std::bit_ceil(std::max<std::size_t>(16, entries * 2)); }

// Stable sort of (hash << 32 | position) keys by the hash's low `home_bits` (the home slot),
// 11 bits a pass.
void sort_by_home(std::vector<std::uint64_t>& keys, unsigned home_bits) {
    std::vector<std::uint64_t> other(keys.size());
    for (unsigned shift = 32; shift < 32 + home_bits; shift += 11) {
        // The last pass takes only what is left of the home bits: the order within a home
        // stays the order of positions.
        const std::uint64_t digit = (std::uint64_t{1} << std::min(11u, 32 + home_bits - shift)) - 1;
        std::array<std::size_t, 2049> count{};
        for (std::uint64_t k : keys) ++count[((k >> shift) & digit) + 1];
        for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
        for (std::uint64_t k : keys) other[count[(k >> shift) & digit]++] = k;
        keys.swap(other);
    }
}

void check_limits(std::size_t entries, std::size_t text, std::string_view name) {
    constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max() - 1;
    if (entries >= most || name.size() > most - text) throw std::length_error("name table too large");
}

}  // namespace

NameTable::NameTable(std::initializer_list<value_type> entries) { *this = entries; }

NameTable& NameTable::operator=(std::initializer_list<value_type> entries) {
    text_.clear();
    entries_.clear();
    index_.clear();
    pending_hashes_.clear();
    settled_ = 0;
    for (const auto& [name, id] : entries) append(name, id);
    settle();
    return *this;
}

void NameTable::reserve(std::size_t names) { entries_.reserve(names); }

void NameTable::require_settled() const {
    if (settled_ != entries_.size()) throw std::logic_error("name table read before it was settled");
}

std::size_t NameTable::slot_for(std::string_view name, std::uint32_t hash) const {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const std::uint64_t slot = index_[s];
        if (slot == 0) return s;
        if (static_cast<std::uint32_t>(slot >> 32) == hash && name_of(entries_[position(slot)]) == name) return s;
    }
}

void NameTable::grow_index(std::size_t entries) {
    std::vector<std::uint64_t> old(index_size(entries), 0);
    old.swap(index_);
    const std::size_t mask = index_.size() - 1;
    for (std::uint64_t slot : old) {
        if (slot == 0) continue;
        std::size_t s = (slot >> 32) & mask;
        while (index_[s] != 0) s = (s + 1) & mask;
        index_[s] = slot;
    }
}

void NameTable::append(std::string_view name, std::int64_t id) {
    check_limits(entries_.size(), text_.size(), name);
    entries_.push_back(Entry{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()), id});
    text_.append(name);
    pending_hashes_.push_back(hash_name(name));
}

// Indexing a whole table at once: the keys are sorted by their home slot, so that repeated names
// meet their first occurrence side by side and the index fills from front to back, rather than
// each name costing a random visit to an index larger than the cache.
void NameTable::reindex_all() {
    const std::size_t n = entries_.size();
    const std::size_t size = index_size(n);
    const std::size_t mask = size - 1;
    std::vector<std::uint64_t> keys;  // hash << 32 | position
    keys.reserve(n);
    for (std::uint64_t slot : index_)
        if (slot != 0) keys.push_back((slot & ~std::uint64_t{0xffffffff}) | position(slot));
    for (std::size_t i = 0; i < pending_hashes_.size(); ++i)
        keys.push_back((std::uint64_t{pending_hashes_[i]} << 32) | (settled_ + i));
    pending_hashes_ = {};
    if (settled_ > 0) std::sort(keys.begin(), keys.end(), [](std::uint64_t a, std::uint64_t b) {
        return static_cast<std::uint32_t>(a) < static_cast<std::uint32_t>(b);
    });
    sort_by_home(keys, static_cast<unsigned>(std::countr_zero(size)));

    // Equal names share a hash and so a home; among them the first keeps its place, the last
    // its id.
    std::vector<bool> dead;
    for (std::size_t g = 0; g < n;) {
        std::size_t end = g + 1;
        while (end < n && ((keys[end] >> 32) & mask) == ((keys[g] >> 32) & mask)) ++end;
        for (std::size_t j = g + 1; j < end; ++j) {
            for (std::size_t i = g; i < j; ++i) {
                if ((keys[i] >> 32) != (keys[j] >> 32)) continue;
                const std::size_t earlier_at = static_cast<std::uint32_t>(keys[i]);
                if (!dead.empty() && dead[earlier_at]) continue;
                Entry& earlier = entries_[earlier_at];
                Entry& later = entries_[static_cast<std::uint32_t>(keys[j])];
                if (name_of(earlier) != name_of(later)) continue;
                earlier.id = later.id;
                if (dead.empty()) dead.assign(n, false);
                dead[static_cast<std::uint32_t>(keys[j])] = true;
                break;
            }
        }
        g = end;
    }
    if (!dead.empty()) {
        std::vector<std::uint32_t> moved_to(n);
        std::size_t kept = 0;
        for (std::size_t p = 0; p < n; ++p) {
            if (dead[p]) continue;
            moved_to[p] = static_cast<std::uint32_t>(kept);
            entries_[kept++] = entries_[p];
        }
        entries_.resize(kept);
        std::size_t k = 0;
        for (std::uint64_t key : keys) {
            const std::size_t p = static_cast<std::uint32_t>(key);
            if (!dead[p]) keys[k++] = (key & ~std::uint64_t{0xffffffff}) | moved_to[p];
        }
        keys.resize(k);
    }

    index_.assign(size, 0);
    std::size_t next = 0;
    std::vector<std::uint64_t> wrapped;
    for (std::uint64_t key : keys) {
        const std::size_t s = std::max<std::size_t>((key >> 32) & mask, next);
        if (s >= size) {
            wrapped.push_back(key);
            continue;
        }
        index_[s] = slot_value(static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key));
        next = s + 1;
    }
    // A run that reached the end goes on from the front, where it probes on to.
    for (std::uint64_t key : wrapped) {
        std::size_t s = 0;
        while (index_[s] != 0) s = (s + 1) & mask;
        index_[s] = slot_value(static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key));
    }
    settled_ = entries_.size();
}

void NameTable::settle() {
    if (settled_ == entries_.size()) return;
    // A few names after a settled table go in one by one; a table read whole is indexed whole.
    if (settled_ > 0 && (entries_.size() - settled_) * 8 < settled_) {
        std::vector<std::pair<std::string, std::int64_t>> pending;
        for (std::size_t p = settled_; p < entries_.size(); ++p)
            pending.emplace_back(std::string(name_of(entries_[p])), entries_[p].id);
        text_.resize(entries_[settled_].offset);
        entries_.resize(settled_);
        pending_hashes_.clear();
        for (const auto& [name, id] : pending) insert_or_assign(name, id);
        return;
    }
    reindex_all();
}

void NameTable::insert_or_assign(std::string_view name, std::int64_t id) {
    if (!emplace(name, id)) entries_[position(index_[slot_for(name, hash_name(name))])].id = id;
}

bool NameTable::emplace(std::string_view name, std::int64_t id) {
    settle();
    if ((entries_.size() + 1) * 2 > index_.size()) grow_index(std::max<std::size_t>(entries_.size() * 2, 8));
    const std::uint32_t hash = hash_name(name);
    const std::size_t s = slot_for(name, hash);
    if (index_[s] != 0) return false;
    check_limits(entries_.size(), text_.size(), name);
    entries_.push_back(Entry{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()), id});
    text_.append(name);
    index_[s] = slot_value(hash, entries_.size() - 1);
    settled_ = entries_.size();
    return true;
}

std::optional<std::int64_t> NameTable::find(std::string_view name) const {
    require_settled();
    if (index_.empty()) return std::nullopt;
    const std::uint64_t slot = index_[slot_for(name, hash_name(name))];
    if (slot == 0) return std::nullopt;
    return entries_[position(slot)].id;
}

std::int64_t NameTable::at(std::string_view name) const {
    if (auto id = find(name)) return *id;
    throw std::out_of_range("name not in table");
}

bool operator==(const NameTable& a, const NameTable& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, id] : a) {
        auto other = b.find(name);
        if (!other || *other != id) return false;
    }
    return true;
}

}  // namespace tessary_rs::protocol
