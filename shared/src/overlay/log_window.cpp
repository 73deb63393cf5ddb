// The log view of the client window: the connection log, line by line, coloured by piece and
// dimmed for lines about other players, following its end unless the player scrolls up.

#include <imgui.h>

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "shared/core.hpp"
#include "shared/core_driver.hpp"
#include "shared/overlay.hpp"

namespace shared::overlay {

namespace {

namespace tc = tessary_rs::client;
using tessary_rs::protocol::TextColor;

// Colours are packed with blue in the high byte and red in the low one, while the notes beside
// them read red, green, blue: 0xD2FAFA is red 0xFA (250), green 0xFA (250), blue 0xD2 (210).
constexpr std::uint32_t kOwnPlayer = 0xEE00EE;      // 238, 0, 238
constexpr std::uint32_t kOtherPlayer = 0xD2FAFA;    // 250, 250, 210
constexpr std::uint32_t kProgression = 0xEF99AF;    // 175, 153, 239
constexpr std::uint32_t kUseful = 0xE88B6D;         // 109, 139, 232
constexpr std::uint32_t kTrap = 0x7280FA;           // 250, 128, 114
constexpr std::uint32_t kPlainItem = 0xEEEE00;      // 0, 238, 238
constexpr std::uint32_t kLocation = 0x7FFF00;       // 0, 255, 127
constexpr std::uint32_t kEntrance = 0xED9564;       // 100, 149, 237
// A mid grey, not true black.
constexpr std::uint32_t kBlack = 0x9C9C9C;          // 156, 156, 156
constexpr std::uint32_t kRed = 0x0000EE;            // 238, 0, 0
constexpr std::uint32_t kWhite = 0xFFFFFF;

// A null player is nobody's own. The match is on the exact slot name.
bool is_own(const tc::PlayerPtr& player, std::string_view own_slot) {
    return player && player->name.view() == own_slot;
}

ImVec4 to_colour(std::uint32_t bgr, std::uint8_t alpha) {
    return ImVec4(static_cast<float>(bgr & 0xFF) / 255.0f, static_cast<float>((bgr >> 8) & 0xFF) / 255.0f,
                  static_cast<float>((bgr >> 16) & 0xFF) / 255.0f, static_cast<float>(alpha) / 255.0f);
}

// The view points into the driver's configuration, so it must not be kept beyond the current use.
// It is empty without a driver.
std::string_view saved_slot(core::Session& session) {
    core::ConnectionDriver* d = session.connection_driver();
    return d ? std::string_view(d->config.slot) : std::string_view();
}

// One line, word by word: words wrap at blanks and keep one blank's width between them, also
// between pieces that abut.
void draw_log_line(ModOverlay& mod, const core::LogEntry& entry, std::uint8_t alpha, std::string_view own_slot) {
    // At least one pixel, so a window squeezed to nothing still gives a positive width.
    const float avail = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const float space = ImGui::CalcTextSize(" ").x;
    // Width of the current row so far. With 100 available, a blank of 5 and words of 40, 50 and
    // 30: the second makes 95 and stays, the third would make 130 and starts a new row at 30.
    float w = 0.0f;
    bool first = true;
    for (const tc::TextPart& part : entry.text.parts) {
        const ImVec4 colour = to_colour(piece_color(part, own_slot), alpha);
        const std::string text = mod.format_message_part(part, entry.appended_at);
        std::string_view rest(text);
        while (!rest.empty()) {
            const std::size_t blank = rest.find(' ');
            const std::string_view word = rest.substr(0, blank);
            rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
            // Blanks in a row give empty words; skipping them shrinks the run to a single gap.
            if (word.empty()) continue;
            const float ww = ImGui::CalcTextSize(word.data(), word.data() + word.size()).x;
            if (first) {
                first = false;
                w = ww;
            } else if (w + space + ww > avail) {
                // Without SameLine the next text starts a new row. A word wider than the window
                // gets a row to itself and is not broken.
                w = ww;
            } else {
                ImGui::SameLine(0.0f, space);
                w += space + ww;
            }
            ImGui::PushStyleColor(ImGuiCol_Text, colour);
            ImGui::TextUnformatted(word.data(), word.data() + word.size());
            ImGui::PopStyleColor();
        }
    }
    // An entry without a single word still takes up one row.
    if (first) ImGui::TextUnformatted("");
}

}  // namespace

std::uint32_t piece_color(const tc::TextPart& part, std::string_view own_slot) {
    struct Visit {
        std::string_view own;
        std::uint32_t operator()(const tc::part::Player& p) const { return is_own(p.player, own) ? kOwnPlayer : kOtherPlayer; }
        std::uint32_t operator()(const tc::part::PlayerName&) const { return kOtherPlayer; }
        std::uint32_t operator()(const tc::part::Item& i) const {
            // The order decides for items with several flags: progression wins over useful, and
            // useful over trap.
            if (i.progression) return kProgression;
            if (i.useful) return kUseful;
            if (i.trap) return kTrap;
            return kPlainItem;
        }
        std::uint32_t operator()(const tc::part::Location&) const { return kLocation; }
        std::uint32_t operator()(const tc::part::Entrance&) const { return kEntrance; }
        std::uint32_t operator()(const tc::part::Color& c) const {
            switch (c.color) {
                case TextColor::Black: return kBlack;
                case TextColor::Red: return kRed;
                case TextColor::Green: return kLocation;
                case TextColor::Yellow: return kOtherPlayer;
                case TextColor::Blue: return kEntrance;
                case TextColor::Magenta: return kOwnPlayer;
                case TextColor::Cyan: return kPlainItem;
                default: return kWhite;
            }
        }
        std::uint32_t operator()(const tc::part::Plain&) const { return kWhite; }
    };
    return std::visit(Visit{own_slot}, part);
}

// Item lines are full when the player receives, owns or sent the item, and otherwise dimmed to 170
// of 255, about two thirds. The remaining kinds depend on the kind alone.
std::uint8_t line_alpha(const tc::RichText& line, std::string_view own_slot) {
    constexpr std::uint8_t kFull = 255, kDim = 170;
    auto about_me = [&](const tc::PlayerPtr& receiving, const tessary_rs::data::game::LocatedItem& item) {
        return is_own(receiving, own_slot) || is_own(item.receiver, own_slot) || is_own(item.sender, own_slot);
    };
    if (const auto* send = std::get_if<tc::print::ItemSend>(&line.fields)) return about_me(send->receiving, send->item) ? kFull : kDim;
    if (const auto* cheat = std::get_if<tc::print::ItemCheat>(&line.fields)) return about_me(cheat->receiving, cheat->item) ? kFull : kDim;
    if (const auto* hint = std::get_if<tc::print::Hint>(&line.fields)) return about_me(hint->receiving, hint->item) ? kFull : kDim;
    if (std::holds_alternative<tc::print::Chat>(line.fields) || std::holds_alternative<tc::print::ServerChat>(line.fields) ||
        std::holds_alternative<tc::print::Tutorial>(line.fields) ||
        std::holds_alternative<tc::print::CommandResult>(line.fields) ||
        std::holds_alternative<tc::print::AdminCommandResult>(line.fields) ||
        std::holds_alternative<tc::print::Plain>(line.fields)) {
        return kFull;
    }
    // Kinds not named above are dimmed.
    return kDim;
}

void draw_log_window(Overlay& o, platform::gfx::Frame&, core::Session& session) {
    // The scrollbar's background shows only while the overlay is visible and its window focused;
    // otherwise its alpha is 0.
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg,
                          ImVec4(20.0f / 255.0f, 17.0f / 255.0f, 12.0f / 255.0f, o.visible && o.window_focused ? 1.0f : 0.0f));
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, style.WindowPadding.y));
    // Room kept free below the log while the link is neither connected nor connecting. It is
    // computed after the spacing is pushed, so it includes that spacing. As a negative child
    // height it means "all but this much"; 0 takes everything left.
    const float reserve =
        connected_or_connecting(link_state(session)) ? 0.0f : std::ceil(ImGui::GetFrameHeightWithSpacing());
    if (o.show_log_legend) {
        if (ImGui::SmallButton("x##dismiss-log-legend")) o.show_log_legend = false;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Hide this legend (restore it in Settings)");
        ImGui::SameLine();
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(
            "[P] progression surface  [S] sweep grant this session; sweep: boss that grants the check");
        ImGui::PopTextWrapPos();
    }
    if (ImGui::BeginChild("#log", ImVec2(0.0f, -reserve), false,
                          ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysVerticalScrollbar)) {
        draw_log_lines(o, session);
    }
    // EndChild is due even when BeginChild returns false.
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

