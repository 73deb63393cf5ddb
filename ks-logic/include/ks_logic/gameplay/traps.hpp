#pragma once
// Trap items: the kinds this client can fire, the grammar of their item names, the classifier
// that explains a refused name, the queue of traps waiting for the player, and their texts.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace ks_logic::traps {

inline constexpr std::size_t LABEL_CAP = 24;
inline constexpr std::uint32_t MAX_SPAWN_COUNT = 8;

// One or more creatures standing where the player stands.
struct SpawnTrap {
    std::array<char, LABEL_CAP> label{};  // the first label_len bytes are meaningful, the rest 0
    std::int32_t chr = 0;
    std::int32_t npc = 0;
    std::int32_t think = 0;  // always chr x 10000, saturating
    std::uint32_t count = 0;
    std::uint32_t label_len = 0;

    std::string_view label_text() const { return {label.data(), std::min<std::size_t>(label_len, LABEL_CAP)}; }
    bool operator==(const SpawnTrap&) const = default;
};

// The fixed spawn of the Mossbear kind.
SpawnTrap mossbear_spawn();

struct TrapKind {
    enum class Tag : std::uint32_t { RuneThief = 0, NoFlask = 1, Blackout = 2, Mossbear = 3, Spawn = 4 };
    Tag tag = Tag::RuneThief;
    SpawnTrap spawn{};  // only for Spawn

    // The four fixed names (exact bytes), else the spawn grammar.
    static std::optional<TrapKind> from_item_name(std::string_view name);
    // The trap id of log lines ("rune_thief", ..., "spawn_c{chr}_x{count}").
    std::string id() const;
    bool operator==(const TrapKind&) const = default;
};

std::optional<SpawnTrap> parse_spawn_item_name(std::string_view name);
// chr 100..=9999, count 1..=MAX_SPAWN_COUNT, and the npc's decimal text begins with chr's.
bool validate_spawn(const SpawnTrap& trap);

struct TrapRefusal {
    enum class Verdict { NotATrap, ThreeFieldPayload, BrokenRule, Accepted };
    Verdict verdict = Verdict::NotATrap;
    std::string_view rule;  // BrokenRule only; one of the classifier's fixed texts
    bool operator==(const TrapRefusal&) const = default;
};

TrapRefusal classify_refusal(std::string_view name);
std::string explain_refusal(const TrapRefusal& refusal);

std::string toast_text(const TrapKind& kind);
std::string spawn_toast_text(const SpawnTrap& trap);
// "trap spawn: c{} requested {}, issued {} (one per tick), {detail}"
std::string spawn_report_text(std::int32_t chr, std::uint32_t requested, std::uint32_t issued, bool countable,
                              std::uint32_t standing);

// The traps waiting to fire, oldest first. Times are milliseconds of one monotonic clock.
struct TrapQueue {
    std::optional<std::uint64_t> waiting_since;
    std::deque<TrapKind> entries;

    void push(TrapKind entry, std::uint64_t now_ms);
    std::optional<TrapKind> pop_receivable(std::uint64_t now_ms, bool can_receive);
};

}  // namespace ks_logic::traps
