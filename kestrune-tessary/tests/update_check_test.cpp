// The update check against a small HTTPS server on 127.0.0.1 with a test authority, its switch,
// and the toast the core tick makes of its notice.

#include "kestrune_tessary/integrations/update_check.hpp"

#include "fixture/pki.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "ks_logic/integrations/update_check.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

namespace update_check_test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace uc = kestrune_tessary::update_check;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using ks_base::log::Level;

// lines() compares whole messages, so a change of wording in the check's log must be repeated in
// these two texts.
constexpr const char* kFetchFailed = "update-check: fetch failed; no news";
constexpr const char* kDidNotParse = "update-check: body did not parse; no news";

// Doubled braces are fmt's escape for literal ones. The default contract equals the one the check
// logs for this build, so a test that passes just a version gets the "Same contract" wording.
std::string manifest(const char* version, const char* contract = "189fbb37") {
    return fmt::format(R"({{"version": "{}", "contract": "{}", "url": "https://downloads.example.test/ks"}})", version,
                       contract);
}

std::string ok_response(const std::string& body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       body.size(), body);
}

// What the server does with its one connection.
enum class Serve {
    respond_then_close,  // the response, then a TLS close notice
    respond_then_hold,   // the response, then the connection stays open until the client goes
    nothing_then_hold,   // the handshake and the request, then silence
    no_tls,              // accepts the TCP connection and never speaks
};

// One HTTPS connection on 127.0.0.1, served by a thread of its own.
class HttpsServer {
public:
    // Port 0 lets the system pick a free port. The acceptor is bound and listening once
    // constructed, so a client may connect before the thread reaches accept. The thread starts
    // last, when the certificate, key and port are in place.
    HttpsServer(const fixture::Pki& pki, Serve mode, std::string response = {})
        : context_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), mode_(mode),
          response_(std::move(response)) {
        context_.use_certificate_chain(asio::buffer(pki.cert_pem));
        context_.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }

    // Ends the thread whether or not a client came. In the two hold modes and in no_tls the join
    // returns once the client has closed its end, so the check must be finished before the server
    // goes out of scope.
    ~HttpsServer() {
        // Set before the knock, so that serve() finds it true when the accept returns and does not
        // count the knock as a client.
        stopping_ = true;
        if (!accepted_) {
            // Wakes the blocked accept.
            asio::io_context io;
            tcp::socket knock(io);
            error_code ec;
            // The error is dropped on purpose: a failed knock must not throw out of a destructor.
            knock.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        }
        // serve() uses the members below, so the thread has to end before they are destroyed;
        // destroying a joinable std::thread would also terminate the process.
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    // True just for a real client, because the destructor's knock returns from serve() before the
    // flag is set. Tests of the switch read it to show that nothing connected.
    bool accepted() const { return accepted_; }
    // Copies under the lock, as the server thread writes the text. It is stored before the
    // response goes out, so a caller whose check has received an answer sees the whole request.
    std::string request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    // Runs on the server's thread and handles a single connection, then ends. Each step reports
    // through an error code: clients that break off are part of the tests, and an exception
    // leaving a thread function would terminate the process.
    void serve() {
        tcp::socket socket(io_);
        error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        accepted_ = true;
        char byte = 0;
        if (mode_ == Serve::no_tls) {
            while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);  // until the client goes
            return;
        }
        // The stream holds a reference to the socket, so the socket is declared first and outlives
        // it.
        ssl::stream<tcp::socket&> stream(socket, context_);
        stream.handshake(ssl::stream_base::server, ec);
        // A client that refuses the certificate can end the handshake with an error; the thread
        // then just finishes, with no request stored.
        if (ec) return;
        asio::streambuf head;
        asio::read_until(stream, head, "\r\n\r\n", ec);
        if (ec) return;
        {
            std::lock_guard lock(mutex_);
            // read_until may read beyond the blank line. The whole buffer is kept, so extra bytes
            // that arrived with the head would show up when a test compares the request.
            request_.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        }
        // With nothing_then_hold the write is skipped and ec is still clear, so control falls
        // through to the blocking read at the end, which keeps the connection open.
        if (mode_ != Serve::nothing_then_hold) asio::write(stream, asio::buffer(response_), ec);
        if (ec) return;
        if (mode_ == Serve::respond_then_close) {
            // Sends the close notice that tells the client the response is complete; whatever
            // error comes back is ignored, as the answer has already been written.
            stream.shutdown(ec);
            return;
        }
        stream.read_some(asio::buffer(&byte, 1), ec);  // until the client goes
    }

    // Declared before the acceptor, which is built on it: members are constructed in this order
    // and destroyed in reverse.
    asio::io_context io_;
    ssl::context context_;
    tcp::acceptor acceptor_;
    Serve mode_;
    std::string response_;
    std::uint16_t port_ = 0;
    // Both flags are atomic because one thread sets them while the other reads them without the
    // mutex.
    std::atomic<bool> accepted_{false};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

