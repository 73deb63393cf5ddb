#pragma once
// One unit of reconcile work (a flag to set, a good to hand over, a counted grant), with the short
// text the reconcile log prints and the debug form the diagnostics print.

#include "ks_logic/delivery/reconcile_config.hpp"

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ks_logic::reconcile {

// Flags must read set; goods must be held; ledger entries are given once, in receive order.
enum class ActionClass { Flags, Goods, Ledger };

struct LedgerEntry {
    struct SetFlag {
        std::uint32_t flag = 0;
        bool operator==(const SetFlag&) const = default;
    };
    struct GrantUnique {
        std::uint32_t goods = 0;
        std::vector<std::uint32_t> flags;  // riders
        bool operator==(const GrantUnique&) const = default;
    };
    struct GrantUniqueProtector {
        std::uint32_t armour = 0;
        bool operator==(const GrantUniqueProtector&) const = default;
    };
    struct GrantBundle {
        ReceiveIndex index = 0;
        std::vector<std::uint32_t> members;
        bool operator==(const GrantBundle&) const = default;
    };
    struct GrantLedgered {
        ReceiveIndex index = 0;
        std::uint32_t full_id = 0;
        std::uint32_t qty = 0;
        bool operator==(const GrantLedgered&) const = default;
    };
    struct SkipLedgered {
        ReceiveIndex index = 0;
        bool operator==(const SkipLedgered&) const = default;
    };

    using Variant = std::variant<SetFlag, GrantUnique, GrantUniqueProtector, GrantBundle,
                                 GrantLedgered, SkipLedgered>;
    Variant value;

    template <typename T>
        requires(!std::same_as<std::remove_cvref_t<T>, LedgerEntry> &&
                 std::constructible_from<Variant, T &&>)
    LedgerEntry(T&& entry) : value(std::forward<T>(entry)) {}  // NOLINT: implicit by design

    ActionClass action_class() const;
    // The receive index of a ledger-class entry; none for flags and goods.
    std::optional<ReceiveIndex> ledger_index() const;

    // Short text: "SetFlag 62010", "GrantUnique 0x40000064", "Ledger#5 0x40000064 x1", ...
    std::string fmt_display() const;

    bool operator==(const LedgerEntry&) const = default;
};

// Debug form with field names and decimal numbers: "SetFlag(62010)",
// "GrantLedgered { index: 5, full_id: 1073741924, qty: 1 }".
std::string debug_text(const LedgerEntry& entry);

std::vector<std::string> entry_texts(std::span<const LedgerEntry> entries);

// "-" for none; else the first `limit` short texts joined with ", ", and "{} +{} more" when
// some were left out.
std::string summarize_entries(std::span<const LedgerEntry> entries, std::size_t limit);

}  // namespace ks_logic::reconcile

template <>
struct fmt::formatter<ks_logic::reconcile::LedgerEntry> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ks_logic::reconcile::LedgerEntry& entry, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(entry.fmt_display(), ctx);
    }
};
