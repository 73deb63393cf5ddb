/*
 * Draws the bingo card with ImGui and reports which manual square the player clicked. draw_card
 * scores the marks, sizes the grid to the window, then draws each square: an invisible button
 * takes the mouse, and box, label and status go straight into the window's draw list. Labels are
 * wrapped by measuring text in the current font, so the font scale has to be back to normal before
 * the squares are drawn. Nothing is kept between frames; the card changes only through the marks,
 * pending flags and progress the caller passes in.
 */
#include "kestrune_tessary/bingo/bingo_ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "ks_logic/bingo/lines.hpp"
#include "ks_logic/bingo/squares.hpp"
#include "platform/gfx/render_loop.hpp"

namespace kestrune_tessary::bingo_ui {

namespace bingo = ks_logic::bingo;

namespace {

constexpr float kGap = 6.0f;
const ImVec4 kGold{0.88f, 0.72f, 0.38f, 1.0f};
const ImVec4 kMuted{0.57f, 0.63f, 0.65f, 1.0f};
const ImVec4 kGreen{0.35f, 0.59f, 0.45f, 1.0f};
const ImVec4 kPlainBorder{0.29f, 0.33f, 0.36f, 1.0f};

constexpr ImU32 rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return IM_COL32(r, g, b, a);
}

// Clamps each channel and rounds it to the nearest byte. kGold gives 0.88 * 255 + 0.5 = 224.9, so
// 224 (0xE0), and as a whole the same 0xE0, 0xB8, 0x61 that the headers and the tick badge use.
ImU32 clamped_colour(ImVec4 c) {
    const auto byte = [](float v) {
        return static_cast<std::uint32_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
    };
    return IM_COL32(byte(c.x), byte(c.y), byte(c.z), byte(c.w));
}

// Decodes one code point at `at` (a broken sequence counts as one byte); returns its length.
std::size_t code_point_at(std::string_view s, std::size_t at, char32_t& cp) {
    // `at` must lie inside the string. The lead byte's high bits give the length; a stray
    // continuation byte, a sequence cut off by the end or one with a wrong following byte falls
    // back to 1, so a caller stepping by the length always moves on.
    const auto lead = static_cast<unsigned char>(s[at]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (at + len > s.size()) {
        len = 1;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) {
            len = 1;
            break;
        }
    }
    if (len == 1) {
        cp = lead;
        return 1;
    }
    // The mask strips the length bits from the lead byte, and each following byte adds six bits.
    // For C3 A9 the length is 2 and the mask 0x1F, so 0x03 shifted by six plus 0x29 gives 0xE9.
    cp = lead & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    }
    return len;
}

// The no-break spaces 0xA0 and 0x202F count as blanks too, so a label may also break there.
bool is_blank(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Cuts at blanks; leading, trailing and repeated blanks give no empty words, because a word is
// stored only when `at` has moved past `start`. The views point into `text`, which must outlive
// them.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t cp = 0;
        const std::size_t len = code_point_at(text, at, cp);
        if (is_blank(cp)) {
            if (at > start) {
                words.push_back(text.substr(start, at - start));
            }
            start = at + len;
        }
        at += len;
    }
    if (at > start) {
        words.push_back(text.substr(start, at - start));
    }
    return words;
}

float text_width(std::string_view text) {
    return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
}

// Drops the last whole UTF-8 character.
void pop_character(std::string& line) {
    // Continuation bytes are popped until the lead byte has gone too, so a shortened label does
    // not end in half a character.
    while (!line.empty()) {
        const auto byte = static_cast<unsigned char>(line.back());
        line.pop_back();
        if ((byte & 0xC0) != 0x80) {
            return;
        }
    }
}

struct Goal {
    std::string text;
    bool reached = false;
};

// The headline under the title and whether it is met. `cells` is the full n * n, so a blackout
// needs that many marks. A goal other than the three known ones shows the line text but never
// counts as reached.
Goal goal_of(const bingo::Board& board, std::uint32_t marked, std::size_t cells, std::uint32_t full_lines) {
    if (board.goal == "blackout") {
        return {"Blackout: complete the whole card", marked == cells};
    }
    if (board.goal == "count") {
        return {fmt::format("Complete {} squares", board.count), marked >= board.count};
    }
    return {"Complete a row, column or diagonal", board.goal == "line" && full_lines > 0};
}

