// The bingo card drawn in headless overlay frames: its texts, its geometry, its claims and its
// tooltips, read back from the frames' draw data.
#include "kestrune_tessary/bingo/bingo_ui.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ks_test/png_pixels.hpp"
#include "ks_test/temp_dir.hpp"
#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"

namespace bingo_card_test {

namespace bingo = ks_logic::bingo;
namespace gfx = platform::gfx;
namespace sim = platform::host::sim;
namespace ui = kestrune_tessary::bingo_ui;

// Draws the bingo card in headless frames and checks what a player would see and what a click
// returns. The fixture's render callback hands its own board, marks, pending list and ledger to
// the card, so a test changes those fields and then runs a frame to see the effect. Replacing the
// board clears the marks and pending list, so they are set afterwards. Hovering and clicking find
// a square by its drawn number, and claims pile up in one list over the whole test. The last test
// compares the drawn positions with the pixels of a screenshot.
constexpr std::uint32_t kGoods = 0x40000000u;

// Forwards each frame to a replaceable callback. The default does nothing, so a frame run before
// the fixture sets its own callback is harmless.
struct CardLoop : gfx::RenderLoop {
    std::function<void(gfx::Frame&)> body = [](gfx::Frame&) {};
    void render(gfx::Frame& frame) override { body(frame); }
};

// Texts count from 1 while locations and flags count from 0: square "01" has location 100 and flag
// 1100, and square "25" of a 5x5 board has 124 and 1124. Every square starts as a plain flag
// square with a line goal.
bingo::Board plain_board(std::uint64_t n) {
    bingo::Board board;
    board.size = n;
    board.version = 3;
    board.goal = "line";
    for (std::uint64_t i = 0; i < n * n; ++i) {
        bingo::Cell cell;
        cell.location = static_cast<std::int64_t>(100 + i);
        cell.flag = static_cast<std::uint32_t>(1100 + i);
        cell.region = "Region " + std::to_string(i + 1);
        cell.label = "Objective " + std::to_string(i + 1);
        board.cells.push_back(cell);
    }
    return board;
}

sim::SimHost::Options no_image() {
    sim::SimHost::Options o;
    o.build = std::nullopt;
    return o;
}

class BingoCard : public ::testing::Test {
protected:
    void SetUp() override {
        host.install();
        auto loop = std::make_unique<CardLoop>();
        // Ownership moves to the hook on the next line, so the raw pointer is kept first; it is
        // the only way left to replace the callback.
        loop_ = loop.get();
        ASSERT_TRUE(hook.install(std::move(loop)).has_value());
        renderer = std::make_unique<gfx::HeadlessRenderer>(hook, gfx::RendererOptions{});
        // The callback captures the fixture and reads its fields anew in each frame, so a field
        // changed between two frames shows in the second one.
        loop_->body = [this](gfx::Frame& frame) {
            // Position and size are set in each frame without a condition, so a new window_width
            // applies at the next frame.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(window_width, 1060));
            ImGui::Begin("Bingo card");
            // Runs inside the open window, where the font and the cursor are valid; tests use it
            // to measure text or to push the card down.
            if (before_card) before_card();
            // An empty ledger is passed as a null pointer, which the card draws as zero progress.
            const auto result = ui::draw_card(frame, board, marks, pending, ledger ? &*ledger : nullptr);
            // The first part of the result says whether a claim was made in this frame, the second
            // is the claimed square's location.
            if (result.first) claims.push_back(result.second);
            ImGui::End();
        };
    }

    // Sizes both lists to the board, 144 entries for a 12x12 one, and clears them. Set marks or
    // pending squares after this call, or they are lost.
    void set_board(bingo::Board b) {
        board = std::move(b);
        marks.assign(board.cells.size(), 0);
        pending.assign(board.cells.size(), 0);
    }

