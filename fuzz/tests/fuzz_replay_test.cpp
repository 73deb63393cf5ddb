// Every fuzz target over its stored corpus (the seeds and every input that once found a fault),
// then a short seeded mutation run over the same corpus, so that CI replays in the usual build
// what the campaigns found. Inputs are handed over as exact-size heap copies, so that a read past
// the end is caught by the address sanitizer. KS_FUZZ_ITERATIONS=<n> per target (2,000 by
// default), KS_FUZZ_SEED=<seed>.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ks_fuzz/targets.hpp"

namespace fuzz_replay_test {

namespace fs = std::filesystem;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<std::string> corpus(std::string_view target) {
    std::vector<std::string> inputs;
    const fs::path dir = fs::path(KS_FUZZ_CORPUS) / target;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

void run(const ks_fuzz::Target& target, const std::string& input) {
    auto exact = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(input.size(), 1));
    std::copy(input.begin(), input.end(), exact.get());
    target.run(exact.get(), input.size());
}

// A corpus input changed a few times: bytes flipped, inserted, cut, or a piece spliced in.
std::string mutate(std::string s, std::mt19937_64& rng) {
    static const std::string alphabet = "[]{}\":,0123456789-+.eE \n\\utrfalsn\x01\x7F\xC3\xA9\xFF";
    auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    for (int m = 1 + static_cast<int>(below(4)); m > 0; --m) {
        if (s.empty()) {
            s.push_back(alphabet[below(alphabet.size())]);
            continue;
        }
        const std::size_t at = below(s.size());
        switch (below(5)) {
            case 0: s[at] = alphabet[below(alphabet.size())]; break;
            case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), alphabet[below(alphabet.size())]); break;
            case 2: s.erase(at, 1 + below(8)); break;
            case 3: s.resize(at); break;
            default: s.insert(at, s.substr(below(s.size()), 1 + below(40))); break;
        }
    }
    return s;
}

TEST(FuzzReplay, EveryTargetKeepsItsPromisesOverItsCorpusAndMutationsOfIt) {
    const std::uint64_t iterations = env_number("KS_FUZZ_ITERATIONS", 2000);
    std::mt19937_64 rng(env_number("KS_FUZZ_SEED", 20261214));
    for (const ks_fuzz::Target& target : ks_fuzz::targets()) {
        SCOPED_TRACE(std::string(target.name));
        const auto inputs = corpus(target.name);
        ASSERT_FALSE(inputs.empty()) << "no corpus for " << target.name;
        for (const auto& input : inputs) run(target, input);
        for (std::uint64_t i = 0; i < iterations; ++i) run(target, mutate(inputs[rng() % inputs.size()], rng));
    }
}

}  // namespace fuzz_replay_test
