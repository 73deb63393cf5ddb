/*
 * Checks which directory local_app_data_dir picks from three environment variables. Each case sets
 * or clears all three through guards, so the machine's own environment does not decide the result,
 * and the guards restore the old values when the test body ends.
 */
#include "platform/os/app_data.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace app_data_test {

// Sets or clears one variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied before the change below, since setenv or unsetenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the test passes string
    // literals.
    const char* name_;
    std::optional<std::string> saved_;
};

// In the inputs nullopt means the variable is unset, which differs from set but empty; in
// `expected` it means no directory is found.
struct AppDataCase {
    std::optional<std::string> localappdata, xdg, home;
    std::optional<std::string> expected;
};

void PrintTo(const AppDataCase& c, std::ostream* os) { *os << "expects " << c.expected.value_or("nothing"); }

class LocalAppData : public ::testing::TestWithParam<AppDataCase> {};

TEST_P(LocalAppData, PicksTheFirstUsableVariable) {
    const auto& c = GetParam();
    EnvGuard a("LOCALAPPDATA", c.localappdata), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    auto dir = platform::os::local_app_data_dir();
    if (c.expected) {
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(dir->string(), *c.expected);
    } else {
        EXPECT_FALSE(dir.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variables, LocalAppData,
    ::testing::Values(
        AppDataCase{"/win/appdata", "/xdg", "/home/u", "/win/appdata"},
        AppDataCase{std::nullopt, "/xdg", "/home/u", "/xdg"},
        AppDataCase{std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share"},
        // Empty and relative values are passed over.
        AppDataCase{"", "relative/dir", "/home/u", "/home/u/.local/share"},
        AppDataCase{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

}  // namespace app_data_test