    // Returned by value, so a record can still be read after later frames have been drawn.
    gfx::FrameRecord frame() {
        renderer->run_frames(1);
        return renderer->last_frame();
    }

    // The returned reference points into the record passed in, so the caller must keep that record
    // in a variable for as long as it uses the window.
    const gfx::WindowInfo& card(const gfx::FrameRecord& record) {
        const auto* window = record.find_window("Bingo card");
        EXPECT_NE(window, nullptr);
        return *window;
    }

    // Runs frames with the mouse over the square numbered `number` (1-based, as drawn).
    gfx::FrameRecord hover(const std::string& number) {
        auto record = frame();
        const auto at = card(record).locate(number);
        EXPECT_TRUE(at.has_value()) << number;
        // Moves the pointer off the number and into the body of the square.
        renderer->mouse_move(at->x + 20, at->y + 30);
        // This frame's record is dropped: ImGui settles hovering and the size of a new tooltip
        // over more than one frame, so the next frame is the one to read.
        frame();
        return frame();
    }

    // The click lands wherever the pointer is, so the hover comes first. The three frames after it
    // leave room for both press and release to reach the card.
    void click(const std::string& number) {
        hover(number);
        renderer->click(0);
        renderer->run_frames(3);
    }

    // ImGui gives its tooltip windows names that contain "Tooltip", so their texts are joined by
    // that name. With no tooltip open the result is empty.
    std::string tooltip_text(const gfx::FrameRecord& record) {
        std::string text;
        for (const auto& w : record.windows) {
            if (w.name.find("Tooltip") != std::string::npos) text += w.text;
        }
        return text;
    }

