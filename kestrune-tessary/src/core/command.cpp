#include "kestrune_tessary/core/command.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <vector>

#include "kestrune_tessary/core/core.hpp"
#include "shared/core_driver.hpp"

namespace kestrune_tessary::core {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> tokens_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::mutex& backend_mutex() {
    static std::mutex m;
    return m;
}

GiveBackend& backend_slot() {
    static GiveBackend backend;
    return backend;
}

GiveBackend current_backend() {
    std::lock_guard lock(backend_mutex());
    GiveBackend b = backend_slot();
    if (!b.grant_item) b.grant_item = [](std::uint32_t id, std::int32_t q) { return detour::grant_item(id, q); };
    if (!b.add_item_probe_report) b.add_item_probe_report = [](std::uint32_t id) { return detour::add_item_probe_report(id); };
    if (!b.report_observation) b.report_observation = [](std::uint32_t) { return std::string("observation: none"); };
    return b;
}

void reply(CoreState& core, std::string text) { shared::core::log_string(core.driver, std::move(text)); }

void give(CoreState& core, std::optional<std::string_view> arguments) {
    const auto tokens = tokens_of(arguments.value_or(std::string_view{}));
    std::int32_t full_id = 0;
    if (!tokens.empty()) {
        std::string_view first = tokens[0];
        std::optional<std::int32_t> parsed;
        if (first.size() >= 2 && first.starts_with("0x")) parsed = parse_int_radix(first.substr(2), 16);
        if (!parsed) parsed = parse_int_radix(first, 10);
        full_id = parsed.value_or(0);
    }
    if (full_id == 0) {
        reply(core, std::string(kGiveUsage));
        return;
    }
    std::int32_t quantity = 1;
    if (tokens.size() >= 2) quantity = parse_int_radix(tokens[1], 10).value_or(1);

    const auto id = static_cast<std::uint32_t>(full_id);
    GiveBackend backend = current_backend();
    const detour::GrantOutcome outcome = backend.grant_item(id, quantity);
    const std::string_view outcome_text =
        outcome == detour::GrantOutcome::Unavailable ? "NOT READY (hook down or deferred) -- retry" : "granted";
    reply(core, fmt::format("give {} (category 0x{:08X}, row {}) x{} -> {} | {} | {}", full_id, id & 0xF0000000u,
                            id & 0x0FFFFFFFu, quantity, outcome_text, backend.add_item_probe_report(id),
                            backend.report_observation(id)));
}

}  // namespace

void set_give_backend(GiveBackend backend) {
    std::lock_guard lock(backend_mutex());
    backend_slot() = std::move(backend);
}

std::optional<std::int32_t> parse_int_radix(std::string_view text, unsigned radix) {
    if (radix != 10 && radix != 16) return std::nullopt;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a magnitude so that the lowest value, one past the highest, still fits.
    const std::int64_t limit = negative ? -std::int64_t{std::numeric_limits<std::int32_t>::min()}
                                        : std::int64_t{std::numeric_limits<std::int32_t>::max()};
    std::int64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            digit = static_cast<unsigned>(c - 'a') + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = static_cast<unsigned>(c - 'A') + 10;
        } else {
            return std::nullopt;
        }
        if (digit >= radix) return std::nullopt;
        value = value * radix + digit;
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

bool handle_command(CoreState& core, std::string_view command, std::optional<std::string_view> arguments) {
    if (command == "!give") {
        give(core, arguments);
        return true;
    }
    return false;
}

}  // namespace kestrune_tessary::core