// Gives each test a clean switch, clean probes, a reset check and an empty log, and shares three
// sets of certificates between the tests. The accessors are public because the case table's
// lambdas, which are not members, need them.
class UpdateCheck : public ::testing::Test {
public:
    static const fixture::Pki* pki() { return pki_; }
    static const fixture::Pki* other_pki() { return other_pki_; }
    static const fixture::Pki* elsewhere_pki() { return elsewhere_pki_; }

protected:
    static void SetUpTestSuite() {
        // The parameterised suite below inherits this function and the same static pointers, so it
        // runs once for each suite; the second run keeps the certificates already made.
        if (pki_ != nullptr) return;
        auto made = fixture::make_test_pki();
        ASSERT_TRUE(made) << made.error();
        pki_ = new fixture::Pki(std::move(*made));
        // A second set from a call of its own. Serving it while the client trusts the first set's
        // authority gives the untrusted-certificate case.
        auto other = fixture::make_test_pki();
        ASSERT_TRUE(other) << other.error();
        other_pki_ = new fixture::Pki(std::move(*other));
        auto elsewhere = fixture::make_test_pki({.dns = {"elsewhere.test"}, .ips = {"127.0.0.1"}});
        ASSERT_TRUE(elsewhere) << elsewhere.error();
        elsewhere_pki_ = new fixture::Pki(std::move(*elsewhere));
    }

    void SetUp() override {
        ::unsetenv("KS_UPDATE_CHECK");
        // The variable, the probes and the check's state belong to the process, not to the
        // fixture, so one test's values would otherwise reach the next. TearDown clears them again
        // for tests of other fixtures.
        shared::probes::set_from_config({});
        uc::test_support::reset_process_state();
    }
    void TearDown() override {
        uc::test_support::reset_process_state();
        ::unsetenv("KS_UPDATE_CHECK");
        shared::probes::set_from_config({});
    }

    // Points the check at `server`, trusting the test authority. The read time-out is generous, so
    // that a busy machine's slow handshake is not taken for a silent server; the tests of a server
    // that holds the connection open pass a short one.
    static void use(const HttpsServer& server, std::string host = "localhost", const fixture::Pki* trusted = pki_,
                    std::chrono::milliseconds read_timeout = kPatientReadTimeout) {
        // The host serves twice: the certificate is checked against it and the request names it.
        // Call this before run() or start(), which take the endpoint from here.
        uc::test_support::set_endpoint({std::move(host), server.port(), trusted->ca_pem, read_timeout});
    }
    // Usable as a default argument above its own declaration, since default arguments are looked
    // up in the completed class.
    static constexpr std::chrono::milliseconds kPatientReadTimeout{15000};
    // Meant for cases where the time-out is the expected end. If a slow machine hits it during the
    // handshake, the result is the same failed fetch.
    static constexpr std::chrono::milliseconds kShortReadTimeout{300};
    // A response whose end is seen only through the time-out: the handshake and the request are
    // bounded by the same time-out, so it must leave room for them on a loaded machine.
    static constexpr std::chrono::milliseconds kHeldResponseTimeout{5000};

    // Counts exact matches of level, text and log target. Tests pair it with the total number of
    // lines to show that nothing else was logged.
    std::size_t lines(Level level, std::string_view message) const {
        std::size_t n = 0;
        for (const auto& line : log.lines()) {
            if (line.level == level && line.message == message && line.target == uc::kLogTarget) ++n;
        }
        return n;
    }

