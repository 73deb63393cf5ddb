/*
 * Keeps a set of abilities disabled by rewriting the player's action block in host memory, and
 * hands abilities back as items arrive. configure stores which abilities each item unlocks,
 * log_active raises the locked set in Configured and Current, and apply_received lowers Current to
 * what the received items have not unlocked. log_active must come before apply_received, because
 * it overwrites Current with the full set. tick reads both sets, updates the mask, strips locked
 * requests and renews the heal lock on its own interval. reset drops the configuration but leaves
 * the last written bits for tick to release.
 */
#include "kestrune_tessary/progression/ability_lock.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "kestrune_tessary/gameplay/traps.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::ability_lock {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::ability_lock";
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
namespace al = ks_logic::ability_lock;
namespace mem = platform::host::memory;

std::shared_mutex g_items_mutex;
// Either empty or a non-empty map: configure turns an empty map into no value, so is_active can
// test presence alone.
std::optional<UnlockItems> g_items;
// What the received items unlocked, for the stream length it was computed on; a configure
// invalidates it. The cache has its own mutex: the items' lock is only held shared here.
std::uint64_t g_items_generation = 0;
std::mutex g_union_mutex;
// The maximum value stands for "nothing computed yet", so the first apply_received cannot match it
// with a real stream length.
std::size_t g_union_length = std::numeric_limits<std::size_t>::max();
std::uint64_t g_union_generation = 0;
AbilitySet g_union = 0;

std::atomic<bool> g_env_pending{true};
std::atomic<std::uint64_t> g_heal_renewed{kNever};
std::atomic<bool> g_heal_first{true};
std::atomic<std::uint32_t> g_blocked{0};
// Per ability: the time of its last blocked-press line plus one; 0 = none yet.
std::array<std::atomic<std::uint64_t>, 8> g_blocked_logged{};
// The action bits this lock last governed in the host's mask: a seed change that leaves nothing
// configured still owes the mask their release.
std::atomic<std::uint64_t> g_written{0};

std::mutex g_renewer_mutex;
std::function<bool(bool)> g_renewer;

// The renewer is copied under the mutex and called after its release, so a renewer that installs
// another one does not deadlock. Without one installed, the call goes to the trap code.
bool renew_heal(bool force) {
    std::function<bool(bool)> renewer;
    {
        std::lock_guard lock(g_renewer_mutex);
        renewer = g_renewer;
    }
    return renewer ? renewer(force) : traps::renew_heal_lock(force);
}

void read_environment() {
    const char* value = std::getenv("KS_ABILITY_LOCK_TEST");
    if (value == nullptr) return;
    const auto parsed = al::parse_ability(value);
    if (!parsed) {
        ks_base::log::warn(kTarget, "ability-lock: KS_ABILITY_LOCK_TEST rejected ({}) -- INACTIVE", parsed.error());
        return;
    }
    if (*parsed == 0) {
        ks_base::log::info(kTarget, "ability-lock: KS_ABILITY_LOCK_TEST names nothing -- inactive");
        return;
    }
    Configured.fetch_or(*parsed);
    Current.store(*parsed);
    ks_base::log::info(kTarget,
                      "ability-lock ACTIVE from env (#945): [{}] disabled at the game's LOGICAL action layer -- "
                      "keybind- and device-agnostic, menus unaffected. `!ability` toggles at runtime; blocked "
                      "presses are logged.",
                      al::names_of(*parsed));
}

// The action block, or 0 anywhere the chain is broken.
std::uintptr_t action_block() {
    const std::uintptr_t player = game::main_player();
    if (player == 0) return 0;
    const std::uintptr_t holder = mem::follow(player + kActionHolder);
    if (holder == 0) return 0;
    return mem::follow(holder + kActionBlock);
}

// Renews the heal lock while heal is in the current set. Once heal is unlocked both fields are
// re-armed, so a later lock renews at once and with force.
void heal_step(std::uint64_t now_ms, AbilitySet current) {
    if ((current & al::kHeal) == 0) {
        g_heal_renewed.store(kNever);
        g_heal_first.store(true);
        return;
    }
    const std::uint64_t last = g_heal_renewed.load();
    // The clamp keeps a clock that steps back from wrapping the unsigned difference: with now 100
    // and last 400 the elapsed time is 0, not a huge number.
    if (last != kNever && now_ms - std::min(now_ms, last) < kHealRenewEveryMs) return;
    // Stored before the attempt, so a failed renewal also waits a full interval. The force flag
    // stays up until one succeeds.
    g_heal_renewed.store(now_ms);
    if (renew_heal(g_heal_first.load())) g_heal_first.store(false);
}

}  // namespace

void configure(std::optional<UnlockItems> items) {
    if (items && items->empty()) items.reset();
    std::unique_lock lock(g_items_mutex);
    g_items = std::move(items);
    ++g_items_generation;
}

// Changed is set even for an empty set, which makes the next tick skip the environment setting.
void log_active(AbilitySet locked) {
    Changed.store(true);
    if (locked == 0) return;
    Configured.fetch_or(locked);
    Current.store(locked);
    ks_base::log::info(kTarget, "ability-lock ACTIVE from slot_data (#945): [{}] locked at the logical-action layer.",
                      al::names_of(locked));
}

bool is_active() {
    std::shared_lock lock(g_items_mutex);
    return g_items.has_value();
}

