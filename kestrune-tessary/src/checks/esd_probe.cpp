/*
 * Hooks the host's talk-command handler, keeps a record of the commands that pass through it and
 * tells four shop features when the regular buy menu opens. install builds the detour once and
 * publishes its trampoline; on_talk_command then decodes a command, updates the record, runs the
 * shop receivers, logs the command when enumeration is on, and calls the trampoline so the host
 * does its own work. Atomics hold the flags, stamp and count, while the last command, span,
 * receivers and seen set each sit behind their own lock.
 */
#include "kestrune_tessary/checks/esd_probe.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "kestrune_tessary/checks/hover_probe.hpp"
#include "kestrune_tessary/shops/merchant_bells.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "kestrune_tessary/shops/shop_preview.hpp"
#include "ks_logic/checks/esd_probe.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "shared/probes.hpp"
#include "ks_base/sync.hpp"
#include "ks_base/utf8.hpp"

namespace kestrune_tessary::esd_probe {

namespace {

namespace mem = platform::host::memory;

constexpr std::string_view kTarget = "kestrune_tessary::esd_probe";
constexpr std::uint32_t kFormattedArgs = 12;
// Value kinds in host memory.
constexpr std::uint32_t kKindInt32 = 1;
constexpr std::uint32_t kKindFloat32 = 2;
constexpr std::uint32_t kKindString = 3;
// A talk-script text longer than this is cut: the host never builds one, and a bad pointer must
// not walk memory without end.
constexpr std::size_t kMaxTextUnits = 1024;

std::atomic<bool> g_install_once{false};
std::atomic<bool> g_enumerate{false};
std::atomic<bool> g_hook_failed{false};
std::atomic<std::uintptr_t> g_trampoline{0};
std::unique_ptr<platform::host::Detour> g_detour;  // written once by install, before enabling

// Milliseconds since the base instant plus one, so that 0 can stand for no command recorded yet; a
// command at 0 ms is stored as 1.
std::atomic<std::uint64_t> g_stamp{0};
std::atomic<std::uint64_t> g_count{0};
ks_base::Poisonable<LastTalkCommand>& last_command() {
    static ks_base::Poisonable<LastTalkCommand> r;
    return r;
}
ks_base::Poisonable<std::optional<ShopOpenSpan>>& last_span() {
    static ks_base::Poisonable<std::optional<ShopOpenSpan>> r;
    return r;
}
ks_base::Poisonable<std::optional<ks_logic::esd_probe::SeenSet>>& seen() {
    static ks_base::Poisonable<std::optional<ks_logic::esd_probe::SeenSet>> s;
    return s;
}

ShopOpenReceivers default_receivers() {
    return ShopOpenReceivers{
        shop_hints::on_shop_open,
        merchant_bells::hand_in,
        hover_probe::start_recording,
        shop_preview::note_shop_open,
    };
}
ks_base::Poisonable<ShopOpenReceivers>& receivers() {
    static ks_base::Poisonable<ShopOpenReceivers> r{default_receivers()};
    return r;
}

// The process-wide base instant, on the host's clock.
std::mutex g_base_mutex;
std::optional<std::chrono::steady_clock::time_point> g_base;

std::string read_utf16(std::uintptr_t at) {
    std::string out;
    if (!mem::plausible_pointer(at)) return out;
    for (std::size_t i = 0; i < kMaxTextUnits; ++i) {
        char32_t unit = mem::read<std::uint16_t>(at + 2 * i);
        if (unit == 0) break;
        if (unit >= 0xD800 && unit < 0xDC00) {
            const char32_t low = mem::read<std::uint16_t>(at + 2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                // A surrogate pair is joined and its second unit skipped: 0xD83D, 0xDE00 gives
                // 0x10000 + 0xF400 + 0x200 = 0x1F600.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                // A high half without its low half becomes the replacement character. i stays put,
                // so the unit after it is still decoded by itself on the next turn.
                unit = 0xFFFD;
            }
        } else if (unit >= 0xDC00 && unit < 0xE000) {
            unit = 0xFFFD;
        }
        ks_base::append_utf8(out, unit);
    }
    return out;
}

// The kind sits at +0 and the payload at +8. An unknown kind becomes Int32 0, so in the log it
// looks the same as a real zero.
TalkValue read_value(std::uintptr_t at) {
    switch (mem::read<std::uint32_t>(at)) {
        case kKindInt32: return Int32{mem::read<std::int32_t>(at + 8)};
        case kKindFloat32: return Float32{mem::read<float>(at + 8)};
        case kKindString: return String{read_utf16(mem::read_pointer(at + 8))};
        default: return Int32{0};
    }
}

std::uint32_t arg_count(std::uintptr_t command) { return mem::read<std::uint32_t>(command + 0x18); }
// Arguments are 16 bytes apart, so argument 3 starts 48 bytes after the array base. The caller
// must keep i below arg_count, since nothing is checked here.
std::uintptr_t arg_at(std::uintptr_t command, std::uint32_t i) {
    return mem::read_pointer(command + 0x10) + std::uintptr_t{i} * 16;
}

// Only the kinds that hold a number are read for the record: a text argument is 0 whatever its
// pointer holds, so the record never follows a text pointer.
std::int32_t i32_at(std::uintptr_t at) {
    switch (mem::read<std::uint32_t>(at)) {
        case kKindInt32: return mem::read<std::int32_t>(at + 8);
        case kKindFloat32: return as_i32(Float32{mem::read<float>(at + 8)});
        default: return 0;
    }
}

// A shop feature's failure is its own: the talk command still reaches the host.
template <class F>
void run_receiver(std::string_view name, F&& step) {
    // The inner catches name the step that failed; a throw of another type passes them and is left
    // to catch_at_entry.
    ks_base::catch_at_entry("esd talk detour", [&] {
        try {
            step();
        } catch (const ks_base::Panic&) {
            ks_base::log::error(kTarget, "esd: the {} step of a shop open failed; the talk command still runs", name);
        } catch (const std::exception& e) {
            ks_base::log::error(kTarget, "esd: the {} step of a shop open failed ({}); the talk command still runs", name,
                               e.what());
        }
    });
}

void shop_open(std::int32_t start, std::int32_t end) {
    if (auto span = last_span().lock()) **span = ShopOpenSpan{start, end};
    ShopOpenReceivers r;
    // The receivers are copied and the lock is let go before they run, so a slow or throwing
    // receiver neither holds nor poisons it. If the lock is already poisoned, r keeps its default
    // values.
    if (auto locked = receivers().lock()) r = **locked;
    if (r.shop_hints) run_receiver("shop hints", [&] { r.shop_hints(start, end); });
    if (r.merchant_bells) run_receiver("merchant bells", [&] { r.merchant_bells(start, end); });
    if (r.hover_probe) {
        run_receiver("hover probe", [&] { r.hover_probe(start, end); });
    }
    if (r.shop_preview) run_receiver("shop preview", [&] { r.shop_preview(start, end); });
}

void record(std::uint32_t talk_id, std::int32_t command_id, const std::int32_t (&args)[4]) {
    const std::uint64_t ms = ms_since_base();
    // Stamp and count move before the lock is taken, so they still advance when the record is
    // poisoned. The three are not updated as one step: a reader may see the new count beside the
    // previous command.
    g_stamp.store(ms == std::numeric_limits<std::uint64_t>::max() ? 0 : ms + 1);
    g_count.fetch_add(1);
    auto locked = last_command().lock();
    if (!locked) return;
    LastTalkCommand& c = **locked;
    c.present = true;
    c.talk_id = talk_id;
    c.command_id = command_id;
    for (int i = 0; i < 4; ++i) c.args[i] = args[i];
}

void enumerate(std::uint32_t talk_id, std::int32_t command_id, std::uintptr_t command) {
    std::uint8_t verdict = 2;
    {
        // The lock ends with this block, before format_args walks host memory and the log line is
        // written, so other threads wait only for the set lookup.
        auto locked = seen().lock();
        if (!locked) return;
        auto& set = **locked;
        if (!set) set = ks_logic::esd_probe::new_seen_set();
        verdict = ks_logic::esd_probe::first_sighting(*set, talk_id, command_id);
    }
    if (verdict == 0) {
        ks_base::log::info(kTarget, "esd: SHOP talk {} cmd {} args [{}]", talk_id, command_id, format_args(command));
    } else if (verdict == 1) {
        ks_base::log::info(kTarget, "esd: talk {} cmd {} args [{}] (first sighting)", talk_id, command_id,
                          format_args(command));
    }
}

}  // namespace

// Floats are cut toward zero and held inside the int32 range: 3.9 gives 3, -3.9 gives -3, 3e9
// gives 2147483647. NaN and text give 0.
std::int32_t as_i32(const TalkValue& value) {
    if (const auto* i = std::get_if<Int32>(&value)) return i->value;
    if (const auto* f = std::get_if<Float32>(&value)) {
        if (std::isnan(f->value)) return 0;
        // Double holds both int32 limits exactly, which float does not. The two checks below
        // matter because casting an out-of-range value would be undefined.
        const double t = std::trunc(static_cast<double>(f->value));
        if (t >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
        if (t <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
        return static_cast<std::int32_t>(t);
    }
    return 0;
}

std::string written(const TalkValue& value) {
    if (const auto* i = std::get_if<Int32>(&value)) return fmt::format("Int32({})", i->value);
    if (const auto* f = std::get_if<Float32>(&value)) return fmt::format("Float32({})", f->value);
    return fmt::format("String({:?})", std::get<String>(value).text);
}

// Unlike the record path, this follows text pointers. With 14 arguments it writes the first 12 and
// then ", ... (2 more)".
std::string format_args(std::uintptr_t command) {
    const std::uint32_t count = arg_count(command);
    std::string out;
    for (std::uint32_t i = 0; i < count && i < kFormattedArgs; ++i) {
        if (i > 0) out += ", ";
        out += written(read_value(arg_at(command, i)));
    }
    if (count > kFormattedArgs) out += fmt::format(", ... ({} more)", count - kFormattedArgs);
    return out;
}

std::uint64_t ms_since_base() {
    const auto now = platform::host::current().clock().now();
    std::lock_guard lock(g_base_mutex);
    if (!g_base) g_base = now;
    // The clock is read before the lock, so another thread may have set a later base in between.
    // Returning 0 then avoids casting a negative difference to a huge unsigned number.
    if (now <= *g_base) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *g_base).count());
}

// Only the first call does any work; a failed attempt is not repeated but leaves hook_failed true.
// The plain load spares later calls the atomic write.
void install() {
    if (g_install_once.load() || g_install_once.exchange(true)) return;
    const bool enumerate_on = shared::probes::is_enabled("KS_ESD_PROBE", "esd");
    g_enumerate.store(enumerate_on);
    auto& host = platform::host::current();
    const std::uintptr_t vtable = host.talk_command_vtable();
    // The handler is the vtable's second entry. Zero becomes a HookError below, so a missing
    // handler and a failed build share one warning.
    const std::uintptr_t handler = mem::plausible_pointer(vtable) ? mem::read_pointer(vtable + 8) : 0;
    auto created = handler == 0
                       ? std::expected<std::unique_ptr<platform::host::Detour>, platform::host::HookError>(
                             std::unexpected(platform::host::HookError{"no talk-command handler is known for this host build"}))
                       : host.create_detour(handler, platform::host::code_address(&on_talk_command));
    if (!created) {
        ks_base::log::warn(kTarget, "SHOP HINTS INACTIVE: the ESD talk detour could not be built: {}", created.error());
        g_hook_failed.store(true);
        return;
    }
    g_detour = std::move(*created);
    // The trampoline must be published before enable: a talk command may enter on_talk_command at
    // once, and with 0 here it would not reach the host. g_detour takes ownership first because
    // the detour must outlive this call.
    g_trampoline.store(g_detour->trampoline());
    if (auto enabled = g_detour->enable(); !enabled) {
        ks_base::log::warn(kTarget, "SHOP HINTS INACTIVE: enabling the ESD talk detour failed: {}", enabled.error());
        g_hook_failed.store(true);
        return;
    }
    ks_base::log::info(kTarget,
                      "ESD talk hook ACTIVE -- shop auto-hints armed on command {} (the regular buy menu). Grep for "
                      "'shop-hints:'.",
                      kShopBuyCommand);
    if (enumerate_on) {
        const auto source = shared::probes::value("KS_ESD_PROBE", "esd").value_or("unknown gate");
        ks_base::log::info(kTarget,
                          "ESD command enumeration ACTIVE (via {}) -- logging every ESD talk command once per (talk_id, "
                          "event_id), and EVERY shop open (id {} buy / {} sell) with its arguments. Grep for 'esd:'.",
                          source, kShopBuyCommand, kShopSellCommand);
    }
}

// The client's work sits inside catch_at_entry and the forwarding call outside it, so an early
// return from the lambda, as for an implausible pointer, still leads on to the host's handler.
bool on_talk_command(std::uintptr_t context, std::uintptr_t command) {
    ks_base::catch_at_entry("esd talk detour", [&] {
        if (!mem::plausible_pointer(context) || !mem::plausible_pointer(command)) return;
        const std::uint32_t talk_id = mem::read<std::uint32_t>(context + 0x08);
        const std::int32_t command_id = i32_at(command);
        const std::uint32_t count = arg_count(command);
        std::int32_t args[4] = {0, 0, 0, 0};
        for (std::uint32_t i = 0; i < count && i < 4; ++i) args[i] = i32_at(arg_at(command, i));

        // Command 119 with a first argument of 2000 moves neither the stamp, the count nor the
        // last command, but it still goes on to enumeration and to the host.
        if (!(command_id == 119 && count > 0 && args[0] == 2000)) record(talk_id, command_id, args);
        if (command_id == kShopBuyCommand) {
            // A row range needs both ends: with one argument, args[1] would be the filled-in 0 and
            // not a real end row.
            if (count >= 2) {
                shop_open(args[0], args[1]);
            } else {
                ks_base::log::warn(kTarget,
                                  "shop-hints: command {} fired with {} argument(s), expected a row range -- nothing "
                                  "hinted for this open",
                                  kShopBuyCommand, count);
            }
        }
        if (g_enumerate.load()) enumerate(talk_id, command_id, command);
    });
    const std::uintptr_t unpatched = g_trampoline.load();
    if (unpatched == 0) {
        ks_base::catch_at_entry("esd talk detour", [] {
            ks_base::log::error(kTarget, "esd: trampoline missing (enable/set race?) -- talk event swallowed");
        });
        return false;
    }
    return platform::host::as_function<TalkCommandFn>(unpatched)(context, command);
}

bool hook_failed() { return g_hook_failed.load(); }

LastTalkCommand last_talk_command() {
    auto locked = last_command().lock();
    if (!locked) return {};
    return **locked;
}

std::uint64_t last_command_stamp() { return g_stamp.load(); }
std::uint64_t command_count() { return g_count.load(); }

namespace test_support {

void set_receivers(ShopOpenReceivers r) { *receivers().lock_ignore_poison() = std::move(r); }
void restore_receivers() { set_receivers(default_receivers()); }

std::optional<ShopOpenSpan> last_shop_open() {
    auto locked = last_span().lock();
    if (!locked) return std::nullopt;
    return **locked;
}

std::uint64_t overflow_count() {
    auto s = seen().lock_ignore_poison();
    return s->has_value() ? (*s)->overflow : 0;
}

void reset() {
    g_install_once.store(false);
    g_enumerate.store(false);
    g_hook_failed.store(false);
    g_trampoline.store(0);
    g_detour.reset();
    g_stamp.store(0);
    g_count.store(0);
    // Clearing the poison matters as much as resetting the values: the plain lock() used by the
    // detour would otherwise keep refusing after a test that panicked.
    last_command().clear_poison();
    last_span().clear_poison();
    seen().clear_poison();
    *last_command().lock_ignore_poison() = {};
    *last_span().lock_ignore_poison() = std::nullopt;
    *seen().lock_ignore_poison() = std::nullopt;
    restore_receivers();
    std::lock_guard lock(g_base_mutex);
    g_base.reset();
}

}  // namespace test_support

}  // namespace kestrune_tessary::esd_probe
