#include "shared/mod_stack.hpp"

#include <atomic>

namespace shared::mod_stack {

namespace {
std::atomic<int> g_reports{0};
}

void report() { g_reports.fetch_add(1); }

int report_count() { return g_reports.load(); }

}  // namespace shared::mod_stack

namespace shared::mod_stack {

std::optional<std::string> check_incompatible() { return std::nullopt; }

}  // namespace shared::mod_stack