// Returns the abilities this item unlocks, not a yes or no. An unknown item and a missing
// configuration both give 0.
AbilitySet is_locked(std::int64_t item_id) {
    std::shared_lock lock(g_items_mutex);
    if (!g_items) return 0;
    const auto it = g_items->find(item_id);
    return it == g_items->end() ? 0 : it->second;
}

// Rebuilds Current from the whole received stream, or from the cached union if neither the length
// nor the item map has changed. Where both locks are held, the items' lock is taken first.
void apply_received(std::size_t length, const std::function<std::int64_t(std::size_t)>& id_at) {
    std::uint64_t generation = 0;
    {
        std::shared_lock lock(g_items_mutex);
        if (!g_items) return;
        generation = g_items_generation;
        std::lock_guard cache(g_union_mutex);
        // The stream only grows within a seed: its union is recomputed when it did.
        if (g_union_length == length && g_union_generation == generation) {
            // Configured is read afresh even on a cache hit, so abilities added since then are
            // still locked.
            Current.store(static_cast<AbilitySet>(Configured.load() & ~g_union));
            return;
        }
    }
    AbilitySet unlocked = 0;
    // The items' lock must be released by now, since is_locked takes it again for each id and a
    // thread may not lock a shared_mutex twice.
    for (std::size_t k = 0; k < length; ++k) unlocked |= is_locked(id_at(k));
    {
        std::lock_guard cache(g_union_mutex);
        g_union = unlocked;
        g_union_length = length;
        // This is the generation seen before the loop. If configure ran meanwhile, it no longer
        // matches and the next call recomputes.
        g_union_generation = generation;
    }
    Current.store(static_cast<AbilitySet>(Configured.load() & ~unlocked));
}

// g_written is kept on purpose: tick needs it to take the old bits out of the mask.
void reset() {
    Configured.store(0);
    Current.store(0);
    Changed.store(false);
    g_env_pending.store(true);
    g_heal_renewed.store(kNever);
    g_heal_first.store(true);
    std::unique_lock lock(g_items_mutex);
    g_items.reset();
    ++g_items_generation;
}

void force_heal_renewal() { g_heal_first.store(true); }

void tick(std::uint64_t now_ms) {
    // The exchange uses up the pending flag whether or not the environment is read, so it is
    // considered once per reset.
    if (g_env_pending.exchange(false) && !Changed.load()) {
        read_environment();
        Changed.store(true);
    }
    const AbilitySet configured = Configured.load();
    const AbilitySet current = Current.load();
    const std::uintptr_t block = action_block();

    if (configured == 0) {
        // The previous seed's bits leave the mask once, on the first frame with a player.
        const std::uint64_t stale = g_written.load();
        if (stale != 0 && block != 0) {
            mem::write<std::uint64_t>(block + kDisabledMask, mem::read<std::uint64_t>(block + kDisabledMask) & ~stale);
            g_written.store(0);
        }
        return;
    }

    if (block != 0) {
        const std::uint64_t all = al::input_mask_of(configured);
        const std::uint64_t now = al::input_mask_of(current);
        // Must be read before the requests are cleared below, or no blocked press would be seen.
        const AbilitySet blocked = al::blocked_in_input(current, mem::read<std::uint64_t>(block + kRequestB));
        const std::uint64_t mask = mem::read<std::uint64_t>(block + kDisabledMask);
        // Replaces only the configured bits and keeps the others. With mask 1001, all 0011 and now
        // 0010 the result is 1010: the unlocked bit 0 is released and the foreign bit 3 survives.
        mem::write<std::uint64_t>(block + kDisabledMask, now | (mask & ~all));
        mem::write<std::uint64_t>(block + kRequestA, mem::read<std::uint64_t>(block + kRequestA) & ~now);
        mem::write<std::uint64_t>(block + kRequestB, mem::read<std::uint64_t>(block + kRequestB) & ~now);
        g_written.store(now);

        for (std::size_t i = 0; i < al::kAbilityNames.size(); ++i) {
            if ((blocked & (1u << i)) == 0) continue;
            const std::uint32_t count = g_blocked.fetch_add(1) + 1;
            const std::uint64_t last = g_blocked_logged[i].load();
            // Times are stored plus one so that a press at time 0 differs from "none yet". Presses
            // inside the interval still raise the count.
            if (last == 0 || now_ms + 1 - std::min(now_ms + 1, last) >= kBlockedLogEveryMs) {
                g_blocked_logged[i].store(now_ms + 1);
                ks_base::log::info(kTarget, "ability-lock: blocked {} (locked; {} blocked action press(es) this session)",
                                  al::kAbilityNames[i], count);
            }
        }
    }
    heal_step(now_ms, current);
}

namespace test_support {

std::uint32_t blocked_presses() { return g_blocked.load(); }

void set_heal_renewer(std::function<bool(bool)> renewer) {
    std::lock_guard lock(g_renewer_mutex);
    g_renewer = std::move(renewer);
}

// Also clears what reset keeps, namely the written bits and the blocked-press counters. An
// installed heal renewer stays.
void reset_process_state() {
    reset();
    g_written.store(0);
    g_blocked.store(0);
    for (auto& t : g_blocked_logged) t.store(0);
    std::lock_guard cache(g_union_mutex);
    g_union_length = std::numeric_limits<std::size_t>::max();
}

}  // namespace test_support

}  // namespace kestrune_tessary::ability_lock
