#pragma once
// Test support for the overlay: the render-loop object over a session with a real connection
// driver, driven headlessly frame by frame with synthetic input, and the game services it calls.

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "fake_modules.hpp"
#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "platform/gfx/keys.hpp"
#include "shared/error_display.hpp"
#include "shared/lib.hpp"
#include "shared/overlay.hpp"
#include "shared/utils.hpp"

namespace overlay_test {

namespace fs = std::filesystem;
namespace keys = platform::gfx::keys;
using platform::gfx::FrameRecord;
using platform::gfx::WindowInfo;

// The mod directory of this test process: the placement file lands here. The directory is
// located once per process, so it is one folder for all tests of the process.
inline const fs::path& mod_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("ks-overlay-mod-" + std::to_string(::getpid()));
        fs::create_directories(d);
        static shared::testing::FakeModules modules;
        modules.paths = {"/games/kestrune/kestrune.exe", (d / "kestrune_tessary.dll").string()};
        modules.own = 1;
        platform::os::set_module_system(&modules);
        (void)shared::utils::mod_directory();
        platform::os::set_module_system(nullptr);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("ks-overlay-mod-" + std::to_string(::getpid())), ec);
        });
        return d;
    }();
    return dir;
}

// A session with a connection driver whose commands, fatal error and mod part the test sets.
class OverlaySession final : public shared::core::Session {
public:
    explicit OverlaySession(shared::core::ConnectionDriver d) : driver(std::move(d)) {}

    void update(bool not_in_world) override { shared::core::update(*this, not_in_world); }
    shared::core::ConnectionDriver* connection_driver() override { return &driver; }
    bool handle_command(std::string_view command, std::optional<std::string_view> argument) override {
        commands.push_back({std::string(command), argument ? std::optional<std::string>(*argument) : std::nullopt});
        return known.contains(std::string(command));
    }
    std::optional<ks_base::Error> take_pending_fatal_error() override { return std::exchange(fatal, std::nullopt); }
    shared::overlay::ModOverlay* mod_overlay() override { return mod; }

    shared::core::ConnectionDriver driver;
    std::vector<shared::core::QueuedCommand> commands;
    std::set<std::string> known{"!region", "!flag", "!give", "!ExportLog"};
    std::optional<ks_base::Error> fatal;
    shared::overlay::ModOverlay* mod = nullptr;
};

// Game services the overlay calls, switched by the test.
struct GameWorld {
    std::atomic<bool> respec{false};
    std::atomic<bool> player_in_world{false};
    std::atomic<int> cursor_calls{0};
};

class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The placement file an earlier test of the process left would place this test's windows
        // (and a window placed from the file is measured for a frame before it shows): every test
        // starts as a first run does.
        std::error_code ec;
        fs::remove(mod_dir() / shared::overlay::kPlacementFile, ec);
        shared::GameServices services;
        services.respec_active = [w = world_] { return w->respec.load(); };
        services.no_player = [w = world_] { return !w->player_in_world.load(); };
        services.set_overlay_cursor = [w = world_] { ++w->cursor_calls; };
        shared::set_game_services(std::move(services));
    }
    void TearDown() override {
        uninstall();
        shared::set_game_services({});
    }

    // Installs the overlay over a session whose driver starts from `config`.
    OverlaySession& install(shared::config::RawConfig config) {
        auto built = shared::core::connect_from_config("Kestrune", harness.services(std::move(config)));
        EXPECT_TRUE(built.has_value());
        auto session = std::make_unique<OverlaySession>(std::move(*built));
        session_ = session.get();
        handle_ = shared::CoreHandle(std::move(session));
        auto loop = std::make_unique<shared::error_display::ErrorDisplay>(shared::overlay::Overlay(), handle_);
        display_ = loop.get();
        EXPECT_TRUE(hook_->install(std::move(loop)).has_value());
        renderer_ = std::make_unique<platform::gfx::HeadlessRenderer>(*hook_, options_);
        return *session_;
    }

    // Fatal-error-only mode.
    void install_fatal(ks_base::Error error) {
        auto loop = std::make_unique<shared::error_display::ErrorDisplay>(std::move(error));
        display_ = loop.get();
        EXPECT_TRUE(hook_->install(std::move(loop)).has_value());
        renderer_ = std::make_unique<platform::gfx::HeadlessRenderer>(*hook_, options_);
    }

    // Drops the installed overlay, so that the next install starts afresh.
    void uninstall() {
        renderer_.reset();
        hook_ = std::make_unique<platform::gfx::GraphicsHook>();
        handle_.reset();
        session_ = nullptr;
        display_ = nullptr;
    }

    shared::overlay::Overlay& overlay() { return *display_->overlay(); }
    platform::gfx::HeadlessRenderer& renderer() { return *renderer_; }

    // Runs `n` frames and returns the last one; every frame records what it drew.
    FrameRecord frames(int n = 1) {
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(renderer_->run_frames(1), 1u) << renderer_->escaped_error().value_or("");
            drawn.push_back(renderer_->last_frame().text);
        }
        return renderer_->last_frame();
    }

    // Pumps the session (as the task thread would) and draws a frame, until `done` holds.
    bool frames_until(const std::function<bool()>& done, bool pump = true) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pump) session_->update(true);
            frames();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Clicks the middle of `text` inside window `window`, in the frames it takes.
    void click_on(std::string_view window, std::string_view text) {
        // A window that a change of the connection's state brings (the shell shows itself while
        // not connected) appears on a frame after the change: give it the frames it takes.
        for (int i = 0; i < 200 && renderer_->last_frame().find_window(window) == nullptr; ++i) frames();
        auto frame = renderer_->last_frame();
        const WindowInfo* w = frame.find_window(window);
        ASSERT_NE(w, nullptr) << "no window " << window << " in: " << frame.text;
        auto at = w->locate(text);
        ASSERT_TRUE(at.has_value()) << "no text \"" << text << "\" in " << window << ": " << w->text;
        renderer_->mouse_move(at->x, at->y);
        renderer_->click();
        frames(2);
    }

    void press(int key) {
        renderer_->key_press(key);
        frames(2);
    }

    void type(std::string_view text) {
        renderer_->type_text(text);
        frames(1);
    }

    const WindowInfo* window(const FrameRecord& frame, std::string_view name) { return frame.find_window(name); }

    driver_test::Harness harness;
    std::shared_ptr<GameWorld> world_ = std::make_shared<GameWorld>();
    std::unique_ptr<platform::gfx::GraphicsHook> hook_ = std::make_unique<platform::gfx::GraphicsHook>();
    platform::gfx::RendererOptions options_{.display_width = 3000, .display_height = 1000};
    std::unique_ptr<platform::gfx::HeadlessRenderer> renderer_;
    shared::CoreHandle handle_;
    OverlaySession* session_ = nullptr;
    shared::error_display::ErrorDisplay* display_ = nullptr;
    // The text of every frame drawn.
    std::vector<std::string> drawn;
};

inline shared::config::RawConfig no_slot_config(std::string url = "ws://127.0.0.1:1") {
    shared::config::RawConfig c;
    c.url = std::move(url);
    return c;
}

}  // namespace overlay_test
