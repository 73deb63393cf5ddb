#pragma once
// The system clipboard, as the Windows clipboard calls shape it: open (no owner window), read or
// replace the Unicode text, close. One program holds it open at a time; an open fails while
// another holder has it. This stand-in keeps the clipboard in the process; tests stand in for
// another program that keeps it open.

#include <optional>
#include <string>

namespace platform::os {

// Opens the clipboard for this thread; false while another holder has it open.
bool open_clipboard();
// Closes it again; false when this thread did not hold it.
bool close_clipboard();
// The Unicode text (UTF-16, zero-terminated as stored); nothing when the clipboard holds none or
// is not open.
std::optional<std::u16string> clipboard_unicode_text();
// Empties the clipboard (needed before setting new data); false when it is not open.
bool empty_clipboard();
// Sets the Unicode text; false when it is not open.
bool set_clipboard_unicode_text(std::u16string text);

// Another program opens the clipboard and keeps it open (true) or closes it again (false).
void hold_clipboard_elsewhere(bool held);
// How many open attempts have failed because another program held the clipboard.
int failed_clipboard_opens();

}  // namespace platform::os
