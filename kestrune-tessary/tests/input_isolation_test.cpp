// Input isolation: what the game reads through the system's input functions while the overlay's
// capture byte hides the gamepad (bit 0), the keyboard (bit 1) or the mouse (bit 2).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kestrune_tessary/host/input.hpp"
#include "platform/os/input.hpp"
#include "shared/error_display.hpp"
#include "ks_base/log.hpp"

namespace input_isolation_test {

namespace input = kestrune_tessary::input;
namespace os_input = platform::os::input;
namespace game = platform::os::input::game;

// Masks, not bit numbers, so tests combine them with |: kKeyboard | kPad is 3.
constexpr std::uint8_t kPad = 1, kKeyboard = 2, kMouse = 4;

// The capture byte, the hook state and the simulated devices outlive a single test, so the fixture
// resets them on both sides. It leaves install_hooks() to each test, because some must first mark
// modules as missing or refuse a detour, and the installation acts on what it finds at that
// moment.
class InputIsolation : public ::testing::Test {
protected:
    void SetUp() override {
        input::test_support::reset_process_state();
        os_input::devices().reset();
        shared::error_display::store_overlay_input_capture(0);
    }
    // Runs even after a failed ASSERT has ended the test body, so a byte left at a nonzero value
    // can't hide input from the next test.
    void TearDown() override {
        shared::error_display::store_overlay_input_capture(0);
        input::test_support::reset_process_state();
        os_input::devices().reset();
    }
    // Replaces the whole byte instead of adding bits: capture(kMouse) after capture(kKeyboard)
    // lets the keyboard through again.
    static void capture(std::uint8_t byte) { shared::error_display::store_overlay_input_capture(byte); }
    // Covers the mouse button codes as well as the keyboard. A press also leaves the
    // since-last-call mark, so the first asynchronous read of a key gives 0x8001.
    static void press_every_key() {
        for (int key = 0; key < 256; ++key) os_input::devices().set_key_down(key, true);
    }
};

// Checks the two decision functions alone, as functions of a capture byte and a key code. They
// need no hooks or devices, hence TEST without the fixture.
TEST(InputFilter, WhichKeyReadsAreHidden) {
    struct Case {
        std::uint8_t capture;
        std::int32_t key;
        bool async_hidden;
        bool key_state_hidden;
    };
    // The two columns differ only for mouse button codes. Key 1 under kKeyboard is hidden from the
    // asynchronous read but not from the key-state read; under kMouse it is the other way round.
    // Code 3 lies between the button codes and counts as a keyboard key in both.
    const Case cases[] = {
        {kKeyboard, 65, true, true},
        {kKeyboard, 16, false, false},   // shift
        {kKeyboard, 93, false, false},   // applications key
        {kKeyboard, 164, false, false},  // left alt
        {kKeyboard, 166, true, true},
        {kKeyboard, 1, true, false},     // a mouse button follows bit 2 in GetKeyState only
        {kKeyboard, 3, true, true},      // not a mouse code
        {kMouse, 1, false, true},        // GetAsyncKeyState follows bit 1 alone
        {kMouse, 2, false, true},
        {kMouse, 4, false, true},
        {kMouse, 5, false, true},
        {kMouse, 6, false, true},
        {kMouse, 3, false, false},
        {kMouse, 65, false, false},
        {kPad, 65, false, false},
        {0, 65, false, false},
        {kKeyboard | kMouse, 0, true, true},
        {kKeyboard, 70000, true, true},  // outside 0..65535: never an always-pass key
        {kKeyboard, -1, true, true},
    };
    for (const auto& c : cases) {
        // The int cast matters: a std::uint8_t streams as a character, so capture 2 would print as
        // a control code.
        SCOPED_TRACE(::testing::Message() << "capture " << int(c.capture) << " key " << c.key);
        EXPECT_EQ(input::hides_async_key(c.capture, c.key), c.async_hidden);
        EXPECT_EQ(input::hides_key_state(c.capture, c.key), c.key_state_hidden);
    }
}

TEST_F(InputIsolation, KeyReadsThroughTheHooksFollowTheCaptureByte) {
    // Opened before the installation, because the lines that install_hooks() writes are the first
    // thing checked.
    ks_base::log::Capture log;
    input::install_hooks();
    // The comparison is exact, so the keyboard-state hooks, which filter the get_key_state reads
    // further down, must install without an Info line of their own.
    EXPECT_EQ(log.messages(ks_base::log::Level::Info),
              (std::vector<std::string>{"input: XInputGetState hooked (gamepad block)",
                                        "input: GetAsyncKeyState hooked (Tobbin keyboard/mouse block)",
                                        "input: DirectInput8Create hooked (keyboard/mouse block)"}));
    press_every_key();
    auto& devices = os_input::devices();

    // With the byte at 0 the hooks answer what the real functions answer.
    EXPECT_EQ(static_cast<std::uint16_t>(game::get_async_key_state(65)), 0x8001u);
    EXPECT_EQ(static_cast<std::uint16_t>(game::get_key_state(1)), 0x8000u);

    // The byte is 3: keyboard and gamepad hidden, mouse visible. That combination separates the
    // two reads of the mouse button codes.
    capture(kKeyboard | kPad);
    const std::size_t real_async = devices.real_calls("GetAsyncKeyState");
    // Up and down again gives key 66 a press made while the keyboard is hidden, which the read
    // after the capture ends must still report.
    os_input::devices().set_key_down(66, false);
    os_input::devices().set_key_down(66, true);
    EXPECT_EQ(game::get_async_key_state(66), 0);
    EXPECT_EQ(devices.real_calls("GetAsyncKeyState"), real_async);  // hidden without the real call
    // Shift passes although the keyboard bit is set, and since this is its first read the low bit
    // is still there.
    EXPECT_EQ(static_cast<std::uint16_t>(game::get_async_key_state(16)), 0x8001u);
    EXPECT_EQ(static_cast<std::uint16_t>(game::get_key_state(1)), 0x8000u);
    EXPECT_EQ(game::get_key_state(65), 0);

    // The press-since-last-call state of a hidden key is kept for the game's next read.
    capture(0);
    // The low bit is spent by a real read. Had the hook called the real function while hiding and
    // then thrown the answer away, this would be 0x8000.
    EXPECT_EQ(static_cast<std::uint16_t>(game::get_async_key_state(66)), 0x8001u);

    capture(kMouse);
    EXPECT_EQ(game::get_key_state(1), 0);
    EXPECT_EQ(static_cast<std::uint16_t>(game::get_key_state(3)), 0x8000u);
    // Only the down bit is compared, as the point is that the mouse bit leaves the asynchronous
    // read of button 1 alone.
    EXPECT_EQ(static_cast<std::uint16_t>(game::get_async_key_state(1)) & 0x8000u, 0x8000u);
}

// The array read is filtered entry by entry, so each of the 256 codes is checked, not just a
// sample.
TEST_F(InputIsolation, TheKeyboardArrayKeepsOnlyTheAlwaysPassKeys) {
    input::install_hooks();
    press_every_key();
    std::array<std::uint8_t, 256> keys{};
    capture(kKeyboard);
    ASSERT_NE(game::get_keyboard_state(keys.data()), 0);
    for (int key = 0; key < 256; ++key) {
        // Ten codes pass: shift, control and alt, the applications key, and 160 to 165, the left
        // and right forms of the three modifiers. 166 is the first one past the range and must
        // read 0.
        const bool passes = key == 16 || key == 17 || key == 18 || key == 93 || (key >= 160 && key <= 165);
        EXPECT_EQ(keys[key], passes ? 0x80 : 0) << "key " << key;
    }
    // Without the keyboard bit the array stays as the real call filled it. The 0x80 in entry 65
    // also shows that the earlier zero was written into the caller's copy and not into the device
    // state.
    capture(kMouse | kPad);
    ASSERT_NE(game::get_keyboard_state(keys.data()), 0);
    EXPECT_EQ(keys[65], 0x80);
    // A failed call passes untouched.
    capture(kKeyboard);
    // The null buffer makes the real call fail. The keyboard bit is set on purpose: a filter that
    // didn't look at the result first would write through the null pointer.
    EXPECT_EQ(game::get_keyboard_state(nullptr), 0);
}

// Hiding blanks the gamepad part of a successful answer and nothing else.
TEST_F(InputIsolation, TheGamepadKeepsItsPacketNumberAndAFailedCallPassesUntouched) {
    input::install_hooks();
    os_input::XInputGamepad pad;
    pad.buttons = 0x1000;
    pad.left_trigger = 200;
    pad.thumb_lx = -12000;
    pad.thumb_ry = 3000;
    os_input::devices().set_pad(pad);

    os_input::XInputState seen;
    ASSERT_EQ(game::xinput_get_state(0, &seen), 0u);
    EXPECT_EQ(seen.gamepad.buttons, 0x1000);
    // Read with the byte at 0, this is the number that the hidden read must repeat, as the pad
    // itself doesn't change in between.
    const std::uint32_t packet = seen.packet_number;

    capture(kPad | kKeyboard);
    os_input::XInputState hidden;
    ASSERT_EQ(game::xinput_get_state(0, &hidden), 0u);
    EXPECT_EQ(hidden.packet_number, packet);
    // Compares the whole block against a default one, so a trigger or stick value that slipped
    // through would fail just as a button would.
    const os_input::XInputGamepad neutral{};
    EXPECT_EQ(std::memcmp(&hidden.gamepad, &neutral, sizeof neutral), 0);

    // Index 1 has no pad. The marks 77 and 5 show that the hook leaves the caller's structure
    // alone on an error, although the gamepad bit is still set.
    os_input::XInputState untouched;
    untouched.packet_number = 77;
    untouched.gamepad.buttons = 5;
    EXPECT_EQ(game::xinput_get_state(1, &untouched), os_input::kErrorDeviceNotConnected);
    EXPECT_EQ(untouched.packet_number, 77u);
    EXPECT_EQ(untouched.gamepad.buttons, 5);
}

// The hook learns a device's kind when it is created. Devices therefore have to be made after
// install_hooks(), through the hooked creation calls, and their reads are then filtered by that
// kind.
TEST_F(InputIsolation, DirectInputDevicesAreTaggedAndHiddenByTheirBits) {
    input::install_hooks();
    auto& devices = os_input::devices();
    // Each device gets its own size and fill byte, so a state that came from the wrong device
    // would be noticed.
    devices.set_device_state(os_input::kGuidSysKeyboard, std::vector<std::uint8_t>(256, 0x80));
    devices.set_device_state(os_input::kGuidSysMouse, std::vector<std::uint8_t>(16, 0x11));
    devices.set_device_state(os_input::kGuidJoystick, std::vector<std::uint8_t>(80, 0x22));

    void* di = nullptr;
    ASSERT_EQ(game::direct_input8_create(&di), os_input::kDiOk);
    void* keyboard = nullptr;
    void* mouse = nullptr;
    void* pad = nullptr;
    ASSERT_EQ(game::create_device(di, os_input::kGuidSysKeyboard, &keyboard), os_input::kDiOk);
    ASSERT_EQ(game::create_device(di, os_input::kGuidSysMouse, &mouse), os_input::kDiOk);
    ASSERT_EQ(game::create_device(di, os_input::kGuidJoystick, &pad), os_input::kDiOk);

    auto state_of = [](void* device, std::uint32_t size) {
        // Prefilled with 0xEE, which no device reports, so neither a zeroed nor a passed-through
        // state can be mistaken for a buffer that was left unwritten.
        std::vector<std::uint8_t> bytes(size, 0xEE);
        EXPECT_EQ(game::get_device_state(device, size, bytes.data()), os_input::kDiOk);
        return bytes;
    };
    auto all = [](const std::vector<std::uint8_t>& bytes, std::uint8_t v) {
        return std::all_of(bytes.begin(), bytes.end(), [v](std::uint8_t b) { return b == v; });
    };

    EXPECT_TRUE(all(state_of(keyboard, 256), 0x80));
    // The gamepad bit has no say over DirectInput: with the byte at 3 the mouse still answers
    // 0x11.
    capture(kKeyboard | kPad);
    EXPECT_TRUE(all(state_of(keyboard, 256), 0));
    EXPECT_TRUE(all(state_of(mouse, 16), 0x11));
    capture(kMouse);
    EXPECT_TRUE(all(state_of(keyboard, 256), 0x80));
    EXPECT_TRUE(all(state_of(mouse, 16), 0));

    // Buffered records: the count drops to 0 and the records the real call took are gone.
    devices.push_device_record(os_input::kGuidSysMouse, os_input::DeviceRecord{.offset = 1, .data = 2});
    std::array<os_input::DeviceRecord, 4> records{};
    // Goes in as the room in the array and comes back as the number of records, so it must be set
    // to 4 again before each call.
    std::uint32_t count = 4;
    EXPECT_EQ(game::get_device_data(mouse, records.data(), &count), os_input::kDiOk);
    EXPECT_EQ(count, 0u);
    capture(0);
    count = 4;
    EXPECT_EQ(game::get_device_data(mouse, records.data(), &count), os_input::kDiOk);
    EXPECT_EQ(count, 0u);

    // An untagged device of another state size: one warning, hidden under either bit.
    ks_base::log::Capture log;
    // With the byte at 0 an untagged device passes and gives no warning; the line appears once
    // something has to be hidden.
    EXPECT_TRUE(all(state_of(pad, 80), 0x22));
    capture(kMouse);
    EXPECT_TRUE(all(state_of(pad, 80), 0));
    capture(kKeyboard);
    EXPECT_TRUE(all(state_of(pad, 80), 0));
    devices.push_device_record(os_input::kGuidJoystick, os_input::DeviceRecord{.offset = 3});
    count = 4;
    EXPECT_EQ(game::get_device_data(pad, records.data(), &count), os_input::kDiOk);
    EXPECT_EQ(count, 0u);
    // Three reads of this device were hidden, two states and one buffered read, yet the warning
    // comes once.
    const auto warnings = log.messages(ks_base::log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], fmt::format("input: DirectInput device {:#x} was not tagged at CreateDevice; blocking it"
                                       "                      under keyboard|mouse",
                                       reinterpret_cast<std::uintptr_t>(pad)));
}

