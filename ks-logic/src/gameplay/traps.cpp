/*
 * Turns item names into trap kinds, renders traps as ids and messages, and queues them until they
 * can be received. A fixed name is matched directly, while any other name goes through the spawn
 * parser, which cuts it into label, count and payload and then validates the numbers. When a name
 * is refused, the classifier repeats the parser's checks one at a time to find which rule broke,
 * so the two must change together. The queue is first in, first out, and keeps one timestamp for
 * its front entry.
 */
#include "ks_logic/gameplay/traps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

namespace ks_logic::traps {

namespace {

constexpr std::string_view kPrefix = "Trap: ";

// Decimal in the standard textual form: an optional "+" (or "-" where signed), then digits only.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
    // std::from_chars takes a minus sign but no plus, so the plus is removed by hand. The digit
    // test after it stops "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    T value{};
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // A value too large for T sets ec, and trailing characters leave ptr short of the end, so
    // "12a" is refused rather than read as 12.
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

bool ascii(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // the comparison. Empty text passes, so callers test for it separately.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Returns one field more than there are separators, empty ones included: "a/" gives "a" and "",
// and empty text gives one empty field. Callers rely on this count to recognise the payload's
// form.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = text.find(sep);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

// The parts of a name shaped like a trap name: readable half and payload.
struct Shape {
    // Both views point into the name given to shape, so they must not outlive it.
    std::string_view readable;
    std::string_view payload;
};

std::optional<Shape> shape(std::string_view name) {
    // Seven is the six-byte prefix plus the closing bracket, which keeps the length computed on
    // the next line from going below zero.
    if (name.size() < 7 || !name.starts_with(kPrefix) || !name.ends_with(')')) return std::nullopt;
    const std::string_view inner = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 1);
    // Searching from the right lets a label hold brackets of its own: "Trap: Bear (old) x2
    // (4630/46300010)" splits into "Bear (old) x2" and "4630/46300010".
    const auto open = inner.rfind(" (");
    if (open == std::string_view::npos) return std::nullopt;
    return Shape{inner.substr(0, open), inner.substr(open + 2)};
}

bool family(std::int32_t chr, std::int32_t npc) {
    // Compares decimal text, not numeric ranges: 46300010 begins with 4630 and belongs, while
    // 46200010 does not. A negative npc never matches a positive chr because of its sign.
    return std::to_string(npc).starts_with(std::to_string(chr));
}

std::int32_t think_of(std::int32_t chr) {
    // The parser calls this before chr has been range-checked, so the product is formed in 64 bits
    // and clamped. 4630 gives 46300000, while 300000 would give 3000000000 and is held at the
    // 32-bit maximum.
    const std::int64_t t = std::int64_t{chr} * 10000;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(t, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// These texts are string literals, so a TrapRefusal can carry a view of one without owning it.
// They are phrases without a full stop because explain_refusal places them inside a sentence.
constexpr std::string_view kRuleTwoNumbers = "the payload's first two fields must both be numbers";
constexpr std::string_view kRuleTwoFields =
    "the payload must be exactly two slash-separated fields, `<chr>/<npc>`";
constexpr std::string_view kRuleCountSuffix = "the readable half must end in ` x<count>` before the payload";
constexpr std::string_view kRuleLabelEmpty = "the label must not be empty";
constexpr std::string_view kRuleLabelAscii =
    "the label must be ASCII -- the in-game font draws `?` for everything else";
constexpr std::string_view kRuleChrNumber = "`<chr>` must be a number";
constexpr std::string_view kRuleNpcNumber = "`<npc>` must be a number";
constexpr std::string_view kRuleCountNumber = "`<count>` must be a number";
constexpr std::string_view kRuleLabelCap =
    "the label is longer than LABEL_CAP bytes, and it is refused rather than truncated";
constexpr std::string_view kRuleChrRange = "`<chr>` must be a plausible model number, 100..=9999";
constexpr std::string_view kRuleCountRange = "`<count>` must be between 1 and MAX_SPAWN_COUNT";
constexpr std::string_view kRuleFamily =
    "`<npc>` must be a row in the `<chr>` model's own family -- a body must not run another creature's stat block";
constexpr std::string_view kRuleDrift =
    "this build's parser refused it but no rule here can say which -- the refusal classifier has drifted from the "
    "parser";

}  // namespace

SpawnTrap mossbear_spawn() {
    SpawnTrap t;
    constexpr std::string_view label = "Mossbear";
    std::copy(label.begin(), label.end(), t.label.begin());
    t.label_len = static_cast<std::uint32_t>(label.size());
    t.chr = 4630;
    t.npc = 46300010;
    // The same value think_of gives for 4630; change it along with chr.
    t.think = 46300000;
    t.count = 1;
    return t;
}

std::optional<TrapKind> TrapKind::from_item_name(std::string_view name) {
    using T = Tag;
    // The fixed names must match exactly, case included. They have no bracketed payload, so the
    // spawn parser would refuse them.
    if (name == "Trap: Rune Thief") return TrapKind{T::RuneThief, {}};
    if (name == "Trap: No Flask") return TrapKind{T::NoFlask, {}};
    if (name == "Trap: Blackout") return TrapKind{T::Blackout, {}};
    if (name == "Trap: Mossbear") return TrapKind{T::Mossbear, {}};
    if (auto spawn = parse_spawn_item_name(name)) return TrapKind{T::Spawn, *spawn};
    return std::nullopt;
}

std::string TrapKind::id() const {
    switch (tag) {
        case Tag::RuneThief: return "rune_thief";
        case Tag::NoFlask: return "no_flask";
        case Tag::Blackout: return "blackout";
        case Tag::Mossbear: return "mossbear";
        // Label and npc are left out, so two spawns with the same chr and count share an id, such
        // as spawn_c4630_x2.
        case Tag::Spawn: return fmt::format("spawn_c{}_x{}", spawn.chr, spawn.count);
    }
    return "unknown";
}

bool validate_spawn(const SpawnTrap& t) {
    return t.chr >= 100 && t.chr <= 9999 && t.count >= 1 && t.count <= MAX_SPAWN_COUNT && family(t.chr, t.npc);
}

std::optional<SpawnTrap> parse_spawn_item_name(std::string_view name) {
    auto s = shape(name);
    if (!s) return std::nullopt;
    const auto fields = split(s->payload, '/');
    if (fields.size() != 2) return std::nullopt;
    // The last " x" separates label from count, so a label may itself contain " x".
    const auto x = s->readable.rfind(" x");
    if (x == std::string_view::npos) return std::nullopt;
    const std::string_view label = s->readable.substr(0, x);
    // The length has to be checked before the copy below, which writes label.size() bytes without
    // any check of its own. An overlong label is refused, not cut.
    if (label.empty() || !ascii(label) || label.size() > LABEL_CAP) return std::nullopt;
    auto chr = parse_number<std::int32_t>(fields[0]);
    auto npc = parse_number<std::int32_t>(fields[1]);
    auto count = parse_number<std::uint32_t>(s->readable.substr(x + 2));
    if (!chr || !npc || !count) return std::nullopt;
    SpawnTrap t;
    std::copy(label.begin(), label.end(), t.label.begin());
    t.label_len = static_cast<std::uint32_t>(label.size());
    t.chr = *chr;
    t.npc = *npc;
    t.think = think_of(*chr);
    t.count = *count;
    // Range and family checks run on the filled struct, so a caller of validate_spawn applies the
    // same limits as the parser.
    if (!validate_spawn(t)) return std::nullopt;
    return t;
}

TrapRefusal classify_refusal(std::string_view name) {
    using V = TrapRefusal::Verdict;
    // Asking the real parser first means a name it accepts can never be reported as broken.
    if (TrapKind::from_item_name(name)) return {V::Accepted, {}};
    auto s = shape(name);
    if (!s) return {V::NotATrap, {}};
    const auto fields = split(s->payload, '/');
    if (fields.size() == 3) {
        // Only the first two fields are examined; the third may hold anything, even nothing.
        if (parse_number<std::int32_t>(fields[0]) && parse_number<std::int32_t>(fields[1])) {
            return {V::ThreeFieldPayload, {}};
        }
        return {V::BrokenRule, kRuleTwoNumbers};
    }
    if (fields.size() != 2) return {V::BrokenRule, kRuleTwoFields};
    // From here the first failed check decides the answer, so a name breaking several rules
    // reports just one. The order differs slightly from the parser's, which doesn't affect whether
    // a name is refused.
    const auto broken = [](std::string_view rule) { return TrapRefusal{V::BrokenRule, rule}; };
    const auto x = s->readable.rfind(" x");
    if (x == std::string_view::npos) return broken(kRuleCountSuffix);
    const std::string_view label = s->readable.substr(0, x);
    if (label.empty()) return broken(kRuleLabelEmpty);
    if (!ascii(label)) return broken(kRuleLabelAscii);
    auto chr = parse_number<std::int32_t>(fields[0]);
    if (!chr) return broken(kRuleChrNumber);
    auto npc = parse_number<std::int32_t>(fields[1]);
    if (!npc) return broken(kRuleNpcNumber);
    auto count = parse_number<std::uint32_t>(s->readable.substr(x + 2));
    if (!count) return broken(kRuleCountNumber);
    if (label.size() > LABEL_CAP) return broken(kRuleLabelCap);
    if (*chr < 100 || *chr > 9999) return broken(kRuleChrRange);
    if (*count < 1 || *count > MAX_SPAWN_COUNT) return broken(kRuleCountRange);
    if (!family(*chr, *npc)) return broken(kRuleFamily);
    // Reached only if the parser refused a name that passes each check above, as happens when a
    // rule is added there but not here.
    return broken(kRuleDrift);
}

std::string explain_refusal(const TrapRefusal& refusal) {
    using V = TrapRefusal::Verdict;
    switch (refusal.verdict) {
        case V::NotATrap:
            return "no trap of that name exists in this build. EITHER a newer world minted a trap this client does "
                   "not have, OR the name is not a trap at all -- this side cannot tell which, so check the world's "
                   "trap list before changing either half.";
        case V::ThreeFieldPayload:
            return "the payload carries THREE fields, which is the shape minted BEFORE this build. The WORLD "
                   "(tyworld) is behind, not this side: update the tyworld or regenerate the seed. This build mints "
                   "and reads `Trap: <label> x<count> (<chr>/<npc>)`.";
        case V::BrokenRule:
            return fmt::format(
                "it is shaped like a spawn trap but this build cannot read it: {}. That is evidence about NEITHER "
                "side's version -- no build mints a name like this -- so quote it verbatim rather than updating "
                "either half.",
                refusal.rule);
        case V::Accepted:
            return "this build ACCEPTS that name -- there is nothing about the name to diagnose. If something "
                   "refused it, the reason lies somewhere other than its format.";
    }
    return {};
}

std::string spawn_toast_text(const SpawnTrap& trap) {
    return fmt::format("TRAP: {} x{} -- something is standing where you are", trap.label_text(), trap.count);
}

std::string toast_text(const TrapKind& kind) {
    using T = TrapKind::Tag;
    switch (kind.tag) {
        case T::RuneThief: return "TRAP: Rune Thief -- half your runes are gone";
        case T::NoFlask: return "TRAP: No Flask -- your flask heals nothing for 20s";
        case T::Blackout: return "TRAP: Blackout -- the lights go out for 2s";
        case T::Mossbear: return "TRAP: Mossbear -- something large is standing where you are";
        case T::Spawn: return spawn_toast_text(kind.spawn);
    }
    return {};
}

std::string spawn_report_text(std::int32_t chr, std::uint32_t requested, std::uint32_t issued, bool countable,
                              std::uint32_t standing) {
    std::string detail;
    // When characters can't be counted, standing is ignored, so the report claims neither success
    // nor shortfall.
    if (!countable) {
        detail = "live characters not countable this tick (not stated as a success)";
    } else if (standing == requested) {
        detail = fmt::format("{} standing", standing);
    } else {
        // Asking for 3 with 1 standing reports 2 collapsed. The guard keeps the unsigned
        // subtraction from wrapping when more are standing than were requested.
        detail = fmt::format("{} standing -- ASKED {}, GOT {}: the creator collapsed {} request(s) (client#206)",
                             standing, requested, standing, requested > standing ? requested - standing : 0);
    }
    return fmt::format("trap spawn: c{} requested {}, issued {} (one per tick), {}", chr, requested, issued, detail);
}

void TrapQueue::push(TrapKind entry, std::uint64_t now_ms) {
    // Only the first entry starts the clock; later pushes leave it alone, so waiting_since keeps
    // describing the front. The test must come before push_back.
    if (entries.empty()) waiting_since = now_ms;
    entries.push_back(std::move(entry));
}

std::optional<TrapKind> TrapQueue::pop_receivable(std::uint64_t now_ms, bool can_receive) {
    if (!can_receive || entries.empty()) return std::nullopt;
    TrapKind front = std::move(entries.front());
    entries.pop_front();
    if (entries.empty()) {
        waiting_since.reset();
    } else {
        // The next entry's wait counts from this pop, not from its own push: with pushes at 100
        // and 150 and a pop at 400, waiting_since becomes 400.
        waiting_since = now_ms;
    }
    return front;
}

}  // namespace ks_logic::traps
