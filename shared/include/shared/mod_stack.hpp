#pragma once

namespace shared::mod_stack {

// Writes the mod-stack report to the log. Called once by the logger set-up.
void report();

// How many times the report ran in this process.
int report_count();

}  // namespace shared::mod_stack

#include <optional>
#include <string>

namespace shared::mod_stack {

// The refusal text when an item-granting library that cannot run beside the client is loaded.
std::optional<std::string> check_incompatible();

}  // namespace shared::mod_stack