// Counter squares read their flags now; the others take their progress from the ledger, and a
// square without collection groups has no counters to read.
ProgressPairs progress_of(const bingo::Cell& cell, const bingo::Acquisitions* acquisitions) {
    if (!cell.counter.empty()) {
        ProgressPairs pairs;
        pairs.reserve(cell.counter.size());
        for (const auto& group : cell.counter) {
            pairs.emplace_back(bingo_state::counter_progress(group), group.target);
        }
        return pairs;
    }
    return bingo_ui::collection_progress(cell.collection, acquisitions);
}

std::string join(const std::vector<std::string>& texts, std::string_view with) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) {
            out += with;
        }
        out += text;
    }
    return out;
}

// The factor the window's own font scale stands at now.
float current_font_scale() {
    // Dividing the size in use by the font's unscaled size gives the window's factor: 24 over a
    // base of 16 is 1.5. draw_card multiplies this factor for the headers and sets it back
    // afterwards.
    const ImFont* font = ImGui::GetFont();
    const float base = font->FontSize * font->Scale * ImGui::GetIO().FontGlobalScale;
    return base > 0 ? ImGui::GetFontSize() / base : 1.0f;
}

}  // namespace

ProgressPairs collection_progress(std::span<const bingo::CollectionGroup> groups, const bingo::Acquisitions* ledger) {
    return bingo::collection_progress(groups, ledger);
}

std::vector<std::string> progress_texts(const ProgressPairs& pairs) {
    std::vector<std::string> texts;
    texts.reserve(pairs.size());
    for (const auto& [progress, target] : pairs) {
        // Capped at the target, so 7 of 5 reads "5/5".
        texts.push_back(fmt::format("{}/{}", std::min(progress, target), target));
    }
    return texts;
}

// Fills lines word by word while they fit `width`. A single word wider than that is kept whole on
// its line and left to the clipping when drawn. Even with max_lines 0 there is one line, as the
// list starts with one.
std::string wrap_label(std::string_view text, float width, std::size_t max_lines) {
    std::vector<std::string> lines(1);
    for (const auto word : split_words(text)) {
        auto& line = lines.back();
        if (line.empty()) {
            line.assign(word);
            continue;
        }
        std::string candidate = fmt::format("{} {}", line, word);
        if (text_width(candidate) <= width) {
            line = std::move(candidate);
            continue;
        }
        if (lines.size() < max_lines) {
            lines.emplace_back(word);
            continue;
        }
        // No line is left for the next word, so the last one is shortened by whole characters
        // until the dots fit and the remaining words are dropped. If nothing fits beside them, the
        // line is just the dots.
        while (!line.empty() && text_width(line + "...") > width) {
            pop_character(line);
        }
        line += "...";
        break;
    }
    return join(lines, "\n");
}

// The first matching kind wins, so a quest or check square that also has a flag keeps its own tag.
// Only flag and counter squares are tagged as both automatic and manual.
std::string_view mode_tag(const bingo::Cell& cell) {
    if (cell.auto_quest) return "AUTO QUEST";
    if (cell.auto_check) return "AUTO CHECK";
    if (cell.state) return "AUTO STATE";
    if (!cell.collection.empty()) return "AUTO ACQUIRE";
    if (cell.flag != 0 || !cell.counter.empty()) return "AUTO / MANUAL";
    return "MANUAL";
}

void draw_text_clamped(ImDrawList& list, ImVec2 at, ImVec4 colour, std::string_view text) {
    list.AddText(at, clamped_colour(colour), text.data(), text.data() + text.size());
}

// Text wider than the box sticks out equally on both sides of centre_x and is cut by the clip
// rectangle, which is intersected with the one already set.
void draw_cell_text(ImDrawList& list, std::string_view text, float centre_x, float top, ImVec2 clip_min,
                    ImVec2 clip_max, ImVec4 colour) {
    list.PushClipRect(clip_min, clip_max, true);
    draw_text_clamped(list, ImVec2(centre_x - text_width(text) / 2.0f, top), colour, text);
    list.PopClipRect();
}