    sim::SimHost host{no_image()};
    sim::EventFlagMan flags{host, {{1}}};
    gfx::GraphicsHook hook;
    CardLoop* loop_ = nullptr;
    // Declared after the hook it is built on, so it is destroyed before it.
    std::unique_ptr<gfx::HeadlessRenderer> renderer;
    float window_width = 1100;
    std::function<void()> before_card;
    bingo::Board board = plain_board(5);
    std::vector<std::uint8_t> marks = std::vector<std::uint8_t>(25, 0);
    std::vector<std::uint8_t> pending = std::vector<std::uint8_t>(25, 0);
    std::optional<bingo::Acquisitions> ledger;
    std::vector<std::int64_t> claims;
};

TEST_F(BingoCard, HeaderGoalAndStatistics) {
    bingo::Board b = plain_board(5);
    b.goal = "count";
    b.count = 10;
    b.line_sweep = {900, 901, 902};
    set_board(b);
    // Squares 1 to 9 fill the first row and four of the second: one full line, a best line of 5/5,
    // and one square short of the goal of 10.
    for (std::size_t i = 0; i < 9; ++i) marks[i] = 1;
    auto record = frame();
    EXPECT_TRUE(record.has_text("YOUR BINGO CARD"));
    EXPECT_TRUE(record.has_text("Complete 10 squares"));
    EXPECT_TRUE(record.has_text("9/25 squares Best line: 5/5 Lines: 1"));
    EXPECT_TRUE(record.has_text("B I N G O"));
    EXPECT_TRUE(record.has_text("First-line bonus unlocked."));
    EXPECT_FALSE(record.has_text("Click completed objectives"));
    EXPECT_TRUE(record.has_text("Hover a square for the full objective."));

    // The tenth mark reaches the count goal, although square 25 completes no further line.
    marks[24] = 1;
    record = frame();
    EXPECT_TRUE(card(record).text.find("BINGO!  Goal complete") != std::string::npos ||
                record.has_text("BINGO! Goal complete"));
    EXPECT_FALSE(record.has_text("YOUR BINGO CARD"));
    EXPECT_TRUE(record.has_text("10/25 squares"));
    EXPECT_TRUE(record.has_text("COMPLETE"));

    b.goal = "line";
    b.line_sweep = {900, 901, 902};
    // This also clears the ten marks, so the line goal starts from an empty card.
    set_board(b);
    record = frame();
    EXPECT_TRUE(record.has_text("Complete a row, column or diagonal"));
    EXPECT_TRUE(record.has_text("First line unlocks up to 3 bonus checks."));
    b.goal = "blackout";
    // Without bonus locations the card must not speak of a first line at all.
    b.line_sweep.clear();
    set_board(b);
    record = frame();
    EXPECT_TRUE(record.has_text("Blackout: complete the whole card"));
    EXPECT_FALSE(record.has_text("First line"));
}

TEST_F(BingoCard, OnlyAManualSquareNotPendingReturnsAClaim) {
    bingo::Board b = plain_board(5);
    b.cells[0].manual = true;
    b.cells[0].flag = 0;
    b.cells[1].manual = true;
    b.cells[1].flag = 0;
    set_board(b);
    // Square 2 is manual like square 1, so being pending is the only thing that can stop its
    // claim.
    pending[1] = 1;

    auto record = hover("02");
    EXPECT_TRUE(record.has_text("SYNCING..."));
    EXPECT_TRUE(record.has_text("MANUAL"));
    EXPECT_TRUE(record.has_text("Click completed objectives to claim. Marks are permanent."));
    const std::string tip = tooltip_text(record);
    EXPECT_NE(tip.find("Objective 2"), std::string::npos) << tip;
    EXPECT_TRUE(gfx::contains_drawn_text(tip, "Objective earned; waiting for server confirmation.")) << tip;
    EXPECT_TRUE(gfx::contains_drawn_text(tip, "Manual objective: click after completing it.")) << tip;

    click("02");  // pending
    click("03");  // not manual
    EXPECT_TRUE(claims.empty());
    click("01");
    // Exactly one entry: each click runs several frames, and the claim must come back in just one
    // of them.
    EXPECT_EQ(claims, (std::vector<std::int64_t>{100}));
}

TEST_F(BingoCard, QuestAndProgressSquares) {
    bingo::Board b = plain_board(5);
    bingo::Cell& quest = b.cells[0];
    quest.manual = true;
    quest.auto_quest = true;
    quest.flag = 0;
    // Two groups, with targets 2 and 1. Only flag 1001 is set below, so the first group reads 1/2
    // and the second stays open.
    quest.counter = {{2,
                      {{1001, "Town", "Hand in the bell", 1, 0}, {1002, "Lake", "Hand in the key", 1, 0}}},
                     {1, {{1003, "Keep", "Either recipient", 1, 0}}}};
    bingo::Cell& collection = b.cells[1];
    collection.flag = 0;
    // Either of two items serves the same goal of 5. The ledger below holds 3 native of one and 1
    // remote of the other, and the square is expected to read 3/5: the two are not added up.
    collection.collection = {{1, {{{{kGoods + 10, kGoods + 11}}, 5, false}}}};
    bingo::Cell& counter = b.cells[2];
    counter.flag = 0;
    // Each foe weighs 2 towards a target of 3, so Foe A alone gives 2/3.
    counter.counter = {{3, {{1004, "Hill", "Foe A", 2, 0}, {1005, "Hill", "Foe B", 2, 0}}}};
    set_board(b);
    ledger.emplace();
    bingo::ensure_initialized(*ledger, {});
    ledger->native[kGoods + 10] = 3;
    ledger->remote[kGoods + 11] = 1;
    flags.set(1001, true);
    flags.set(1004, true);

    auto record = hover("01");
    EXPECT_TRUE(record.has_text("AUTO QUEST"));
    EXPECT_TRUE(record.has_text("3/5"));
    EXPECT_TRUE(record.has_text("2/3"));
    const std::string tip = tooltip_text(record);
    EXPECT_TRUE(gfx::contains_drawn_text(tip, "[x] Hand in the bell (Town)")) << tip;
    EXPECT_TRUE(gfx::contains_drawn_text(tip, "[ ] Hand in the key (Lake)")) << tip;
    EXPECT_TRUE(gfx::contains_drawn_text(tip, "[ ] Either recipient (Keep)")) << tip;
    EXPECT_TRUE(gfx::contains_drawn_text(tip, "Progress: 1/2")) << tip;
    EXPECT_TRUE(gfx::contains_drawn_text(tip, "Tracked automatically by the completed NPC hand-in.")) << tip;

    // With no ledger the collection square still draws, with its progress at 0.
    ledger.reset();
    record = frame();
    EXPECT_TRUE(record.has_text("0/5"));
}

TEST_F(BingoCard, GridGeometry) {
    window_width = 1100;
    set_board(plain_board(12));
    auto record = frame();
    const auto& window = card(record);
    const auto first = window.glyphs_of("01");
    const auto second = window.glyphs_of("02");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // Twelve columns at a step of 166 need 1992 px, more than the 1100 px window, so this checks
    // that columns keep their least width instead of shrinking to fit.
    EXPECT_GE(second.front().x0 - first.front().x0, 166.0f) << "columns of at least 160 plus the gap";
    EXPECT_TRUE(record.has_text("1 2 3"));
    EXPECT_FALSE(record.has_text("B I N G O"));

    // A 5x5 board in a short window: rows shrink to fit, but not below 3 x font + 28.
    set_board(plain_board(5));
    float font = 0;
    // The font size is read while a frame is being drawn and kept for the check that follows it.
    before_card = [&] {
        font = ImGui::GetFontSize();
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 700);  // leaves the card little height
    };
    record = frame();
    const auto& low = card(record);
    const auto r1 = low.glyphs_of("01");
    // Square 6 is the first of the second row, so its distance from square 1 is one row step.
    const auto r2 = low.glyphs_of("06");
    ASSERT_FALSE(r1.empty());
    ASSERT_FALSE(r2.empty());
    // One row's least height plus the gap of 6: with a 13 px font it would be 39 + 28 + 6 = 73.
    EXPECT_NEAR(r2.front().y0 - r1.front().y0, 3 * font + 28 + 6, 1.0f);
}