// Must run inside the scrolling child, since the cursor and scroll calls act on the current
// window. Lines out of view whose height is known are skipped, which keeps a long log cheap to
// draw.
void draw_log_lines(Overlay& o, core::Session& session) {
    ModOverlay plain;
    ModOverlay* mod = session.mod_overlay();
    if (!mod) mod = &plain;
    const std::string_view own = saved_slot(session);
    if (core::ConnectionDriver* d = session.connection_driver()) {
        const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
        const float font_size = ImGui::GetFontSize();
        // Built anew each frame from the entries still in the log, so layouts of removed entries
        // fall away.
        std::unordered_map<const void*, Overlay::LogLineLayout> layout;
        layout.reserve(d->log.size());
        for (const core::LogEntry& entry : d->log) {
            const float top = ImGui::GetCursorPosY();
            // The key is the entry's address, which a later entry may reuse; the time check
            // catches that. Width and font size must match too, because wrapping and so the height
            // depend on them.
            auto known = o.log_layout.find(&entry);
            if (known != o.log_layout.end() && known->second.at == entry.appended_at &&
                known->second.width == width && known->second.font_size == font_size &&
                !ImGui::IsRectVisible(ImVec2(width, known->second.height))) {
                // Moving down by the remembered height keeps the later lines and the scroll range
                // where drawing would have put them.
                ImGui::SetCursorPosY(top + known->second.height);
                layout.emplace(&entry, known->second);
                continue;
            }
            draw_log_line(*mod, entry, line_alpha(entry.text, own), own);
            layout.emplace(&entry, Overlay::LogLineLayout{entry.appended_at, width, font_size,
                                                          ImGui::GetCursorPosY() - top});
        }
        o.log_layout = std::move(layout);
    }

    const float y = ImGui::GetScrollY();
    const float max = ImGui::GetScrollMaxY();
    if (o.log_follow) {
        // Compared with the end last scrolled to, so that new lines are not mistaken for the
        // player scrolling up. With 500 remembered, a new end of 540 and the view at 500,
        // following goes on to 540; with the view at 450 it stops. The smaller value is taken in
        // case the log has shrunk.
        const float seen = std::isnan(max) ? o.log_scroll_max : std::min(o.log_scroll_max, max);
        if (seen > y + 1.0f) {
            o.log_follow = false;
        } else {
            ImGui::SetScrollY(max);
            o.log_scroll_max = max;
        }
    } else if (y >= max - 1.0f) {
        // Scrolling back to within a pixel of the end resumes following.
        o.log_follow = true;
        ImGui::SetScrollY(max);
        o.log_scroll_max = max;
    }
}

}  // namespace shared::overlay
