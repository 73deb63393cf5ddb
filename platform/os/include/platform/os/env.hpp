#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::os {

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> env_var(std::string_view name);

// The entries of the process environment as last seen by `env_unchanged`. Setting or unsetting a
// variable replaces entries of the list (or the list itself) and never edits an entry's text in
// place, so an unchanged list of entries is an unchanged environment. Not shared between threads.
struct EnvStamp {
    bool taken = false;
    std::vector<const void*> entries;
};

// True when the environment still holds exactly the entries that `stamp` recorded; otherwise
// records the present ones and returns false. A string handed to putenv and then edited in place
// escapes it (nothing in this program does that).
bool env_unchanged(EnvStamp& stamp);

// The process id.
unsigned long process_id();

}  // namespace platform::os
