#include "kestrune_tessary/overlay/tracker_window.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/overlay/hint_notices.hpp"
#include "kestrune_tessary/overlay/map_publishing.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "kestrune_tessary/overlay/tracker_regions.hpp"
#include "kestrune_tessary/progression/region.hpp"

namespace kestrune_tessary::core {

namespace lh = ks_logic::lock_hints;
namespace tc = tessary_rs::client;

namespace {

const ImVec4 kYellow(0.9882f, 0.9137f, 0.3098f, 1.0f);

void text(std::string_view s) { ImGui::TextUnformatted(s.data(), s.data() + s.size()); }

void coloured(const ImVec4& colour, std::string_view s) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    text(s);
    ImGui::PopStyleColor();
}

void dim(std::string_view s) { coloured(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled], s); }

void tooltip(const char* s) {
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(s);
        ImGui::EndTooltip();
    }
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

TrackerWindowSize tracker_window_size(float display_w, float display_h, float widest, float item_spacing,
                                      float window_padding, float scrollbar, bool bingo) {
    const float w = finite_or_zero(display_w);
    const float h = finite_or_zero(display_h);
    const float limit = std::max(0.85f * w, kTrackerMinWidth);
    const float content = std::max(kTrackerMinWidth, finite_or_zero(widest) + item_spacing + 2 * window_padding + scrollbar);
    TrackerWindowSize out;
    out.max_width = std::max(0.95f * w, kTrackerMinWidth);
    out.max_height = 0.95f * h;
    if (bingo) {
        out.width = std::min(out.max_width, 980.0f);
        out.height = 0.85f * h;
    } else {
        out.width = std::min(limit, content);
        out.height = kTrackerHeight;
    }
    return out;
}

void queue_purchases(std::vector<lh::LockHintPurchase>& queue, const std::vector<lh::LockHintPurchase>& bought,
                     const std::vector<lh::LockHintPurchase>& purchases) {
    for (const auto& p : purchases) {
        const bool known = std::find(queue.begin(), queue.end(), p) != queue.end() ||
                           std::find(bought.begin(), bought.end(), p) != bought.end();
        if (!known) queue.push_back(p);
    }
}

std::string location_label(const TrackerView& view, std::int64_t id) {
    if (view.location_names) {
        if (auto it = view.location_names->find(id); it != view.location_names->end()) return it->second;
    }
    return fmt::format("(location {})", id);
}

