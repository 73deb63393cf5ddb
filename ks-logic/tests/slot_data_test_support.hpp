#pragma once
// Small helpers shared by the slot-data, contract and option tests.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace ks_logic::test {

inline boost::json::value json(std::string_view text) {
    return boost::json::parse(text);
}

// A slot data whose only member is "options" with the given object text.
inline boost::json::value with_options(std::string_view options_text) {
    return boost::json::parse(std::string(R"({"options":)") + std::string(options_text) + "}");
}

}  // namespace ks_logic::test
