// A stand-in for the companion-ability library that the mod loader loads into the game process.
// It keeps the exports, signatures, record layouts, flag bits and success rules the client relies
// on, and applies pushed values at once; its "worker" reports them ready only after a number of
// reads that a test chooses. Exports prefixed ks_tobbin_standin_ steer it and are unknown to the
// client. Variant builds drop exports or answer another ABI version.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#define KS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Decimal text without std::to_string, whose template helpers would become exports of their own.
std::string num(unsigned long long value) {
    char buffer[24];
    const int n = std::snprintf(buffer, sizeof buffer, "%llu", value);
    return std::string(buffer, static_cast<std::size_t>(n));
}

struct CapabilityState {
    std::uint32_t status, flags, managed, unlocked;
};
struct StatState {
    std::uint32_t status, flags, max_wedges, power_basis_points;
};
struct AddonState {
    std::uint32_t status, flags, unlocked, unread;
};
struct SpraypackState {
    std::uint32_t status, flags, nozzles, tank_level, unread0, unread1, tank_capacity;
};
static_assert(sizeof(CapabilityState) == 16 && sizeof(StatState) == 16 && sizeof(AddonState) == 16);
static_assert(sizeof(SpraypackState) == 28);

constexpr std::uint32_t kReady = 0x1, kEnabled = 0x2, kApplied = 0x4;

// Rejection bits of ks_tobbin_standin_set_rejections.
constexpr std::uint32_t kRejectCapabilities = 0x1, kRejectStats = 0x2, kRejectSpraypack = 0x4, kRejectHatling = 0x8,
                        kRejectDashling = 0x10;
// Garbage bits of ks_tobbin_standin_set_garbage: the getter answers 1 with status 0 (bit n for
// getter n: capabilities, stats, SPRAYPACK, Hatling, Dashling), or fails (bit n + 8).

struct Addon {
    bool enabled = false;
    std::uint32_t unlocked = 0;
};

struct Library {
    std::mutex mutex;
    std::uint32_t features = 0xF8;
    std::uint32_t rejections = 0;
    std::uint32_t garbage = 0;
    int ack_after = 0;  // reads after a push before the worker is ready; -1: never
    int reads_left = 0;
    bool applied = true;
    std::uint32_t tank_capacity_override = 0;  // 0: level * 20 + 60
    std::uint32_t managed = 0, unlocked = 0;
    std::uint32_t max_wedges = 8, power = 10000;
    bool spray_enabled = false;
    std::uint32_t nozzles = 0, tank_level = 0;
    Addon addons[2];
    std::string log;
    unsigned set_calls = 0;
};

Library& lib() {
    static Library l;
    return l;
}

void pushed(Library& l) {
    l.reads_left = l.ack_after;
    l.applied = true;
    ++l.set_calls;
}

std::uint32_t record_flags(Library& l, bool enabled) {
    std::uint32_t flags = enabled ? kEnabled : 0;
    if (l.applied) flags |= kApplied;
    if (l.ack_after >= 0 && l.reads_left <= 0) flags |= kReady;
    return flags;
}

// A read by the client counts towards the worker's readiness.
void count_read(Library& l) {
    if (l.ack_after >= 0 && l.reads_left > 0) --l.reads_left;
}

void append(Library& l, const std::string& line) {
    l.log += line;
    l.log += '\n';
}

}  // namespace

KS_EXPORT std::uint32_t ks_tobbin_ty_abi_version() {
#ifdef KS_STANDIN_ABI2
    return 2;
#else
    return 1;
#endif
}

KS_EXPORT std::int32_t ks_tobbin_ty_set_capabilities(std::uint32_t managed, std::uint32_t unlocked) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    append(l, "set_capabilities " + num(managed) + " " + num(unlocked));
    if (l.rejections & kRejectCapabilities) return 0;
    l.managed = managed;
    l.unlocked = unlocked;
    pushed(l);
    return 1;
}

#ifndef KS_STANDIN_NO_GET_STATE
KS_EXPORT std::int32_t ks_tobbin_ty_get_state(CapabilityState* out) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    if (l.garbage & 0x100) return 0;
    count_read(l);
    if (l.garbage & 0x1) {
        std::memset(out, 0xA5, sizeof *out);
        out->status = 0;
        return 1;
    }
    *out = CapabilityState{1, record_flags(l, true) | l.features, l.managed, l.unlocked};
    return 1;
}
#endif

#ifndef KS_STANDIN_NO_OPTIONAL
#ifndef KS_STANDIN_NO_SET_STATS
KS_EXPORT std::int32_t ks_tobbin_ty_set_stats(std::uint32_t max_wedges, std::uint32_t power_basis_points) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    append(l, "set_stats " + num(max_wedges) + " " + num(power_basis_points));
    if (l.rejections & kRejectStats) return 0;
    l.max_wedges = max_wedges;
    l.power = power_basis_points;
    pushed(l);
    return 1;
}
#endif

KS_EXPORT std::int32_t ks_tobbin_ty_get_stats_state(StatState* out) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    if (l.garbage & 0x200) return 0;
    count_read(l);
    *out = StatState{(l.garbage & 0x2) ? 0u : 1u, record_flags(l, true), l.max_wedges, l.power};
    return 1;
}

