#pragma once
// Key codes as the game window's messages carry them (the platform's virtual-key numbers). The
// hook hands keys to the user interface under these same numbers, and maps the library's named
// keys (Tab, arrows, Insert, Escape, A/C/V/X/Y/Z, ...) onto them, so the overlay can ask for
// `ImGui::IsKeyPressed(platform::gfx::keys::kF5)` or for `ImGuiKey_Escape` through the key map.

namespace platform::gfx::keys {

inline constexpr int kBackspace = 0x08;
inline constexpr int kTab = 0x09;
inline constexpr int kEnter = 0x0D;
inline constexpr int kShift = 0x10;
inline constexpr int kControl = 0x11;
inline constexpr int kAlt = 0x12;
inline constexpr int kEscape = 0x1B;
inline constexpr int kSpace = 0x20;
inline constexpr int kPageUp = 0x21;
inline constexpr int kPageDown = 0x22;
inline constexpr int kEnd = 0x23;
inline constexpr int kHome = 0x24;
inline constexpr int kLeft = 0x25;
inline constexpr int kUp = 0x26;
inline constexpr int kRight = 0x27;
inline constexpr int kDown = 0x28;
inline constexpr int kInsert = 0x2D;
inline constexpr int kDelete = 0x2E;
// The keypad's Enter shares its code with Enter on the platform; the hook tells it apart by the
// message's extended-key bit and files it 256 higher.
inline constexpr int kKeypadEnter = 0x10D;

// 'A' to 'Z' and '0' to '9' are their own codes.
constexpr int letter(char upper) { return upper; }
// F1 to F24.
constexpr int function_key(int n) { return 0x70 + n - 1; }

inline constexpr int kF5 = function_key(5);
inline constexpr int kF6 = function_key(6);
inline constexpr int kF7 = function_key(7);
inline constexpr int kF8 = function_key(8);
inline constexpr int kF9 = function_key(9);
inline constexpr int kF11 = function_key(11);

// Codes below this reach the user interface.
inline constexpr int kKeyCount = 512;

}  // namespace platform::gfx::keys
