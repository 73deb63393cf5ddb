#pragma once
// Helpers shared by the protocol tests: parse a JSON text into buffered form, and compare a
// reader's failure with its full text.

#include "tessary_rs/protocol/buffered.hpp"
#include "tessary_rs/protocol/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace protocol_test {

using tessary_rs::protocol::BufferedValue;

// The buffered form of `text`; the test fails when the text is not valid JSON.
inline BufferedValue json(std::string_view text) {
    auto v = tessary_rs::protocol::parse_buffered(text);
    EXPECT_TRUE(v.has_value()) << "bad test JSON: " << text << ": " << (v ? "" : v.error().to_string());
    return v ? std::move(*v) : BufferedValue{};
}

// The failure text of `r`, or "<ok>" when it succeeded.
template <class T>
std::string error_text(const tessary_rs::protocol::Read<T>& r) {
    return r ? std::string("<ok>") : r.error().to_string();
}

}  // namespace protocol_test
