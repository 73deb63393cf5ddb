#pragma once
// The readers of outside input, each behind one plain function that takes a whole input and
// checks what its reader promises: it returns (no crash, no read past the input), it answers
// with a value or an error, and where the reader has a writer, what is read back from the
// written text is what was read first. A broken promise aborts, so that a fuzzing engine and
// the replay tests both see it as a fault.
//
// The same functions run under libFuzzer (libfuzzer/main.cpp, the `fuzz` preset) and as ordinary
// tests over the stored corpora (tests/), in every build.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ks_fuzz {

struct Target {
    std::string_view name;  // also the name of its corpus folder
    void (*run)(const std::uint8_t* data, std::size_t size);
};

// Every target, in a fixed order.
std::span<const Target> targets();

// The target called `name`, or null.
const Target* find_target(std::string_view name);

}  // namespace ks_fuzz
