#include <gtest/gtest.h>

#include <string>

#include "ks_logic/core/text.hpp"

namespace text_test {

struct SanitizeCase {
    const char* input;
    const char* expected;
};

class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(Sanitize, KeepsOnlyAsciiLettersAndDigits) {
    EXPECT_EQ(ks_logic::text::sanitize(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Sanitize,
    ::testing::Values(SanitizeCase{"", ""}, SanitizeCase{"Tarn42", "Tarn42"},
                      SanitizeCase{"seed one/two", "seed_one_two"}, SanitizeCase{"O'Brien", "O_Brien"},
                      SanitizeCase{"../..", "_____"}, SanitizeCase{"a.b-c_d", "a_b_c_d"},
                      // One "_" per character, not per byte: two, three and four byte sequences.
                      SanitizeCase{"K\xC3\xA4se", "K_se"}, SanitizeCase{"\xE2\x82\xAC" "5", "_5"},
                      SanitizeCase{"x\xF0\x9F\x98\x80y", "x_y"},
                      // Bytes that are not valid UTF-8 stand for one character each.
                      SanitizeCase{"a\x80\x80z", "a__z"}, SanitizeCase{"\xC3", "_"}));

TEST(PushSanitized, AppendsToWhatIsThere) {
    std::string out = "ty_save_";
    ks_logic::text::push_sanitized(out, "a b");
    EXPECT_EQ(out, "ty_save_a_b");
}

}  // namespace text_test