    static inline fixture::Pki* pki_ = nullptr;
    static inline fixture::Pki* other_pki_ = nullptr;
    static inline fixture::Pki* elsewhere_pki_ = nullptr;
    // GoogleTest builds a new fixture object for each test, so the capture starts empty; tests
    // that loop over cases clear it themselves.
    ks_base::log::Capture log;
};

TEST_F(UpdateCheck, ANewerBuildLeavesItsNotice) {
    // The contract is sent in capitals while this build's is in lower case. The log line keeps the
    // spelling received, yet the notice says "Same contract", so the comparison must ignore case.
    HttpsServer server(*pki_, Serve::respond_then_close, ok_response(manifest("1.0.1", "189FBB37")));
    use(server);
    uc::run();
    EXPECT_EQ(server.request(), ks_logic::update_check::request_text("/ks/latest.json", "localhost"));
    EXPECT_EQ(lines(Level::Info, "update-check: stable is v1.0.1 contract/189FBB37 (this build: v1.0.0 contract/189fbb37)"),
              1u);
    EXPECT_EQ(uc::test_support::notice(), "Tessary: v1.0.1 is out (you have v1.0.0). Same contract -- safe to update even mid-seed. "
                            "https://downloads.example.test/ks");
    EXPECT_EQ(log.lines().size(), 1u) << "nothing else is logged";
}

// The certificate of the wrong-name case below is good for the address it names.
TEST_F(UpdateCheck, ACertificateMayNameTheAddress) {
    HttpsServer server(*elsewhere_pki_, Serve::respond_then_close, ok_response(manifest("1.0.1")));
    use(server, "127.0.0.1", elsewhere_pki_);
    uc::run();
    EXPECT_TRUE(uc::test_support::notice());
    EXPECT_EQ(server.request(), ks_logic::update_check::request_text("/ks/latest.json", "127.0.0.1"));
}

TEST_F(UpdateCheck, TheSlotKeepsTheFirstNotice) {
    {
        // The contract differs from this build's in its last digit, which is enough for the "NEW
        // CONTRACT" wording.
        HttpsServer server(*pki_, Serve::respond_then_close, ok_response(manifest("1.0.1", "189fbb38")));
        use(server);
        uc::run();
    }
    const auto first = uc::test_support::notice();
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("NEW CONTRACT"), std::string::npos);
    // Version 2.0.0 with the same contract would give a different text, so an unchanged notice
    // shows that the slot was not overwritten.
    HttpsServer again(*pki_, Serve::respond_then_close, ok_response(manifest("2.0.0")));
    use(again);
    uc::run();
    EXPECT_EQ(uc::test_support::notice(), first);
}

TEST_F(UpdateCheck, AResponseThatStaysOpenIsUsedAfterTheReadTimeOut) {
    // Chunk sizes are hexadecimal: this manifest has 90 bytes, so its size line reads 5a. The
    // zero-sized chunk ends the body, though the connection stays open.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", manifest("1.0.0.1").size(), manifest("1.0.0.1"));
    HttpsServer server(*pki_, Serve::respond_then_hold, chunked);
    use(server, "localhost", pki_, kHeldResponseTimeout);
    uc::run();
    EXPECT_EQ(uc::test_support::notice(), "Tessary: v1.0.0.1 is out (you have v1.0.0). Same contract -- safe to update even "
                            "mid-seed. https://downloads.example.test/ks");
}

TEST_F(UpdateCheck, AnEqualOrOlderBuildLeavesTheSlotEmpty) {
    // An equal version, a pre-release of it, which ranks below the release, and an older one. All
    // three still log what the server offers.
    for (const char* version : {"1.0.0", "1.0.0-rc.1", "0.9.9"}) {
        SCOPED_TRACE(version);
        log.clear();
        HttpsServer server(*pki_, Serve::respond_then_close, ok_response(manifest(version)));
        use(server);
        uc::run();
        EXPECT_EQ(lines(Level::Info, fmt::format("update-check: stable is v{} contract/189fbb37 (this build: v1.0.0 "
                                                 "contract/189fbb37)",
                                                 version)),
                  1u);
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(uc::test_support::notice(), std::nullopt);
    }
}