TEST_F(BingoCard, WrapLabel) {
    struct Case {
        const char* text;
        const char* width_of;  // the width is this text's
        std::size_t lines;
        std::string expected;
    };
    // Runs of any blanks, the Unicode ones included, become one space, and blanks at the ends go.
    // Text left over after the last allowed line ends in "...": at the width of "alpha..." two
    // lines give "alpha" and "beta...". A lone word that is too wide stays whole, but is cut to
    // "sup..." when another word follows. Cuts fall between characters, not inside the two bytes
    // of an accented letter.
    const std::vector<Case> cases{
        {"alpha beta gamma", "alpha beta", 3, "alpha beta\ngamma"},
        {"alpha\u00a0beta\u3000gamma\u2003\tdelta\u0085x", "alpha beta gamma delta x", 1, "alpha beta gamma delta x"},
        {"  spaced   out  ", "spaced out", 2, "spaced out"},
        {"alpha beta gamma delta", "alpha...", 1, "alpha..."},
        {"alpha beta gamma delta", "alpha...", 2, "alpha\nbeta..."},
        {"supercalifragilistic", "sup", 1, "supercalifragilistic"},
        {"supercalifragilistic word", "sup...", 1, "sup..."},
        {"\u00e9t\u00e9 \u00e9t\u00e9", "\u00e9t...", 1, "\u00e9t..."},
        {"", "x", 2, ""},
    };
    std::vector<std::string> got;
    // Widths depend on the current font, so the calls run inside a frame. The list is cleared
    // first because the callback runs again in each frame.
    before_card = [&] {
        got.clear();
        for (const auto& c : cases) got.push_back(ui::wrap_label(c.text, ImGui::CalcTextSize(c.width_of).x, c.lines));
    };
    frame();
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].text;
}

