/*
 * Pays awards the game missed: where a death flag is set but its paired check flag is not, it sets
 * the check flag. A caller reads the pair table with read_table and passes it to arm, which keeps
 * the pairs belonging to the seed and installs them. pay_missed_awards then makes one pass,
 * guarded by a done latch, and stays pending only for pairs whose write did not show up. The pair
 * list, the warned list and the arming number share one lock.
 */
#include "kestrune_tessary/checks/death_award_sweep.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "kestrune_tessary/host/event_flags.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::death_award_sweep {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::core";

struct Armed {
    // Absent until the first arming; empty when the table was missing or malformed.
    std::optional<std::vector<DeathAwardPair>> pairs;
    // Pairs whose write did not land and were warned about in this arming.
    std::vector<DeathAwardPair> warned;
    // Goes up with each install, so a pass can tell whether the list it copied is still the
    // current one.
    std::uint64_t arming = 0;
};

ks_base::Poisonable<Armed>& state() {
    static ks_base::Poisonable<Armed> s;
    return s;
}

// Lets repeated calls return without taking the state lock once a pass has nothing left to retry.
std::atomic<bool> g_done{false};

// Separate from the state lock; it guards only the record of the last arm call.
std::mutex g_last_arm_mutex;
std::optional<std::tuple<std::filesystem::path, std::unordered_set<std::uint32_t>>> g_last_arm;

ks_base::Poisonable<Armed>::Guard lock_state() {
    auto guard = state().lock();
    if (!guard) ks_base::panic("death-award sweep: state lock poisoned");
    return std::move(*guard);
}

// Returns nullopt both when the file cannot be opened and when reading breaks off, so a partly
// read table is never parsed.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

// Replaces the list, forgets earlier warnings and starts a new arming. An empty list is still an
// arming: the next pass finds nothing to do and latches.
void install(std::vector<DeathAwardPair> pairs) {
    auto guard = lock_state();
    guard->pairs = std::move(pairs);
    guard->warned.clear();
    ++guard->arming;
    // Cleared only once the new list is in place, so that a pass between the two never spends
    // the new arming on the old list.
    g_done.store(false, std::memory_order_release);
}

}  // namespace

// Has three outcomes: nullopt for an unreadable file, an error inside the optional for text that
// does not parse, or the parsed pairs. arm logs each differently.
ReadTable read_table(const std::filesystem::path& path) {
    auto text = read_whole(path);
    if (!text) return std::nullopt;
    return ks_logic::death_award_sweep::parse_pairs(*text);
}

// Installs a list on every path. A missing or malformed table installs an empty one, which also
// replaces pairs left from an earlier arming.
void arm(const std::filesystem::path& path, const ReadTable& table, std::unordered_set<std::uint32_t> seed_flags) {
    // The set is handed on rather than copied: a large seed's would take a frame's share.
    struct Remember {
        const std::filesystem::path& path;
        std::unordered_set<std::uint32_t>& flags;
        // Runs on every return, after the body has finished with the flags. Moving them any
        // earlier would leave pairs_in_seed filtering against an emptied set.
        ~Remember() {
            std::lock_guard lock(g_last_arm_mutex);
            g_last_arm.emplace(path, std::move(flags));
        }
    } remember{path, seed_flags};
    if (!table) {
        ks_base::log::info(kTarget,
                          "death-award sweep: no {} beside the DLL -- sweep inert (bundle predates clients#385; "
                          "harmless, but a missed corpse-award cannot self-heal)",
                          path.string());
        install({});
        return;
    }
    const auto& parsed = *table;
    if (!parsed) {
        ks_base::log::warn(kTarget,
                          "death-award sweep: {} is malformed ({}) -- sweep INERT. A check whose corpse-award the game "
                          "missed will stay unpaid until the table is fixed (regenerate: tools/gen_death_award_pairs).",
                          path.string(), parsed.error());
        install({});
        return;
    }
    // Must read seed_flags before the function returns, because the destructor above then moves
    // the set away.
    auto kept = ks_logic::death_award_sweep::pairs_in_seed(*parsed, seed_flags);
    ks_base::log::info(kTarget,
                      "death-award sweep: armed -- {} of {} corpse-award pair(s) belong to this seed; one pass at "
                      "connect will pay any whose death the game recorded without the award",
                      kept.size(), parsed->size());
    install(std::move(kept));
}

