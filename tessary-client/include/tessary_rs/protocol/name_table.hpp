#pragma once
// A data package's name -> id table. Packages carry hundreds of thousands of short names that are
// read once, walked once to build the game index and then dropped: the names sit back to back in
// one buffer and an open-addressed index finds them, so a table costs a handful of allocations
// rather than one or two per name, and freeing it costs nothing per name.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary_rs::protocol {

class NameTable {
    struct Entry {
        std::uint32_t offset;
        std::uint32_t length;
        std::int64_t id;
    };

public:
    using value_type = std::pair<std::string_view, std::int64_t>;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = NameTable::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        const_iterator() = default;
        value_type operator*() const { return table_->at_position(pos_); }
        const_iterator& operator++() {
            ++pos_;
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++pos_;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.pos_ == b.pos_; }

    private:
        friend class NameTable;
        const_iterator(const NameTable* t, std::size_t p) : table_(t), pos_(p) {}
        const NameTable* table_ = nullptr;
        std::size_t pos_ = 0;
    };
    using iterator = const_iterator;

    NameTable() = default;
    NameTable(std::initializer_list<value_type> entries);
    NameTable& operator=(std::initializer_list<value_type> entries);

    std::size_t size() const {
        require_settled();
        return entries_.size();
    }
    bool empty() const { return size() == 0; }
    void reserve(std::size_t names);
    // For readers of a whole table, from what the text can hold: room for `names` names of
    // `name_bytes` bytes together. A reservation's untouched pages cost no memory, and a table
    // that fits grows without copies.
    void reserve(std::size_t names, std::size_t name_bytes);

    // A repeated name keeps the id given last, in the place it was first given.
    void insert_or_assign(std::string_view name, std::int64_t id);
    // For readers of a whole table: names are taken as they come and indexed together by
    // `settle`, with insert_or_assign's outcome. Until then the table answers nothing.
    void append(std::string_view name, std::int64_t id);
    void settle();
    // A repeated name keeps the id it has; false then.
    bool emplace(std::string_view name, std::int64_t id);

    std::optional<std::int64_t> find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name).has_value(); }
    // Throws std::out_of_range for a name the table lacks.
    std::int64_t at(std::string_view name) const;

    // The name and id at a position (0 to size() - 1), in the order the names were first given.
    value_type at_position(std::size_t p) const {
        const Entry& e = entries_[p];
        return {std::string_view(text_.data() + e.offset, e.length), e.id};
    }
    std::int64_t id_at(std::size_t p) const { return entries_[p].id; }

    const_iterator begin() const {
        require_settled();
        return {this, 0};
    }
    const_iterator end() const { return {this, entries_.size()}; }

    // Same names with the same ids, in any order.
    friend bool operator==(const NameTable& a, const NameTable& b);

private:
    std::string_view name_of(const Entry& e) const { return {text_.data() + e.offset, e.length}; }
    // The index slot holding `name`, or the empty slot where it would go.
    std::size_t slot_for(std::string_view name, std::uint32_t hash) const;
    void grow_index(std::size_t entries);
    void require_settled() const;
    void reindex_all();

    std::string text_;
    std::vector<Entry> entries_;
    // The name's hash above, its entry's position + 1 below (0: an empty slot); a probe reads
    // the entry and its text only when the hashes agree.
    // Sizing the index leaves its slots unset: a table indexed whole writes every slot.
    template <class T>
    struct UnsetAllocator : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = UnsetAllocator<U>;
        };
        UnsetAllocator() = default;
        template <class U>
        UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
        template <class U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <class U, class... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    std::vector<std::uint64_t, UnsetAllocator<std::uint64_t>> index_;
    std::size_t settled_ = 0;  // entries the index covers; appended ones follow
    std::vector<std::uint32_t> pending_hashes_;  // of the appended entries, in order
};

}  // namespace tessary_rs::protocol