// Splits at line breaks and centres the lines as a block. In a box 60 high, two lines at font size
// 16 make a block of 32 and start 14 below the top; a block taller than the box starts at the top,
// so its first lines stay visible.
void draw_label_lines(ImDrawList& list, std::string_view text, ImVec2 clip_min, ImVec2 clip_max, float centre_x,
                      float font_size, ImU32 colour) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const float block = static_cast<float>(lines.size()) * font_size;
    float y = clip_min.y + std::max(0.0f, (clip_max.y - clip_min.y - block) / 2.0f);
    list.PushClipRect(clip_min, clip_max, true);
    for (const auto line : lines) {
        list.AddText(ImVec2(centre_x - text_width(line) / 2.0f, y), colour, line.data(), line.data() + line.size());
        y += font_size;
    }
    list.PopClipRect();
}

void objective_tooltip(const bingo::Cell& cell, bool marked, bool pending, const ProgressPairs& progress,
                       float display_width) {
    ImGui::BeginTooltip();
    // Wraps at 360 pixels, or less on a narrow display to leave 40 free.
    ImGui::PushTextWrapPos(std::min(display_width - 40.0f, 360.0f));
    ImGui::TextUnformatted(cell.label.c_str());
    if (!cell.manual) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
        ImGui::TextUnformatted(cell.region.c_str());
        ImGui::PopStyleColor();
    } else {
        // One explanation at most, by the first kind that matches; a manual square of no automatic
        // kind gets only the reminder about clicking.
        const char* explanation = nullptr;
        if (cell.auto_quest) {
            explanation =
                "Tracked automatically by the completed NPC hand-in. Having the item or choosing a menu option alone "
                "does not count. Manual marking is also available.";
        } else if (cell.auto_check) {
            explanation =
                "Tracked automatically when you complete the original item check. Its randomized reward may differ; "
                "receiving the item elsewhere does not count.";
        } else if (cell.flag != 0) {
            explanation = "This boss kill is tracked automatically; manual marking is also available.";
        } else if (cell.state) {
            explanation = "Tracked automatically from your character's achieved value; manual marking is also available.";
        } else if (!cell.counter.empty()) {
            explanation =
                "Tracked automatically from qualifying encounters. See contributors and progress below; manual "
                "marking is also available.";
        }
        if (explanation != nullptr) {
            ImGui::TextUnformatted(explanation);
        }
        ImGui::TextUnformatted("Manual objective: click after completing it. Rewards cannot be undone.");
    }
    if (pending && !marked) {
        ImGui::TextUnformatted("Objective earned; waiting for server confirmation.");
    }
    for (const auto& [credit, target] : progress) {
        ImGui::TextUnformatted(fmt::format("Progress: {}/{}", std::min(credit, target), target).c_str());
    }
    for (const auto& group : cell.counter) {
        ImGui::Separator();
        for (const auto& member : group.members) {
            // A member without a flag shows as not done, and flag 0 is never read.
            const bool set = member.flag != 0 && event_flags::get_flag(member.flag);
            ImGui::TextUnformatted(
                fmt::format("{} {} ({})", set ? "[x]" : "[ ]", member.label, member.region).c_str());
        }
    }
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

