#pragma once

namespace shared::mod_stack {

// Writes the mod-stack report to the log. Called once by the logger set-up.
void report();

// How many times the report ran in this process.
int report_count();

}  // namespace shared::mod_stack