TEST_F(UpdateCheck, AMalformedDocumentDidNotParse) {
    // In turn: a contract of seven digits, a missing url, a version of two parts, and text that is
    // not JSON. The first two carry a newer version, so it is the parsing that keeps the slot
    // empty.
    for (const std::string& body : {std::string(R"({"version": "1.0.1", "contract": "189fbb3", "url": "u"})"),
                                   std::string(R"({"version": "1.0.1", "contract": "189fbb37"})"),
                                   std::string(R"({"version": "1.0", "contract": "189fbb37", "url": "u"})"),
                                   std::string("{not json}")}) {
        SCOPED_TRACE(body);
        log.clear();
        HttpsServer server(*pki_, Serve::respond_then_close, ok_response(body));
        use(server);
        uc::run();
        EXPECT_EQ(lines(Level::Debug, kDidNotParse), 1u);
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(uc::test_support::notice(), std::nullopt);
    }
}

// Each case fails the fetch: one debug line, no notice.
struct FetchFailure {
    // Becomes the end of the test's name, so it may hold just letters, digits and underscores.
    const char* label;
    // A function rather than a server, because the case table is built before SetUpTestSuite has
    // made the certificates. The pointer is needed since a server, with its mutex and atomics, can
    // be neither copied nor moved.
    std::function<std::unique_ptr<HttpsServer>()> server;
    std::string host = "localhost";
    std::function<const fixture::Pki*()> trusted = [] { return UpdateCheck::pki(); };
    bool silent = false;  // the server holds the connection without answering: the time-out ends the fetch
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the object's
// raw bytes.
void PrintTo(const FetchFailure& f, std::ostream* os) {
    *os << f.label;
}

class UpdateCheckFetchFails : public UpdateCheck, public ::testing::WithParamInterface<FetchFailure> {};

TEST_P(UpdateCheckFetchFails, QuietlyWithoutANotice) {
    auto server = GetParam().server();
    use(*server, GetParam().host, GetParam().trusted(), GetParam().silent ? kShortReadTimeout : kPatientReadTimeout);
    uc::run();
    EXPECT_EQ(lines(Level::Debug, kFetchFailed), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(uc::test_support::notice(), std::nullopt);
}

// A valid document, its head padded so that the whole response has `size` bytes.
std::string padded_response(std::size_t size) {
    std::string response = ok_response(manifest("1.0.1"));
    const std::string status = "HTTP/1.1 200 OK\r\n";
    // The 13 is "X-Padding: " (11) plus the line end (2). The plain response has 159 bytes, so a
    // size of 65536 takes 65364 letters. The subtraction is unsigned, so size must be at least
    // 172. Padding the head leaves Content-Length correct.
    response.insert(status.size(), "X-Padding: " + std::string(size - response.size() - 13, 'p') + "\r\n");
    EXPECT_EQ(response.size(), size);
    return response;
}

// One byte over the limit; with the test below, which passes at 65536, this pins the exact
// boundary.
std::string oversized() { return padded_response(65537); }

TEST_F(UpdateCheck, AResponseOfExactlyTheLimitIsRead) {
    HttpsServer server(*pki_, Serve::respond_then_close, padded_response(65536));
    use(server);
    uc::run();
    EXPECT_TRUE(uc::test_support::notice());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheckFetchFails,
    ::testing::Values(
        FetchFailure{"over_65536_bytes",
                     [] {
                         return std::make_unique<HttpsServer>(*UpdateCheck::pki(), Serve::respond_then_close, oversized());
                     }},
        FetchFailure{"moved_permanently",
                     [] {
                         // The body is a valid, newer manifest, so a check that ignored the status
                         // and read it would leave a notice and fail the test.
                         return std::make_unique<HttpsServer>(
                             *UpdateCheck::pki(), Serve::respond_then_close,
                             "HTTP/1.1 301 Moved Permanently\r\nLocation: https://elsewhere.test/ks/latest.json\r\n\r\n" +
                                 manifest("1.0.1"));
                     }},
        FetchFailure{"untrusted_certificate",
                     [] {
                         return std::make_unique<HttpsServer>(*UpdateCheck::other_pki(), Serve::respond_then_close,
                                                              ok_response(manifest("1.0.1")));
                     }},
        // Trusted, but made out to another name than the one asked for.
        FetchFailure{"wrong_host_name",
                     [] {
                         // The client is given this certificate's own authority below, so the
                         // chain verifies and the name is the one thing left to fail.
                         return std::make_unique<HttpsServer>(*UpdateCheck::elsewhere_pki(), Serve::respond_then_close,
                                                              ok_response(manifest("1.0.1")));
                     },
                     "localhost", [] { return UpdateCheck::elsewhere_pki(); }},
        FetchFailure{"silent_after_the_request",
                     [] { return std::make_unique<HttpsServer>(*UpdateCheck::pki(), Serve::nothing_then_hold); },
                     "localhost", [] { return UpdateCheck::pki(); }, true},
        FetchFailure{"silent_before_the_handshake",
                     [] { return std::make_unique<HttpsServer>(*UpdateCheck::pki(), Serve::no_tls); },
                     "localhost", [] { return UpdateCheck::pki(); }, true},
        FetchFailure{"invalid_host_name",
                     [] {
                         // The server would answer correctly; the space in the host name is what
                         // makes the fetch fail. Should no client connect, the destructor's knock
                         // frees the server thread.
                         return std::make_unique<HttpsServer>(*UpdateCheck::pki(), Serve::respond_then_close,
                                                              ok_response(manifest("1.0.1")));
                     },
                     "local host"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// --- the switch and the once-per-process start ----------------------------------------------------

TEST_F(UpdateCheck, SwitchedOffByTheVariableNothingConnects) {
    // These two spellings switch the check off; the next test shows that "no", "False" and an
    // empty value do not.
    for (const char* value : {"0", "false"}) {
        SCOPED_TRACE(value);
        // start() acts once per process, so without this reset the second round would do nothing.
        uc::test_support::reset_process_state();
        log.clear();
        ::setenv("KS_UPDATE_CHECK", value, 1);
        HttpsServer server(*pki_, Serve::respond_then_close, ok_response(manifest("1.0.1")));
        use(server);
        uc::start();
        // The results are read after this wait, so that accepted() is not looked at while a check
        // could still be connecting. The minute is an upper bound, not a delay.
        ASSERT_TRUE(uc::test_support::wait_for_check(std::chrono::seconds(60)));
        EXPECT_EQ(lines(Level::Info, "update-check: OFF (probes.update_check=false / KS_UPDATE_CHECK=0)"), 1u);
        EXPECT_FALSE(server.accepted());
        EXPECT_EQ(uc::test_support::notice(), std::nullopt);
    }
}

TEST_F(UpdateCheck, TheVariableWinsOverTheProbes) {
    for (const char* value : {"no", "False", "", "1"}) {
        SCOPED_TRACE(value);
        uc::test_support::reset_process_state();
        log.clear();
        ::setenv("KS_UPDATE_CHECK", value, 1);
        // The probes say off in every round, so a fetch can happen just because the variable is
        // set and overrides them.
        shared::probes::set_from_config({{"update_check", false}});
        HttpsServer server(*pki_, Serve::respond_then_close, ok_response(manifest("1.0.1")));
        use(server);
        uc::start();
        ASSERT_TRUE(uc::test_support::wait_for_check(std::chrono::seconds(60)));
        EXPECT_TRUE(server.accepted());
        EXPECT_TRUE(uc::test_support::notice());
        EXPECT_EQ(log.count("update-check: OFF"), 0u);
    }
}

TEST_F(UpdateCheck, WithoutTheVariableTheProbesDecide) {
    // SetUp has removed the variable, which leaves the decision to this setting.
    shared::probes::set_from_config({{"update_check", false}});
    HttpsServer server(*pki_, Serve::respond_then_close, ok_response(manifest("1.0.1")));
    use(server);
    uc::start();
    ASSERT_TRUE(uc::test_support::wait_for_check(std::chrono::seconds(60)));
    EXPECT_EQ(lines(Level::Info, "update-check: OFF (probes.update_check=false / KS_UPDATE_CHECK=0)"), 1u);
    EXPECT_FALSE(server.accepted());
}

TEST_F(UpdateCheck, OneCheckPerProcess) {
    HttpsServer server(*pki_, Serve::respond_then_close, ok_response(manifest("1.0.1")));
    use(server);
    uc::start();
    ASSERT_TRUE(uc::test_support::wait_for_check(std::chrono::seconds(60)));
    EXPECT_TRUE(server.accepted());
    ASSERT_TRUE(uc::test_support::notice());

    // A later start, even with the switch now off and another server waiting, does nothing.
    ::setenv("KS_UPDATE_CHECK", "0", 1);
    HttpsServer second(*pki_, Serve::respond_then_close, ok_response(manifest("1.0.2")));
    use(second);
    uc::start();
    ASSERT_TRUE(uc::test_support::wait_for_check(std::chrono::seconds(60)));
    // This is the telling check: the slot keeps its first notice anyway, so the v1.0.1 text below
    // would survive a second fetch too.
    EXPECT_FALSE(second.accepted());
    // The variable now says off, yet no such line appears: the later start stops before it reports
    // the switch.
    EXPECT_EQ(log.count("update-check: OFF"), 0u);
    EXPECT_NE(uc::test_support::notice()->find("v1.0.1"), std::string::npos);
}

// The slot-data application starts the check once, however often it runs.
TEST_F(UpdateCheck, ASecondSlotDataApplicationStartsNoSecondCheck) {
    session_test::Harness h;
    h.start_server();
    auto core = h.core(h.config());  // its probes switch the check off
    ASSERT_TRUE(core && session_test::Harness::connect(*core));
    for (int application = 0; application < 2; ++application) {
        kestrune_tessary::core::TickFrame frame;
        // Cleared in each round, so that the second application starts from the same state as the
        // first.
        core->seed.slot_data_applied = false;
        session_test::apply_slot_data(*core, frame);
        kestrune_tessary::core::feature_handshake_phase(kestrune_tessary::core::tick_context(*core), core->seed,
                                                        core->bingo, core->tobbin);
    }
    // Counted without waiting, so the line has to be written by the time the loop ends. Two lines
    // would mean that the second application had started the check again.
    EXPECT_EQ(lines(Level::Info, "update-check: OFF (probes.update_check=false / KS_UPDATE_CHECK=0)"), 1u);
}

// --- the toast ------------------------------------------------------------------------------------

namespace sim = platform::host::sim;

TEST_F(UpdateCheck, TheCoreTickShowsTheNoticeOnceInTheWorld) {
    // The fixture's reset covers just the update check; this state is also shared by the process,
    // so it is reset here and again at the end.
    kestrune_tessary::detour::test_support::reset_process_state();
    sim::SimHost host;
    host.install();
    sim::SimWorld world{host};
    session_test::Harness h;
    auto core = h.core(h.config());
    ASSERT_TRUE(core);
    // Reads the core's list anew at each call, so one lambda serves before and after every tick.
    const auto toasts = [&] {
        std::vector<std::string> texts;
        for (const auto& t : core->toasts.toasts) texts.push_back(t.text);
        return texts;
    };

    kestrune_tessary::core::tick(*core);  // nothing to show yet
    {
        HttpsServer server(*pki_, Serve::respond_then_close, ok_response(manifest("1.0.1")));
        use(server);
        // Called directly rather than through start(), so the notice is in its slot when the call
        // returns and the next tick can meet it.
        uc::run();
    }
    const auto notice = uc::test_support::notice();
    ASSERT_TRUE(notice);

    kestrune_tessary::core::tick(*core);  // not in the world: kept for later
    EXPECT_TRUE(toasts().empty());

    world.load_character();
    kestrune_tessary::core::tick(*core);
    EXPECT_EQ(toasts(), std::vector<std::string>{*notice});

    // Emptied so that a repeated toast would be seen after the character leaves the world and
    // loads again.
    core->toasts.toasts.clear();
    world.leave_world();
    kestrune_tessary::core::tick(*core);
    world.load_character();
    kestrune_tessary::core::tick(*core);
    EXPECT_TRUE(toasts().empty()) << "shown once per process";
    kestrune_tessary::detour::test_support::reset_process_state();
}

}  // namespace update_check_test
