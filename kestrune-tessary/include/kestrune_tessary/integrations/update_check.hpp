#pragma once
// The update check: once per process, after the first slot-data application, a thread of its own
// fetches the small published document over HTTPS, and when it names a newer build leaves one
// notice in a set-once slot that the core tick shows as a toast. Every failure ends the check
// quietly; the check never affects play, and nothing it fetches is opened or run.
//
// Log target: "kestrune_tessary::update_check".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune_tessary::update_check {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::update_check";

// Where the document is fetched from and how long a blocked read or write may wait. The release
// build uses the maker's host on port 443, the bundled public roots and 8 s.
struct Endpoint {
    std::string host;
    std::uint16_t port = 443;
    // PEM certificates to trust instead of the bundled public roots.
    std::optional<std::string> root_certificates_pem;
    std::chrono::milliseconds io_timeout{8000};
};

Endpoint release_endpoint();

// Starts the check on its first call in the process, when the switch allows it; later calls do
// nothing.
void start();
// The whole check, on the calling thread.
void run();
// The published document's text, or nothing on any failure up to it.
std::optional<std::string> fetch_latest();
std::optional<std::string> fetch_latest(const Endpoint& endpoint);

// The notice the first time it is asked for after the slot was filled; nothing before that and
// ever after, so that the player sees it once per process.
std::optional<std::string> take_notice_to_show();

namespace test_support {

// What the set-once slot holds: the notice text, or nothing yet.
std::optional<std::string> notice();

// The endpoint that `start`, `run` and `fetch_latest()` use from now on.
void set_endpoint(Endpoint endpoint);
// Forgets the started flag, the notice and whether it was shown, and puts the release endpoint
// back. Waits for a running check first.
void reset_process_state();
// Waits until no check thread runs; false when one still runs after `timeout`.
bool wait_for_check(std::chrono::milliseconds timeout);

}  // namespace test_support

}  // namespace kestrune_tessary::update_check
