#pragma once
// Widgets the overlay's windows share.

#include <imgui.h>

#include <string>

#include "shared/overlay/text_input_history.hpp"

namespace shared::overlay {

// A text field over `text` (grown as typed), with a greyed `hint` while empty when one is given;
// with a `history` Up and Down walk it. True as the library's text field answers (Enter with
// ImGuiInputTextFlags_EnterReturnsTrue, else an edit).
bool input_text(const char* label, const char* hint, std::string& text, ImGuiInputTextFlags flags,
                TextInputHistory* history);

}  // namespace shared::overlay