TEST_F(BingoCard, ScreenshotOfTheCard) {
    bingo::Board b = plain_board(5);
    b.cells[3].manual = true;
    b.cells[7].label = "Defeat the guardian of the long bridge before nightfall in the old capital";
    set_board(b);
    // Squares 1, 7, 13, 19 and 25 are a full diagonal; square 3 is a single mark outside it.
    for (const std::size_t i : {0, 6, 12, 18, 24, 2}) marks[i] = 1;
    pending[4] = 1;
    ks_test::TempDir dir;
    const auto png_file = dir.path() / "bingo-card.png";
    // Must be asked for before the frame runs, since it applies to the next one.
    renderer->capture_next_frame(png_file);
    const auto record = frame();
    ASSERT_EQ(record.screenshot, png_file) << record.screenshot_error.value_or("");
    if (const char* keep = std::getenv("KS_BINGO_CARD_PNG")) {
        std::filesystem::copy_file(png_file, keep, std::filesystem::copy_options::overwrite_existing);
    }
    const auto png = ks_test::PngPixels::load(png_file);
    ASSERT_TRUE(png.has_value());

    // Each square's number is drawn 9 px right of and 8 px below its top-left corner; just inside
    // its left edge, below the number, the picture shows the square's fill: green where the
    // square is complete, the plain fill elsewhere (the pending square is not complete yet).
    const ks_test::Rgb complete{0x1F, 0x45, 0x38};
    const ks_test::Rgb plain{0x1F, 0x26, 0x2E};
    // The grid's steps from the numbers of squares 1, 2 and 6 (later numbers also occur in the
    // statistics line above the grid).
    const auto& w = card(record);
    const auto first = w.glyphs_of("01"), second = w.glyphs_of("02"), below = w.glyphs_of("06");
    ASSERT_FALSE(first.empty() || second.empty() || below.empty()) << w.text;
    const float dx = second.front().x0 - first.front().x0, dy = below.front().y0 - first.front().y0;
    // Steps this large keep the sample points of neighbouring squares well apart.
    ASSERT_GT(dx, 40.0f);
    ASSERT_GT(dy, 40.0f);
    for (std::size_t i = 0; i < 25; ++i) {
        // The number starts 9 px inside the square, so 5 px back is 4 px from the left edge, and
        // 20 px down is 28 px below the top. Square 8 (i = 7) is sampled two steps right and one
        // step down.
        const float x = first.front().x0 + static_cast<float>(i % 5) * dx - 5.0f;
        const float y = first.front().y0 + static_cast<float>(i / 5) * dy + 20.0f;
        const auto fill = png->at(x, y);
        EXPECT_TRUE(ks_test::PngPixels::near(fill, marks[i] != 0 ? complete : plain, 3))
            << "square " << i + 1 << ": " << fill[0] << "," << fill[1] << "," << fill[2];
    }
    // The number itself in its muted colour.
    for (const auto& g : first) EXPECT_TRUE(png->shows(g.x0, g.y0, g.x1, g.y1, ks_test::rgb_of_abgr(g.colour), 40));
    // A complete square's status reads COMPLETE, the pending one SYNCING..., both drawn there.
    for (const std::string_view status : {"COMPLETE", "SYNCING..."}) {
        const auto glyphs = w.glyphs_of(status);
        ASSERT_FALSE(glyphs.empty()) << status;
        std::size_t shown = 0;
        for (const auto& g : glyphs) shown += png->shows(g.x0, g.y0, g.x1, g.y1, ks_test::rgb_of_abgr(g.colour), 40) ? 1 : 0;
        // At least 90 % of the glyphs in whole numbers: nine of the ten in "SYNCING...", but all
        // eight of "COMPLETE", since 7 * 10 is less than 72.
        EXPECT_GE(shown * 10, glyphs.size() * 9) << status;
    }
}

}  // namespace bingo_card_test