TrackerView build_tracker_view(CoreState& state) {
    TrackerView v;
    v.in_logic_only = state.tracker_in_logic_only;
    v.surface_only = state.tracker_surface_only;
    tc::Client* client = state.driver.connected_client();
    v.connected = client != nullptr;
    const auto* seed = state.seed_config ? &*state.seed_config : nullptr;
    const auto open = build_tracker_regions(state);
    if (client) {
        v.own_slot = static_cast<std::int32_t>(client->slot);
        auto& names = state.tracker_names;
        if (names.connection != state.driver.connections) {
            names = {};
            names.connection = state.driver.connections;
            for (const auto& [id, checked] : client->location_checked) {
                auto name = tessary_rs::data::game::location_name_or_placeholder(client->own_game(), id);
                if (name) names.locations.emplace(id, name->name.str());
            }
        }
        if (names.received != client->received_items.size()) {
            std::set<std::string> items;
            for (const auto& item : client->received_items) items.insert(item.item.item.name.str());
            names.items.assign(items.begin(), items.end());
            names.received = client->received_items.size();
        }
        v.location_names = &names.locations;
        v.items_received = &names.items;
        for (const auto& [id, checked] : client->location_checked) {
            const bool surface = seed && seed->progression_surface.contains(id);
            const bool logic = !seed || !seed->location_regions.contains(id) || in_logic(seed->location_regions, open, id);
            if (checked) ++v.checked;
            if (checked && logic) ++v.in_logic_done;
            if (checked && surface) ++v.surface_done;
            if (logic) ++v.in_logic_total;
            if (surface) ++v.surface_total;
        }
        v.total = client->location_checked.size();
    }
    for (const auto& [id, h] : state.hinted_locations) v.hints.push_back({h.item, h.receiver, id, h.mine, h.found});
    std::stable_sort(v.hints.begin(), v.hints.end(), [](const auto& a, const auto& b) { return a.item < b.item; });

    // Lock hints: priced over the seed's whole progression surface, as the notices are.
    const auto ledger = lock_hint_ledger_view(state);
    if (client && seed && v.total != 0) {
        lh::PriceInputs price;
        price.surface_total = seed->progression_surface.size();
        price.surface_done = v.surface_done;
        price.bought = ledger ? ledger->bought : 0;
        price.hint_points = lh::hint_points(client->hint_cost, v.total);
        price.total_locations = v.total;
        v.credits = lh::credits(price);
        if (ledger && ledger->loaded && !ledger->purchases_disabled) {
            lh::RegionLocks locks;
            const auto goal = region::goal_region_name();
            constexpr std::string_view suffix = " Lock";
            for (const auto& [lock, flag] : seed->region_locks.region_open_flags) {
                if (!lock.ends_with(suffix) || lock.size() == suffix.size()) continue;
                std::string region = lock.substr(0, lock.size() - suffix.size());
                if (goal && region == *goal) continue;
                locks.emplace(std::move(region), lock);
            }
            lh::ScoutNames scouts;
            for (const auto& [id, entry] : scout_proof::cache_copy()) {
                if (entry.player_slot == client->slot) scouts.emplace(id, entry.item_name);
            }
            lh::HintedSet hinted;
            for (const auto& [id, h] : state.hinted_locations) hinted.insert(id);
            for (const auto& b : ledger->bought_hints) {
                if (b.player == v.own_slot) hinted.insert(b.location);
            }
            v.next_lock = lh::next_lock_offer(locks, open, seed->location_regions, scouts, hinted, price);
        }
    }
    return v;
}

void draw_tracker_body(TrackerView& v) {
    // Counters.
    text(fmt::format("checks: {}/{}", v.checked, v.total));
    if (v.hidden != 0) dim(fmt::format("hidden: {} unobtainable in this seed (quest starts in a dropped region)", v.hidden));
    text(fmt::format("in-logic: {}/{}   surface: {}/{}", v.in_logic_done, v.in_logic_total, v.surface_done,
                     v.surface_total));

    // Lock hints.
    if (v.credits) {
        text(fmt::format("lock hints: {}/{} surface checks", v.credits->have, v.credits->cost));
        tooltip("You earn 1 per progression-surface check -- the * rows below.\n"
                "Spend them to publish a real Tessary hint for a region lock.");
        std::visit(
            [&](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, lh::offer::Offer>) {
                    ImGui::SameLine();
                    if (ImGui::SmallButton(fmt::format("Hint next lock ({})###trk-buy-next", o.cost).c_str())) {
                        v.purchases.push_back({o.location, v.own_slot});
                    }
                    tooltip("Hints the next lock you can actually reach, whichever it is.\n"
                            "Which region that turns out to be is what you are paying to find out.");
                } else if constexpr (std::is_same_v<T, lh::offer::CannotAfford>) {
                    ImGui::SameLine();
                    ImGui::BeginDisabled();
                    ImGui::SmallButton(fmt::format("Hint next lock ({} -- have {})###trk-buy-next", o.cost, o.have).c_str());
                    ImGui::EndDisabled();
                } else if constexpr (std::is_same_v<T, lh::offer::AlreadyHinted>) {
                    ImGui::SameLine();
                    coloured(kYellow, "next lock already hinted");
                } else if constexpr (std::is_same_v<T, lh::offer::InAnotherWorld>) {
                    dim(fmt::format("next lock is in another world ({}) -- use !hint", fmt::join(o.regions, ", ")));
                } else if constexpr (std::is_same_v<T, lh::offer::NoLockInReach>) {
                    ImGui::SameLine();
                    dim("no lock within reach -- you are gated on something else");
                }
            },
            v.next_lock);
        ImGui::Separator();
    }

    // Row filters.
    ImGui::Checkbox("in-logic only", &v.in_logic_only);
    ImGui::SameLine();
    ImGui::Checkbox("progression surface only", &v.surface_only);
    ImGui::Separator();
    if (v.total == 0) dim("No location data yet -- connect to a session.");

    // Items received.
    ImGui::Separator();
    const std::size_t received = v.items_received ? v.items_received->size() : 0;
    if (ImGui::CollapsingHeader(fmt::format("Items received ({})###trk-items", received).c_str())) {
        for (std::size_t i = 0; i < received; ++i) text(fmt::format("  {}", (*v.items_received)[i]));
    }

    // Hints: the count is of those not found yet.
    const auto open_hints = std::count_if(v.hints.begin(), v.hints.end(), [](const auto& h) { return !h.found; });
    if (ImGui::CollapsingHeader(fmt::format("Hints ({})###trk-hints", open_hints).c_str())) {
        if (v.hints.empty()) dim("  none yet");
        for (const auto& h : v.hints) {
            const std::string who = h.mine ? fmt::format("for {}", h.player) : fmt::format("hinted by {}", h.player);
            const std::string line = fmt::format("  {} @ {} ({})", h.item, location_label(v, h.location), who);
            if (h.found) {
                dim(line);
            } else {
                coloured(kYellow, line);
            }
        }
    }
}

