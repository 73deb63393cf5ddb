#include "tessary_rs/protocol/name_table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tessary_rs::protocol {
namespace {

__extension__ using u128 = unsigned __int128;

// The two halves of a 64 x 64-bit product folded together: one multiply mixes 128 bits of input.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
    const u128 r = static_cast<u128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t read8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
std::uint64_t read4(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Sixteen bytes a multiply, in two lanes of 32 bytes a step; the last bytes are read as words
// that may overlap the ones before, so that no byte-wise tail loop or variable-length copy runs.
// Package names tend to differ only in a number at their end, and the index probes by the low
// bits: every input bit reaches them through the high half of a product.
std::uint32_t hash_name(std::string_view name) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642full;
    constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbull;
    constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ull;
    constexpr std::uint64_t k3 = 0x589965cc75374cc3ull;
    const char* p = name.data();
    const std::size_t n = name.size();
    const std::uint64_t seed = k0 ^ (n * k3);
    std::uint64_t h;
    if (n <= 16) {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        if (n >= 4) {
            const std::size_t mid = (n >> 3) << 2;
            a = (read4(p) << 32) | read4(p + mid);
            b = (read4(p + n - 4) << 32) | read4(p + n - 4 - mid);
        } else if (n > 0) {
            a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
                (std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) | static_cast<unsigned char>(p[n - 1]);
        }
        h = fold(a ^ k1, b ^ seed);
    } else {
        std::uint64_t x = seed;
        std::uint64_t y = seed ^ k2;
        std::size_t left = n;
        for (; left > 32; p += 32, left -= 32) {
            x = fold(read8(p) ^ k1, read8(p + 8) ^ x);
            y = fold(read8(p + 16) ^ k2, read8(p + 24) ^ y);
        }
        // The last 32 bytes, or all of a shorter name: the first lane takes their first 16, the
        // second lane the 16 at the end (the two overlap in a name of fewer than 32 bytes, and
        // the last 32 overlap the steps' bytes unless the steps stopped exactly there).
        const char* tail = n > 32 ? p + left - 32 : p;
        x = fold(read8(tail) ^ k1, read8(tail + 8) ^ x);
        y = fold(read8(p + left - 16) ^ k2, read8(p + left - 8) ^ y);
        h = fold(x ^ k3, y);
    }
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint64_t slot_value(std::uint32_t hash, std::size_t position) {
    return (std::uint64_t{hash} << 32) | (position + 1);
}
std::size_t position(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }

// At most half full, so that probe runs stay short.
std::size_t index_size(std::size_t entries) { return std::bit_ceil(std::max<std::size_t>(16, entries * 2)); }

// Groups the names by the upper `bits` of their home slot (the hash's low `home_bits`) into
// `out` as (hash << 32 | position) keys, each group in the order of positions: one read to
// count, one to place. `count` receives where each group starts, and the end after the last.
void group_by_home(const std::vector<std::uint32_t>& hashes, std::uint64_t* out, unsigned home_bits, unsigned bits,
                   std::vector<std::size_t>& count) {
    const unsigned shift = home_bits - bits;
    const std::uint32_t digit = (std::uint32_t{1} << bits) - 1;
    count.assign((std::size_t{1} << bits) + 1, 0);
    for (std::uint32_t h : hashes) ++count[((h >> shift) & digit) + 1];
    for (std::size_t g = 1; g < count.size(); ++g) count[g] += count[g - 1];
    std::vector<std::size_t> next(count.begin(), count.end() - 1);
    for (std::size_t p = 0; p < hashes.size(); ++p) {
        const std::uint32_t h = hashes[p];
        out[next[(h >> shift) & digit]++] = (std::uint64_t{h} << 32) | p;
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

void NameTable::reserve(std::size_t names, std::size_t name_bytes) {
    entries_.reserve(names);
    pending_hashes_.reserve(names);
    text_.reserve(name_bytes);
}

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
    decltype(index_) old(index_size(entries), 0);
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

// Indexing a whole table at once: the names are grouped by the upper bits of their home slot,
// and each group's stretch of the index (8 KiB) is built in a small buffer that stays in the
// cache and then written out, so that the index is written once from front to back, rather than
// each name costing a random visit to an index larger than the cache. Within a group the names
// keep the order of their positions: a repeated name meets its first occurrence there.
void NameTable::reindex_all() {
    const std::size_t n = entries_.size();
    const std::size_t size = index_size(n);
    const std::size_t mask = size - 1;
    std::vector<std::uint32_t> hashes = std::move(pending_hashes_);  // by position
    pending_hashes_ = {};
    if (settled_ > 0) {
        std::vector<std::uint32_t> all(n);
        for (std::uint64_t slot : index_)
            if (slot != 0) all[position(slot)] = static_cast<std::uint32_t>(slot >> 32);
        std::copy(hashes.begin(), hashes.end(), all.begin() + static_cast<std::ptrdiff_t>(settled_));
        hashes.swap(all);
    }

    constexpr unsigned kStretchBits = 10;
    const auto home_bits = static_cast<unsigned>(std::countr_zero(size));
    const unsigned group_bits = home_bits > kStretchBits ? home_bits - kStretchBits : 0;
    const std::size_t stretch = size >> group_bits;
    std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[n]);
    std::vector<std::size_t> starts;
    group_by_home(hashes, keys.get(), home_bits, group_bits, starts);
    hashes = {};

    index_.clear();
    index_.resize(size);
    std::uint64_t* index = index_.data();
    // The stretch being built, and past its end the slots that runs reaching beyond it took:
    // those are the start of the next stretch.
    std::vector<std::uint64_t> local(stretch * 2, 0);
    std::size_t carried = 0;
    std::vector<bool> dead;
    for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
        const std::size_t base = g * stretch;
        std::size_t used = carried;  // slots from the stretch's start that may be taken
        for (std::size_t i = starts[g]; i < starts[g + 1]; ++i) {
            const std::uint64_t key = keys[i];
            const auto hash = static_cast<std::uint32_t>(key >> 32);
            const auto at = static_cast<std::uint32_t>(key);
            for (std::size_t s = (hash & mask) - base;; ++s) {
                if (s == local.size()) local.resize(local.size() * 2, 0);
                const std::uint64_t slot = local[s];
                if (slot == 0) {
                    local[s] = slot_value(hash, at);
                    used = std::max(used, s + 1);
                    break;
                }
                if (static_cast<std::uint32_t>(slot >> 32) != hash) continue;
                // A repeated name: the first keeps its place, the last its id.
                Entry& earlier = entries_[position(slot)];
                if (name_of(earlier) != name_of(entries_[at])) continue;
                earlier.id = entries_[at].id;
                if (dead.empty()) dead.assign(n, false);
                dead[at] = true;
                break;
            }
        }
        std::memcpy(index + base, local.data(), stretch * sizeof(std::uint64_t));
        carried = used > stretch ? used - stretch : 0;
        std::memmove(local.data(), local.data() + stretch, carried * sizeof(std::uint64_t));
        std::fill(local.begin() + static_cast<std::ptrdiff_t>(carried), local.begin() + static_cast<std::ptrdiff_t>(used > carried ? used : carried), 0);
    }
    keys.reset();
    // A run that reached the end goes on from the front, where it probes on to.
    for (std::size_t i = 0; i < carried; ++i) {
        std::size_t s = 0;
        while (index[s] != 0) s = (s + 1) & mask;
        index[s] = local[i];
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
        for (std::size_t s = 0; s < size; ++s) {
            if (index[s] != 0) index[s] = slot_value(static_cast<std::uint32_t>(index[s] >> 32), moved_to[position(index[s])]);
        }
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
