#pragma once
// DeathLink: the amnesty that thins out deaths in both directions, the pending incoming kill, the
// latch that keeps one death from being counted twice, and keep-runes (a death caused by another
// player costs no runes: they are set aside before the kill and put back after the respawn).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace kestrune_tessary::deathlink {

inline constexpr std::uint32_t kDeathLinkDeathFlag = 76996;

struct KeepRunes {
    bool withheld = false;
    std::uint32_t runes_to_restore = 0;
    bool alive_seen = false;
    std::uint8_t countdown = 0;
};

struct LockedKeepRunes {
    std::unique_lock<std::mutex> lock;
    KeepRunes& state;
};

// Once per slot-data application: a period of 0 counts as 1; both counters restart.
void configure_amnesty(std::uint32_t inbound, std::uint32_t outbound);
// One received DeathLink that is in effect and not this client's own echo; true when it is to
// kill (the kill is then pending).
bool admit_inbound();
// Every frame: the keep-runes restore passes, then a pending kill when the player can take it.
// `before_withhold` hears the runes a kill is about to withhold, on every frame the kill could
// land; it answers whether they are kept safe already. Until it says so the kill stays pending,
// so that the 0 is never written while the runes exist nowhere else.
using WithholdSink = std::function<bool(std::uint32_t runes)>;
void apply_incoming_kill(bool in_effect, const WithholdSink& before_withhold = {});
// Runes withheld before a restart: the restore passes start over for them.
void resume_withheld(std::uint32_t runes);
// True while runes are withheld and their restore has not ended.
bool withholding();
// Every frame while DeathLink is in effect: true for a fresh local death that is to be broadcast.
bool detect_local_death();
// Detection resumes after frames it did not run (a reconnect, DeathLink coming into effect): a
// death already under way is marked seen and never broadcast; `count` adds it to the outbound
// amnesty counter.
void resume_detection(bool count);
LockedKeepRunes lock_state();

bool kill_pending();

namespace test_support {
// The process-wide flags and records back to their starting point.
void reset_process_state();
}  // namespace test_support

}  // namespace kestrune_tessary::deathlink
