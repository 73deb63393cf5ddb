/*
 * Models the clipboard as one process-wide record in memory. A thread that opens it becomes the
 * holder, and reading, emptying or setting the text works for that thread alone until it closes.
 * Each call locks the mutex only for its own duration, so it is the holder field that spans a
 * sequence of calls.
 */
#include "platform/os/clipboard.hpp"

#include <mutex>
#include <thread>

namespace platform::os {

namespace {

struct Clipboard {
    std::mutex mutex;
    std::optional<std::thread::id> holder;
    bool held_elsewhere = false;
    int failed_opens = 0;
    std::optional<std::u16string> text;
};

Clipboard& board() {
    // Never freed, so a thread still running during process exit cannot meet a destroyed mutex.
    static auto* c = new Clipboard;
    return *c;
}

// Call with the mutex held; an empty holder equals no thread id, so this is false while closed.
bool held_by_caller(const Clipboard& c) { return c.holder == std::this_thread::get_id(); }

}  // namespace

bool open_clipboard() {
    auto& c = board();
    std::lock_guard lock(c.mutex);
    // The holder may open again, but opens are not counted: one close ends them all.
    if (c.held_elsewhere || (c.holder && !held_by_caller(c))) {
        ++c.failed_opens;
        return false;
    }
    c.holder = std::this_thread::get_id();
    return true;
}

bool close_clipboard() {
    auto& c = board();
    std::lock_guard lock(c.mutex);
    if (!held_by_caller(c)) return false;
    c.holder.reset();
    return true;
}

std::optional<std::u16string> clipboard_unicode_text() {
    auto& c = board();
    std::lock_guard lock(c.mutex);
    if (!held_by_caller(c)) return std::nullopt;
    return c.text;
}

bool empty_clipboard() {
    auto& c = board();
    std::lock_guard lock(c.mutex);
    if (!held_by_caller(c)) return false;
    c.text.reset();
    return true;
}

bool set_clipboard_unicode_text(std::u16string text) {
    auto& c = board();
    std::lock_guard lock(c.mutex);
    if (!held_by_caller(c)) return false;
    c.text = std::move(text);
    return true;
}

void hold_clipboard_elsewhere(bool held) {
    auto& c = board();
    std::lock_guard lock(c.mutex);
    c.held_elsewhere = held;
}

int failed_clipboard_opens() {
    auto& c = board();
    std::lock_guard lock(c.mutex);
    return c.failed_opens;
}

}  // namespace platform::os