// A device with an unknown GUID is judged by its state size: 256 bytes means keyboard, so the
// mouse bit leaves it readable and no warning is due.
TEST_F(InputIsolation, AKeyboardShapedUntaggedDeviceFollowsTheKeyboardBitWithoutAWarning) {
    input::install_hooks();
    auto& devices = os_input::devices();
    const os_input::Guid other_keyboard{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    devices.set_device_state(other_keyboard, std::vector<std::uint8_t>(256, 0x80));
    void* di = nullptr;
    ASSERT_EQ(game::direct_input8_create(&di), os_input::kDiOk);
    void* device = nullptr;
    ASSERT_EQ(game::create_device(di, other_keyboard, &device), os_input::kDiOk);
    ks_base::log::Capture log;
    std::vector<std::uint8_t> bytes(256);
    capture(kMouse);
    game::get_device_state(device, 256, bytes.data());
    EXPECT_EQ(bytes[10], 0x80);
    capture(kKeyboard);
    game::get_device_state(device, 256, bytes.data());
    EXPECT_EQ(bytes[10], 0);
    EXPECT_TRUE(log.messages(ks_base::log::Level::Warn).empty());
}

TEST_F(InputIsolation, MissingModulesAndRefusedDetoursLeaveTheirHookOut) {
    auto& devices = os_input::devices();
    // Must come before install_hooks(), which looks the functions up once.
    devices.set_module_loaded("xinput1_4.dll", false);
    devices.set_module_loaded("dinput8.dll", false);
    ks_base::log::Capture log;
    input::install_hooks();
    EXPECT_EQ(log.messages(ks_base::log::Level::Warn),
              (std::vector<std::string>{"input: XInputGetState not found — gamepad won't block",
                                        "input: DirectInput8Create not found — kbd/mouse won't block"}));
    // The module loaded later stays unhooked: the game reads the pad as it is.
    devices.set_module_loaded("xinput1_4.dll", true);
    devices.set_pad(os_input::XInputGamepad{.buttons = 1});
    capture(kPad | kKeyboard);
    os_input::XInputState state;
    ASSERT_EQ(game::xinput_get_state(0, &state), 0u);
    EXPECT_EQ(state.gamepad.buttons, 1);

    // A second installation finds the asynchronous hook in place.
    log.clear();
    input::install_hooks();
    // The repeated call is reported instead of placing a second detour on the same function.
    EXPECT_TRUE(log.contains("input: GetAsyncKeyState hook installation attempted twice"));
}

// A hook can fail at two stages, when the detour is made or when it is enabled, and the wording
// tells which. The asynchronous key hook is logged as an error, the other two as warnings.
TEST_F(InputIsolation, FacilityRefusalsAreLoggedWithTheirError) {
    auto& devices = os_input::devices();
    devices.refuse_detour_of("XInputGetState", "no room for a trampoline");
    devices.refuse_enable_of("DirectInput8Create", "patch failed");
    devices.refuse_enable_of("GetAsyncKeyState", "page locked");
    // The keyboard-state hooks fail without a line.
    devices.refuse_detour_of("GetKeyboardState", "no");
    devices.refuse_enable_of("GetKeyState", "no");
    ks_base::log::Capture log;
    input::install_hooks();
    EXPECT_EQ(log.messages(ks_base::log::Level::Warn),
              (std::vector<std::string>{"input: XInputGetState hook failed: no room for a trampoline",
                                        "input: DirectInput8Create enable failed: patch failed"}));
    EXPECT_EQ(log.messages(ks_base::log::Level::Error),
              std::vector<std::string>{
                  "input: GetAsyncKeyState enable failed: page locked; Tobbin controls may leak through the overlay"});
    // The "hooked" lines are written only for a hook that was enabled, so none may appear here.
    EXPECT_TRUE(log.messages(ks_base::log::Level::Info).empty());

    // Whatever was refused reads as the real function does.
    press_every_key();
    // All three bits are set, so a hook that had become active in spite of its refusal would
    // return 0 below.
    capture(kKeyboard | kMouse | kPad);
    EXPECT_NE(game::get_async_key_state(65), 0);
    EXPECT_NE(game::get_key_state(65), 0);
    std::array<std::uint8_t, 256> keys{};
    game::get_keyboard_state(keys.data());
    EXPECT_EQ(keys[65], 0x80);
}

}  // namespace input_isolation_test