// Safe to call on every tick: it returns at once when latched, and before the first arming it
// returns without latching so that a later arm is still served.
void pay_missed_awards() {
    if (g_done.load(std::memory_order_acquire)) return;
    std::vector<DeathAwardPair> pairs;
    std::vector<DeathAwardPair> warned;
    std::uint64_t arming = 0;
    {
        // Copies everything and releases the lock, so the flag calls and logging below run without
        // holding it.
        auto guard = lock_state();
        if (!guard->pairs) return;
        pairs = *guard->pairs;
        warned = guard->warned;
        arming = guard->arming;
    }
    g_done.store(true, std::memory_order_release);

    std::size_t paid = 0;
    std::vector<DeathAwardPair> unlanded;
    for (const auto& pair : pairs) {
        // Acts only when the death flag reads set and the check flag reads clear; an enemy still
        // alive or an award already paid is skipped.
        if (!event_flags::get_flag(pair.death_flag) || event_flags::get_flag(pair.check_flag)) continue;
        (void)event_flags::set_flag(pair.check_flag, true);
        // The flag service answers true also when the flag's block is missing and nothing was
        // written: only a flag that reads set afterwards is a paid award.
        if (event_flags::get_flag(pair.check_flag)) {
            ++paid;
            ks_base::log::info(kTarget,
                              "death-award sweep: death flag {} is up with check flag {} down -- the game recorded the "
                              "kill and never paid the award (unrecoverable in-game); check flag set, the check pays now",
                              pair.death_flag, pair.check_flag);
            continue;
        }
        unlanded.push_back(pair);
        // The warned list is carried between passes, so a pair retried on many ticks is warned
        // about once per arming.
        if (std::find(warned.begin(), warned.end(), pair) == warned.end()) {
            warned.push_back(pair);
            ks_base::log::warn(kTarget,
                              "death-award sweep: death flag {} is up but check flag {} did not take the write -- its "
                              "flag block is not loaded; trying again on later ticks",
                              pair.death_flag, pair.check_flag);
        }
    }
    if (paid > 0) ks_base::log::info(kTarget, "death-award sweep: {} missed corpse-award(s) paid this connect", paid);

    if (unlanded.empty()) return;
    // Only the awards that did not land are tried again; a new arming in between wins.
    auto guard = lock_state();
    // If the pass copied arming 3 and arm has since installed 4, the leftovers belong to the old
    // list and are dropped instead of overwriting the new one.
    if (guard->arming != arming) return;
    // The list shrinks to the pairs still unpaid before the latch is lowered, so the next pass
    // does not revisit the others.
    guard->pairs = std::move(unlanded);
    guard->warned = std::move(warned);
    g_done.store(false, std::memory_order_release);
}

void reset_for_tests() {
    // Takes the lock even when poisoned, unlike lock_state, and clears the poison after the state
    // has been restored.
    auto guard = state().lock_ignore_poison();
    guard->pairs.reset();
    guard->warned.clear();
    guard->arming = 0;
    state().clear_poison();
    g_done.store(false, std::memory_order_release);
}

namespace test_support {

std::optional<std::tuple<std::filesystem::path, std::unordered_set<std::uint32_t>>> last_arm() {
    std::lock_guard lock(g_last_arm_mutex);
    return g_last_arm;
}

void reset() {
    {
        // The inner scope releases this mutex before reset_for_tests takes the state lock, so the
        // two are never held together.
        std::lock_guard lock(g_last_arm_mutex);
        g_last_arm.reset();
    }
    reset_for_tests();
}

}  // namespace test_support

}  // namespace kestrune_tessary::death_award_sweep
