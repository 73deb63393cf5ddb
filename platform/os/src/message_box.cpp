#include "platform/os/message_box.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace platform::os {

namespace {

struct Record {
    std::mutex mutex;
    std::vector<MessageBoxRecord> boxes;
};

// Never destroyed: a panic report may show a box from a thread that outlives static destruction.
Record& record() {
    static auto* r = new Record;
    return *r;
}

}  // namespace

void message_box(std::string_view caption, std::string_view text) {
    // One write per box so that boxes shown from several threads do not interleave.
    std::string shown = fmt::format("[message box] {}\n{}\n", caption, text);
    auto& r = record();
    std::lock_guard lock(r.mutex);
    r.boxes.push_back(MessageBoxRecord{std::string(caption), std::string(text)});
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
}

std::vector<MessageBoxRecord> message_boxes() {
    auto& r = record();
    std::lock_guard lock(r.mutex);
    return r.boxes;
}

void clear_message_boxes() {
    auto& r = record();
    std::lock_guard lock(r.mutex);
    r.boxes.clear();
}

}  // namespace platform::os