KS_EXPORT std::int32_t ks_tobbin_ty_set_spraypack(std::uint8_t enabled, std::uint32_t nozzles, std::uint32_t tank_level) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    append(l, "set_spraypack " + num(enabled) + " " + num(nozzles) + " " +
                  num(tank_level));
    if (l.rejections & kRejectSpraypack) return 0;
    l.spray_enabled = enabled != 0;
    l.nozzles = nozzles;
    l.tank_level = tank_level;
    pushed(l);
    return 1;
}

KS_EXPORT std::int32_t ks_tobbin_ty_get_spraypack_state(SpraypackState* out) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    if (l.garbage & 0x400) return 0;
    count_read(l);
    const std::uint32_t capacity = l.tank_capacity_override ? l.tank_capacity_override : l.tank_level * 20 + 60;
    *out = SpraypackState{(l.garbage & 0x4) ? 0u : 1u, record_flags(l, l.spray_enabled), l.nozzles, l.tank_level, 0, 0,
                          capacity};
    return 1;
}

namespace {

std::int32_t set_addon(int which, std::uint8_t enabled, std::uint32_t unlocked) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    append(l, std::string(which == 0 ? "set_hatling " : "set_dashling ") + num(enabled) + " " +
                  num(unlocked));
    if (l.rejections & (which == 0 ? kRejectHatling : kRejectDashling)) return 0;
    l.addons[which] = Addon{enabled != 0, unlocked};
    pushed(l);
    return 1;
}

std::int32_t get_addon(int which, AddonState* out) {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    if (l.garbage & (0x800u << which)) return 0;
    count_read(l);
    *out = AddonState{(l.garbage & (0x8u << which)) ? 0u : 1u, record_flags(l, l.addons[which].enabled),
                      l.addons[which].unlocked, 0};
    return 1;
}

}  // namespace

KS_EXPORT std::int32_t ks_tobbin_ty_set_hatling(std::uint8_t enabled, std::uint32_t unlocked) {
    return set_addon(0, enabled, unlocked);
}
KS_EXPORT std::int32_t ks_tobbin_ty_get_hatling_state(AddonState* out) { return get_addon(0, out); }
KS_EXPORT std::int32_t ks_tobbin_ty_set_dashling(std::uint8_t enabled, std::uint32_t unlocked) {
    return set_addon(1, enabled, unlocked);
}
KS_EXPORT std::int32_t ks_tobbin_ty_get_dashling_state(AddonState* out) { return get_addon(1, out); }
#endif

// ---- controls ----

// Back to the state of a freshly loaded library with every feature.
KS_EXPORT void ks_tobbin_standin_reset() {
    auto& l = lib();
    std::lock_guard g(l.mutex);
    l.features = 0xF8;
    l.rejections = l.garbage = 0;
    l.ack_after = l.reads_left = 0;
    l.applied = true;
    l.tank_capacity_override = 0;
    l.managed = l.unlocked = 0;
    l.max_wedges = 8;
    l.power = 10000;
    l.spray_enabled = false;
    l.nozzles = l.tank_level = 0;
    l.addons[0] = l.addons[1] = Addon{};
    l.log.clear();
    l.set_calls = 0;
}
KS_EXPORT void ks_tobbin_standin_set_features(std::uint32_t features) {
    std::lock_guard g(lib().mutex);
    lib().features = features & 0xF8;
}
KS_EXPORT void ks_tobbin_standin_set_rejections(std::uint32_t bits) {
    std::lock_guard g(lib().mutex);
    lib().rejections = bits;
}
KS_EXPORT void ks_tobbin_standin_set_garbage(std::uint32_t bits) {
    std::lock_guard g(lib().mutex);
    lib().garbage = bits;
}
// Reads after a push before the worker says ready; -1: never.
KS_EXPORT void ks_tobbin_standin_set_ack_after(int reads) {
    std::lock_guard g(lib().mutex);
    lib().ack_after = reads;
    lib().reads_left = reads;
}
KS_EXPORT void ks_tobbin_standin_set_tank_capacity(std::uint32_t capacity) {
    std::lock_guard g(lib().mutex);
    lib().tank_capacity_override = capacity;
}
// Sets the add-on's state as if another session had left it so.
KS_EXPORT void ks_tobbin_standin_set_addon(int which, std::uint8_t enabled, std::uint32_t unlocked) {
    std::lock_guard g(lib().mutex);
    lib().addons[which & 1] = Addon{enabled != 0, unlocked};
}
// Every setter call since the last reset or take, one line each ("set_stats 8 10000").
KS_EXPORT std::size_t ks_tobbin_standin_take_calls(char* out, std::size_t room) {
    std::lock_guard g(lib().mutex);
    auto& log = lib().log;
    const std::size_t n = log.size();
    if (out != nullptr && room > n) {
        std::memcpy(out, log.data(), n);
        out[n] = '\0';
        log.clear();
    }
    return n;
}
// Prints the setter calls since the last take to standard output and forgets them (for the runner).
KS_EXPORT void ks_tobbin_standin_print_calls() {
    std::lock_guard g(lib().mutex);
    std::fputs(lib().log.c_str(), stdout);
    std::fprintf(stdout, "ks_tobbin stand-in: %d read(s) left before the worker is ready\n", lib().reads_left);
    std::fflush(stdout);
    lib().log.clear();
}