// Returns {true, location} for the first manual square clicked this frame, else {false, 0}. The
// caller does the claiming; the card itself changes no mark.
std::pair<bool, std::int64_t> draw_card(platform::gfx::Frame& ui, const bingo::Board& board,
                                        std::span<const std::uint8_t> marks, std::span<const std::uint8_t> pending,
                                        const bingo::Acquisitions* acquisitions,
                                        const std::vector<ProgressPairs>* counter_progress) {
    std::pair<bool, std::int64_t> claim{false, 0};
    const std::uint64_t n = board.size;
    const std::size_t cells = board.cells.size();
    // A size of 0 would divide by zero below, and marks or pending flags shorter than the cells
    // would be read past their end, so nothing is drawn.
    if (n == 0 || marks.size() < cells || pending.size() < cells) {
        return claim;
    }

    const bingo::LineScore score = bingo::evaluate_lines(marks.first(cells), n);
    std::uint32_t marked = 0;
    // The marks are summed as numbers, so each must be 0 or 1 for the total to be the number of
    // marked squares.
    for (std::size_t i = 0; i < cells; ++i) {
        marked += marks[i];
    }
    const Goal goal = goal_of(board, marked, n * n, score.full_lines);

    ImGui::TextColored(kGold, "%s", goal.reached ? "BINGO!  Goal complete" : "YOUR BINGO CARD");
    ImGui::TextWrapped("%s", goal.text.c_str());
    ImGui::TextColored(kMuted, "%s",
                       fmt::format("{}/{} squares    Best line: {}/{}    Lines: {}", marked, n * n, score.best_line, n,
                                   score.full_lines)
                           .c_str());
    ImGui::Spacing();

    // Taken before the header scale is set; the square layout below relies on the normal size.
    const float font = ImGui::GetFontSize();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float nf = static_cast<float>(n);
    const float gaps = (nf - 1.0f) * kGap;
    const bool five = n == 5;
    // The width left after the gaps is shared out: 524 pixels and five columns give (524 - 24) / 5
    // = 100. The minimum of 40 or 160 wins in a narrow window, and the grid then runs wider than
    // the space.
    const float column = std::max((avail.x - gaps) / nf, five ? 40.0f : 160.0f);
    const float header = std::max(1.6f * font + 12.0f, 36.0f);
    float row = std::clamp(column, 100.0f, 180.0f);
    // Only a card of five is squeezed to fit the height, leaving 6 font heights and 32 pixels
    // below the grid. With font 16 and 600 pixels of height, the header takes 37.6 and a row gets
    // (600 - 37.6 - 6 - 128 - 24) / 5 = 80.9. A row keeps at least 3 font heights and 28 pixels,
    // here 76, however low the window is.
    if (five) {
        const float avail_height = std::min(avail.y, ui.display_height() - origin.y - 20.0f);
        float fit = (avail_height - header - kGap - (6.0f * font + 32.0f) - gaps) / 5.0f;
        fit = std::max(fit, 3.0f * font + 28.0f);
        row = std::min(row, fit);
    }

    ImDrawList& list = *ImGui::GetWindowDrawList();

    // Column headers, in a larger font.
    const float scale = current_font_scale();
    ImGui::SetWindowFontScale(scale * 1.6f);
    for (std::uint64_t c = 0; c < n; ++c) {
        const ImVec2 min(origin.x + static_cast<float>(c) * (column + kGap), origin.y);
        const ImVec2 max(min.x + column, min.y + header);
        list.AddRectFilled(min, max, rgba(0x3B, 0x33, 0x24, 0xFF), 4.0f);
        // Indexing "BINGO" is within bounds because it is used only when n is 5; other sizes are
        // numbered from 1.
        const std::string letter = five ? std::string(1, "BINGO"[c]) : std::to_string(c + 1);
        const ImVec2 size = ImGui::CalcTextSize(letter.c_str());
        list.AddText(ImVec2(min.x + (column - size.x) / 2.0f, min.y + (header - size.y) / 2.0f),
                     rgba(0xE0, 0xB8, 0x61, 0xFF), letter.c_str());
    }
    // Must come before the squares: text_width measures in the font in use, so labels would
    // otherwise be wrapped for letters 1.6 times too large.
    ImGui::SetWindowFontScale(scale);

    for (std::size_t i = 0; i < cells; ++i) {
        const bingo::Cell& cell = board.cells[i];
        const bool is_marked = marks[i] != 0;
        const bool is_pending = pending[i] != 0;
        // Cells are stored row by row: on a card of five, cell 7 is in column 2 of row 1, both
        // counted from 0.
        const float x = origin.x + static_cast<float>(i % n) * (column + kGap);
        const float y = origin.y + header + kGap + static_cast<float>(i / n) * (row + kGap);
        const ImVec2 min(x, y);
        const ImVec2 max(x + column, y + row);

        ImGui::SetCursorScreenPos(min);
        // The index in the id keeps the buttons apart, as ImGui tells items in a window by their
        // id.
        const bool clicked = ImGui::InvisibleButton(fmt::format("bingo-square-{}", i).c_str(), ImVec2(column, row));
        // A pending square cannot be claimed again while it waits for the server, and the first
        // click found is kept.
        if (clicked && cell.manual && !is_pending && !claim.first) {
            claim = {true, cell.location};
        }
        // Asks about the last item submitted, so it has to follow the button before any other
        // item.
        const bool hovered = ImGui::IsItemHovered();

        const ImU32 fill = is_marked ? rgba(0x1F, 0x45, 0x38, 0xFF)
                           : hovered ? rgba(0x2E, 0x36, 0x3D, 0xFF)
                                     : rgba(0x1F, 0x26, 0x2E, 0xFF);
        // The draw list paints in call order, so the fill goes first and border, number, badge and
        // text land on top of it.
        list.AddRectFilled(min, max, fill, 6.0f);
        const bool on_line = score.on_full_line[i] != 0;
        // A full line outranks the plain marked and pending colours and also gets the thicker
        // border.
        const ImVec4 border = on_line ? kGold : is_marked ? kGreen : is_pending ? kGold : kPlainBorder;
        list.AddRect(min, max, clamped_colour(border), 6.0f, 0, on_line ? 2.5f : 1.0f);

        draw_text_clamped(list, ImVec2(x + 9.0f, y + 8.0f), kMuted, fmt::format("{:02}", i + 1));

        if (is_marked) {
            const ImVec2 centre(x + column - 17.0f, y + 16.0f);
            list.AddCircleFilled(centre, 10.0f, rgba(0xE0, 0xB8, 0x61, 0xFF));
            const ImU32 tick = rgba(0x14, 0x29, 0x21, 0xFF);
            const ImVec2 corner(centre.x - 1.0f, centre.y + 4.0f);
            list.AddLine(ImVec2(centre.x - 5.0f, centre.y), corner, tick, 2.0f);
            list.AddLine(corner, ImVec2(centre.x + 5.0f, centre.y - 4.0f), tick, 2.0f);
        }

        const float top = y + font + 14.0f;
        const float bottom = y + row - font - 16.0f;
        // Counts how many lines fit between the number and the status: with font 16 and row 100
        // the space is 68 - 30 = 38, so 2 lines. At the smallest row the space is just under one
        // line, hence the minimum of 1.
        const auto lines = static_cast<std::size_t>(std::max(1.0f, std::floor((bottom - top) / font)));
        draw_label_lines(list, wrap_label(cell.label, column - 18.0f, lines), ImVec2(x + 9.0f, top),
                         ImVec2(x + column - 8.0f, bottom), x + column / 2.0f, font, rgba(0xED, 0xEB, 0xDB, 0xFF));

        // Counter squares read a flag per member: the tick's last pass has them counted already.
        const bool counted = counter_progress != nullptr && counter_progress->size() == cells && !cell.counter.empty();
        // Without a table of the right size the counters are read from the flags here instead.
        const ProgressPairs progress = counted ? (*counter_progress)[i] : progress_of(cell, acquisitions);
        std::string status;
        // A confirmed mark outranks a pending one. Manual squares show their tag, so their
        // progress appears only in the tooltip; a square with no progress to show falls back to
        // its region.
        if (is_marked) {
            status = "COMPLETE";
        } else if (is_pending) {
            status = "SYNCING...";
        } else if (cell.manual) {
            status = mode_tag(cell);
        } else if (!progress.empty()) {
            status = join(progress_texts(progress), "  ");
        } else {
            status = wrap_label(cell.region, column - 18.0f, 1);
        }
        const float status_top = y + row - font - 8.0f;
        draw_cell_text(list, status, x + column / 2.0f, status_top, ImVec2(x + 9.0f, status_top),
                       ImVec2(x + column - 7.0f, y + row - 4.0f), is_marked || is_pending ? kGold : kMuted);

        if (hovered) {
            objective_tooltip(cell, is_marked, is_pending, progress, ui.display_width());
        }
    }

    // The buttons moved the cursor from cell to cell and draw list calls take up no layout space.
    // Going back to the origin and reserving the whole grid with one Dummy makes the text below
    // start under the last row.
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(ImVec2(nf * column + gaps, header + kGap + nf * row + gaps));

    ImGui::TextWrapped("Hover a square for the full objective.");
    // The advice to click appears only if the card has a manual square.
    if (std::any_of(board.cells.begin(), board.cells.end(), [](const bingo::Cell& c) { return c.manual; })) {
        ImGui::TextWrapped("Click completed objectives to claim. Marks are permanent.");
    }
    if (!board.line_sweep.empty()) {
        if (score.full_lines > 0) {
            ImGui::TextWrapped("First-line bonus unlocked.");
        } else {
            ImGui::TextWrapped("%s",
                               fmt::format("First line unlocks up to {} bonus checks.", board.line_sweep.size()).c_str());
        }
    }
    if (ImGui::CollapsingHeader("Map help")) {
        ImGui::TextWrapped(
            "F10: Progression items only highlights mapped bingo targets. Turn off In-logic only to include locked "
            "targets. Some state, collection and ordinary-enemy objectives appear only on this card.");
    }
    ImGui::Separator();
    return claim;
}

}  // namespace kestrune_tessary::bingo_ui
