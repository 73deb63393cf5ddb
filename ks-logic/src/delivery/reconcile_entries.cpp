/*
 * Sorts ledger entries into classes and renders them as text, choosing by the type each variant
 * holds. action_class helps the planner decide which entries a pass keeps, and an entry with a
 * ledger_index is handled in its ledger phase. fmt_display is the short form that entry_texts
 * collects and summarize_entries joins, while debug_text writes the fields out in full.
 */
#include "ks_logic/delivery/reconcile_entries.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <type_traits>
#include <variant>

namespace ks_logic::reconcile {
namespace {

// Merges the call operators of several lambdas into one object, so that overload resolution picks
// the branch for the type a variant holds.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets Overloaded{...} take its template arguments from the lambdas in the braces.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

using Entry = LedgerEntry;

}  // namespace

// The generic branch takes bundles, ledgered grants and skips; a lambda naming the exact type wins
// over it. A newly added entry type would land in Ledger without a compile error.
ActionClass LedgerEntry::action_class() const {
    return std::visit(Overloaded{
                          [](const SetFlag&) { return ActionClass::Flags; },
                          [](const GrantUnique&) { return ActionClass::Goods; },
                          [](const GrantUniqueProtector&) { return ActionClass::Goods; },
                          [](const auto&) { return ActionClass::Ledger; },
                      },
                      value);
}

// Flags and unique goods have no index, because the planner settles them by what it observes and
// not by the watermark. The return types are spelled out because std::visit needs the same one
// from each branch.
std::optional<ReceiveIndex> LedgerEntry::ledger_index() const {
    return std::visit(Overloaded{
                          [](const GrantBundle& e) -> std::optional<ReceiveIndex> { return e.index; },
                          [](const GrantLedgered& e) -> std::optional<ReceiveIndex> {
                              return e.index;
                          },
                          [](const SkipLedgered& e) -> std::optional<ReceiveIndex> { return e.index; },
                          [](const auto&) -> std::optional<ReceiveIndex> { return std::nullopt; },
                      },
                      value);
}

// There is no generic branch here, so a new entry type does not compile until it is given a text.
// Goods and armour ids are in hex, flags and indices in decimal.
std::string LedgerEntry::fmt_display() const {
    return std::visit(
        Overloaded{
            [](const SetFlag& e) { return fmt::format("SetFlag {}", e.flag); },
            [](const GrantUnique& e) { return fmt::format("GrantUnique {:#x}", e.goods); },
            [](const GrantUniqueProtector& e) {
                return fmt::format("GrantProtector {:#x}", e.armour);
            },
            [](const GrantBundle& e) {
                return fmt::format("Bundle#{} {} members", e.index, e.members.size());
            },
            [](const GrantLedgered& e) {
                return fmt::format("Ledger#{} {:#x} x{}", e.index, e.full_id, e.qty);
            },
            [](const SkipLedgered& e) { return fmt::format("Skip#{}", e.index); },
        },
        value);
}

// Prints ids in decimal, so a good shown as 0xff by fmt_display is 255 here, and lists riders and
// bundle members where fmt_display leaves them out or only counts them.
std::string debug_text(const LedgerEntry& entry) {
    return std::visit(
        Overloaded{
            [](const Entry::SetFlag& e) { return fmt::format("SetFlag({})", e.flag); },
            [](const Entry::GrantUnique& e) {
                return fmt::format("GrantUnique({}, [{}])", e.goods, fmt::join(e.flags, ", "));
            },
            [](const Entry::GrantUniqueProtector& e) {
                return fmt::format("GrantUniqueProtector({})", e.armour);
            },
            [](const Entry::GrantBundle& e) {
                return fmt::format("GrantBundle {{ index: {}, members: [{}] }}", e.index,
                                   fmt::join(e.members, ", "));
            },
            [](const Entry::GrantLedgered& e) {
                return fmt::format("GrantLedgered {{ index: {}, full_id: {}, qty: {} }}", e.index,
                                   e.full_id, e.qty);
            },
            [](const Entry::SkipLedgered& e) {
                return fmt::format("SkipLedgered {{ index: {} }}", e.index);
            },
        },
        entry.value);
}

std::vector<std::string> entry_texts(std::span<const LedgerEntry> entries) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const LedgerEntry& entry : entries) {
        texts.push_back(entry.fmt_display());
    }
    return texts;
}

std::string summarize_entries(std::span<const LedgerEntry> entries, std::size_t limit) {
    if (entries.empty()) {
        return "-";
    }
    // first() must not be asked for more than the span holds, hence the smaller of the two. Five
    // entries with a limit of 2 give two texts and "+3 more".
    const std::size_t shown = std::min(limit, entries.size());
    const std::string joined = fmt::format(
        "{}", fmt::join(entry_texts(entries.first(shown)), ", "));
    if (shown == entries.size()) {
        return joined;
    }
    return fmt::format("{} +{} more", joined, entries.size() - shown);
}

}  // namespace ks_logic::reconcile