void draw_tracker_window(CoreState& state, platform::gfx::Frame&) {
    TrackerView view = build_tracker_view(state);
    const ImGuiIO& io = ImGui::GetIO();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float button = ImGui::CalcTextSize("Hint next lock (999 -- have 999)").x + style.ItemSpacing.x;
    float widest = 0.0f;
    auto measure = [&](const std::string& line, float extra = 0.0f) {
        widest = std::max(widest, ImGui::CalcTextSize(line.c_str()).x + extra);
    };
    measure(fmt::format("checks: {}/{}", view.checked, view.total));
    measure(fmt::format("in-logic: {}/{}   surface: {}/{}", view.in_logic_done, view.in_logic_total,
                        view.surface_done, view.surface_total));
    if (view.hidden != 0) measure(fmt::format("hidden: {} unobtainable in this seed", view.hidden));
    if (view.credits) measure(fmt::format("lock hints: {}/{} surface checks", view.credits->have, view.credits->cost), button);
    const auto size = tracker_window_size(io.DisplaySize.x, io.DisplaySize.y, widest, style.ItemSpacing.x,
                                          style.WindowPadding.x, style.ScrollbarSize, false);
    ImGui::SetNextWindowSize(ImVec2(size.width, size.height), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(kTrackerMinWidth, 240.0f), ImVec2(size.max_width, size.max_height));
    bool open = true;
    if (ImGui::Begin(kTrackerTitle.data(), &open, ImGuiWindowFlags_HorizontalScrollbar)) draw_tracker_body(view);
    ImGui::End();

    const auto ledger = lock_hint_ledger_view(state);
    queue_purchases(state.lock_hint_purchase_queue, ledger ? ledger->bought_hints : std::vector<lh::LockHintPurchase>{},
                    view.purchases);
    // The ledger carries the purchases out; it refuses a pair already bought or queued.
    for (const auto& purchase : state.lock_hint_purchase_queue) {
        state.lock_hint_ledger.queue_purchase({purchase.location, static_cast<std::uint32_t>(purchase.player)});
    }
    state.lock_hint_purchase_queue.clear();
    if (!open) state.tracker_open = false;
    state.tracker_in_logic_only = view.in_logic_only;
    state.tracker_surface_only = view.surface_only;
}

void register_tracker_window_step() {
    register_overlay_step(OverlaySlot::tracker_window, [](CoreState& s, const OverlayStepInput& in) {
        if (in.frame) draw_tracker_window(s, *in.frame);
        return std::optional<std::string>{};
    });
}

}  // namespace kestrune_tessary::core
