// The log view: a scripted connection log drawn in the pieces' colours with the lines' alphas,
// word-wrapped, and following its end until the player scrolls up.

#include "overlay_support.hpp"

namespace overlay_test {
namespace {

namespace tc = tessary_rs::client;
using tessary_rs::protocol::TextColor;

// Feeds hand-built lines to the driver's log and checks what the renderer recorded for the log
// view: glyph colours and alphas, row breaks, scroll position and the legend above it. Small
// helpers build players, text parts and lines; start() then brings a session to rest in the
// disconnected state with an empty log. From there a test appends lines, runs a few frames and
// looks up the log's child window in the resulting frame record. The WindowInfo pointers point
// into that record, so they have to be looked up again once a newer frame is assigned over it.
tc::PlayerPtr player(const std::string& name, std::uint32_t slot) {
    auto p = std::make_shared<tc::PlayerRecord>();
    p->alias = name;
    p->name = tessary_rs::intern(name);
    p->game = tessary_rs::intern("Kestrune");
    p->slot = slot;
    return p;
}

tc::part::Plain plain(std::string text) { return tc::part::Plain{std::move(text)}; }

// The three flags are independent, so a test can set two at once and see which of them decides the
// colour.
tc::part::Item item(std::string name, bool progression, bool useful, bool trap) {
    tc::part::Item i;
    i.name = tessary_rs::intern(name);
    i.progression = progression;
    i.useful = useful;
    i.trap = trap;
    return i;
}

// The receiver goes on the send and on its item, the finder on the item as its sender. What is
// printed comes from the parts alone, so whom a line concerns and what it says can be set apart.
tc::RichText item_send(tc::PlayerPtr finder, tc::PlayerPtr receiver, std::vector<tc::TextPart> parts) {
    tc::RichText line;
    tc::print::ItemSend send;
    send.receiving = receiver;
    send.item.sender = finder;
    send.item.receiver = receiver;
    line.fields = send;
    line.parts = std::move(parts);
    return line;
}

tc::RichText line_of(tc::PrintFields fields, std::vector<tc::TextPart> parts) {
    tc::RichText line;
    line.fields = std::move(fields);
    line.parts = std::move(parts);
    return line;
}

// Alpha goes into the top byte, above blue, green and red: 0x0000EE with alpha 170 (0xAA) gives
// 0xAA0000EE, a dimmed red.
std::uint32_t vertex_colour(std::uint32_t bgr, std::uint8_t alpha) { return (std::uint32_t{alpha} << 24) | bgr; }

// Searches for a fragment because the child's name begins with its parent's full name, whose title
// part changes. Returns null when the log was not drawn; otherwise the pointer lives as long as
// the frame passed in.
const WindowInfo* log_view(const FrameRecord& frame) {
    for (const auto& w : frame.windows)
        if (w.name.find("###ty-client-overlay/#log_") != std::string::npos) return &w;
    return nullptr;
}

class LogViewTest : public OverlayTest {
protected:
    // Tarn is the name that the colour test treats as the player's own. The log is cleared after
    // the wait, since lines logged by the connection attempt would otherwise stand before the
    // test's own.
    OverlaySession& start() {
        auto config = no_slot_config();
        config.slot = "Tarn";
        auto& session = install(config);
        EXPECT_TRUE(frames_until([&] { return session.driver.client && session.driver.client->disconnected(); }));
        session.driver.log.clear();
        return session;
    }
};

TEST_F(LogViewTest, PiecesAreColouredAndLinesAboutOthersDimmed) {
    auto& session = start();
    // The third name differs from the slot's in case alone, which makes it somebody else: it is
    // expected in Wren's colour, and its line dimmed.
    auto tarn = player("Tarn", 1), wren = player("Wren", 2), lower = player("tarn", 3);
    auto& d = session.driver;
    shared::core::log_rich(d, item_send(tarn, wren,
                                        {tc::part::Player{tarn}, plain(" sent "), item("Sword", true, true, false),
                                         plain(" to "), tc::part::Player{wren}, plain(" at "),
                                         tc::part::Location{tessary_rs::intern("Cave"), 1, tarn}}));
    // Useful and trap are both set here. The expected colour differs from that of Mimic, a plain
    // trap, so useful takes precedence; Sword does the same for progression over useful.
    shared::core::log_rich(d, item_send(lower, wren,
                                        {tc::part::Player{lower}, plain(" found "), item("Shield", false, true, true),
                                         plain(" for "), tc::part::PlayerName{"Ghost"}}));
    // Wren is the player who joins and chats, but the text uses other words, so a search for Wren
    // finds just the first line's piece.
    shared::core::log_rich(d, line_of(tc::print::Join{wren, {}}, {plain("Wanderer joined")}));
    shared::core::log_rich(d, line_of(tc::print::Chat{wren, "hi"}, {plain("Chatty says hi")}));
    // Bold names no colour and is expected white like plain text, while black is expected as a mid
    // grey.
    shared::core::log_rich(d, line_of(tc::print::Plain{},
                                      {tc::part::Color{"Refused.", TextColor::Red},
                                       tc::part::Color{"Teal", TextColor::Cyan},
                                       tc::part::Color{"Heavy", TextColor::Bold},
                                       tc::part::Color{"Greyish", TextColor::Black},
                                       tc::part::Entrance{"Gateway"}, item("Mimic", false, false, true),
                                       item("Pebble", false, false, false)}));
    const auto frame = frames(3);
    const WindowInfo* log = log_view(frame);
    ASSERT_NE(log, nullptr) << frame.text;

    struct Case {
        const char* word;
        std::uint32_t bgr;
        std::uint8_t alpha;
    };
    const Case cases[] = {
        {"Tarn", 0xEE00EE, 255},   {"Sword", 0xEF99AF, 255},  {"Wren", 0xD2FAFA, 255},
        {"Cave", 0x7FFF00, 255},   {"tarn", 0xD2FAFA, 170},   {"Shield", 0xE88B6D, 170},
        {"Ghost", 0xD2FAFA, 170},  {"Wanderer", 0xFFFFFF, 170}, {"Chatty", 0xFFFFFF, 255},
        {"Refused.", 0x0000EE, 255}, {"Teal", 0xEEEE00, 255}, {"Heavy", 0xFFFFFF, 255},
        {"Greyish", 0x9C9C9C, 255}, {"Gateway", 0xED9564, 255}, {"Mimic", 0x7280FA, 255},
        {"Pebble", 0xEEEE00, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        auto glyphs = log->glyphs_of(c.word);
        // Without this check a word missing from the view would pass, as the loop below would have
        // nothing to compare.
        ASSERT_FALSE(glyphs.empty()) << log->text;
        for (const auto& g : glyphs) EXPECT_EQ(g.colour, vertex_colour(c.bgr, c.alpha)) << std::hex << g.colour;
    }
}

TEST_F(LogViewTest, WordsWrapAtBlanksAndPiecesKeepOneBlankBetweenThem) {
    auto& session = start();
    auto& d = session.driver;
    // Blanks at the ends vanish, runs shrink to one, and the border between two pieces counts as a
    // blank even without one: "  gam" and "ma   delta " are drawn as "gam ma delta".
    shared::core::log_rich(d, line_of(tc::print::Plain{}, {plain("  gam"), plain("ma   delta ")}));
    shared::core::log_str(d, "row-before");
    shared::core::log_rich(d, line_of(tc::print::Plain{}, {}));
    shared::core::log_str(d, "row-after");
    shared::core::log_str(d, "row-next");
    auto frame = frames(3);
    const WindowInfo* log = log_view(frame);
    ASSERT_NE(log, nullptr);
    EXPECT_NE(log->text.find("gam ma delta\n"), std::string::npos) << log->text;

    // The empty line still takes a row.
    const float row = log->glyphs_of("row-next").front().y0 - log->glyphs_of("row-after").front().y0;
    EXPECT_GT(row, 0.0f);
    // Two neighbouring lines give the height of one row; with the empty line between them, these
    // two must lie twice that apart.
    EXPECT_NEAR(log->glyphs_of("row-after").front().y0 - log->glyphs_of("row-before").front().y0, 2 * row, 1.0f);

    // A long line breaks between words, never inside one.
    d.log.clear();
    std::string long_line;
    for (int i = 0; i < 30; ++i) long_line += fmt::format("word{} ", i);
    shared::core::log_str(d, long_line);
    frame = frames(2);
    log = log_view(frame);
    EXPECT_NE(log->text.find('\n'), std::string::npos) << log->text;
    for (int i = 0; i < 30; ++i) {
        // A word split over two rows would have a break inside it in the recorded text and not be
        // found whole.
        EXPECT_TRUE(log->has_text(fmt::format("word{}", i)));
    }
    for (const auto& g : log->glyphs) EXPECT_LE(g.x1, log->x + log->width + 0.5f);
}

TEST_F(LogViewTest, FollowsTheEndUntilThePlayerScrollsUp) {
    auto& session = start();
    auto& d = session.driver;
    for (int i = 0; i < 80; ++i) shared::core::log_string(d, fmt::format("line {}", i));
    auto frame = frames(6);
    const WindowInfo* log = log_view(frame);
    ASSERT_NE(log, nullptr);
    // If everything fitted, the position and its maximum would both be 0, and the next comparison
    // would hold even for a view that does not follow.
    ASSERT_GT(log->scroll_max_y, 0.0f);
    EXPECT_FLOAT_EQ(log->scroll_y, log->scroll_max_y);

    // New lines keep the view at the end.
    // (A scroll the view asks for takes effect in the library's next frame, and the content's
    // height settles over a few frames.)
    for (int i = 80; i < 85; ++i) shared::core::log_string(d, fmt::format("line {}", i));
    frame = frames(6);
    EXPECT_FLOAT_EQ(log_view(frame)->scroll_y, log_view(frame)->scroll_max_y);
    EXPECT_TRUE(log_view(frame)->has_text("line 84"));

    // Scrolled up: new lines no longer move the view.
    renderer().mouse_move(log_view(frame)->x + 100, log_view(frame)->y + 50);
    // A positive step scrolls up. The library gives the wheel to the window under the pointer,
    // hence the move onto the log first.
    renderer().mouse_wheel(3);
    frame = frames(2);
    const float held = log_view(frame)->scroll_y;
    EXPECT_LT(held, log_view(frame)->scroll_max_y - 1);
    EXPECT_FALSE(overlay().log_follow);
    // The end moves down by five rows while the position stays put, which leaves the newest line
    // below the visible part.
    for (int i = 85; i < 90; ++i) shared::core::log_string(d, fmt::format("line {}", i));
    frame = frames(2);
    EXPECT_FLOAT_EQ(log_view(frame)->scroll_y, held);
    EXPECT_FALSE(log_view(frame)->has_text("line 89"));

    // Back at the end: following resumes.
    renderer().mouse_wheel(-100);
    // The step is far longer than the way left, so the library stops it at the end; arriving there
    // is what turns following on again.
    frames(2);
    EXPECT_TRUE(overlay().log_follow);
    shared::core::log_string(d, "line 90");
    frame = frames(6);
    EXPECT_FLOAT_EQ(log_view(frame)->scroll_y, log_view(frame)->scroll_max_y);
    EXPECT_TRUE(log_view(frame)->has_text("line 90"));

    // Lines stepped over while out of view are drawn in full once scrolled to.
    renderer().mouse_wheel(1000);
    frame = frames(3);
    EXPECT_FLOAT_EQ(log_view(frame)->scroll_y, 0.0f);
    EXPECT_TRUE(log_view(frame)->has_text("line 0 line 1 line 2"));
}

TEST_F(LogViewTest, TheLegendCanBeDismissed) {
    start();
    auto frame = frames(3);
    const WindowInfo* main = frame.find_window("###ty-client-overlay");
    ASSERT_TRUE(main->has_text("[P] progression surface [S] sweep grant this session; sweep: boss that grants the check"));
    // The search includes the bracket because a bare x also occurs in "Export client log". The
    // first glyph of the match is the button to click.
    const auto x = main->glyphs_of("x [P]").front();
    renderer().mouse_move((x.x0 + x.x1) / 2, (x.y0 + x.y1) / 2);
    frame = frames(2);
    // Looked for in the whole frame, since a tooltip is a window of its own.
    EXPECT_TRUE(frame.has_text("Hide this legend (restore it in Settings)"));
    renderer().click();
    frame = frames(3);
    EXPECT_FALSE(overlay().show_log_legend);
    EXPECT_FALSE(frame.has_text("[P] progression surface"));
}

}  // namespace
}  // namespace overlay_test
