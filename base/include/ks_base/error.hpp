#pragma once
// An error with a display text and an optional cause, for failures that wrap another one
// ("failed to locate mod directory", caused by "mh3_mod_host.dll isn't loaded in this process").

#include <fmt/format.h>

#include <memory>
#include <string>

namespace ks_base {

struct Error {
    std::string message;
    std::shared_ptr<const Error> cause;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    Error(std::string text, Error because)
        : message(std::move(text)), cause(std::make_shared<const Error>(std::move(because))) {}

    // The error's own text, without its causes.
    const std::string& to_string() const { return message; }
    // The text followed by every cause: "outer: inner: innermost".
    std::string chain() const {
        std::string out = message;
        for (const Error* c = cause.get(); c; c = c->cause.get()) out += ": " + c->message;
        return out;
    }
};

}  // namespace ks_base

template <>
struct fmt::formatter<ks_base::Error> : fmt::formatter<std::string> {
    auto format(const ks_base::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.message, ctx);
    }
};
