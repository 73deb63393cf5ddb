#include "tessary_rs/client/connection_sequence.hpp"

#include "blocking_pool.hpp"

#include "tessary_rs/cache/data_package_cache.hpp"
#include "tessary_rs/client/oneshot.hpp"

#include "ks_base/clock.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"

#include <algorithm>
#include <cctype>

namespace tessary_rs::client {
namespace {

using error::Error;
using error::ProtocolError;

Error unexpected(const protocol::ServerMessage& m, std::string_view expected) {
    return Error(ProtocolError(
        ProtocolError::UnexpectedResponse{std::string(protocol::server_message_kind(m)), std::string(expected)}));
}

bool has_scheme(std::string_view url) { return url.starts_with("ws://") || url.starts_with("wss://"); }

using GameDataPtr = std::shared_ptr<protocol::GameData>;

// Data packages with fewer names than this are indexed on the polling thread, where it costs less
// than a hand-over; larger ones on the pool (the client of a seed of 5,000 locations and their
// items costs a frame about 1.5 ms to build).
constexpr std::size_t kBuildOnPoolNames = 2000;

}  // namespace

// With own_world set and starting_inventory clear the result is 0b011, or 3; with both set it is
// 0b111, or 7.
std::uint8_t items_handling_bits(ItemsHandlingFlags flags) {
    // Bit 0: items from other worlds, always wanted by a game client.
    return static_cast<std::uint8_t>(0b001 | (flags.own_world ? 0b010 : 0) | (flags.starting_inventory ? 0b100 : 0));
}

bool permits_plain_retry(const error::Error& first_attempt) {
    const auto* ws = first_attempt.get_if<error::WebSocketError>();
    return ws && !ws->peer_spoke_tls;
}

// connected() handles a refusal and the expected answer itself, so only the remaining messages
// come here. InvalidPacket keeps the server's own text instead of being reported as a wrong kind.
error::Error unexpected_reply_to_connect(const protocol::ServerMessage& message) {
    if (const auto* invalid = std::get_if<protocol::InvalidPacket>(&message))
        return Error(error::InvalidPacket{invalid->text});
    return unexpected(message, "Connected");
}

// ---------------------------------------------------------------------------------------------

struct ConnectionSequence::State {
    // Steps run in this order and never go back. DataPackage and WriteCache are skipped when the
    // cache held every announced game, and Building when the client is small enough to build at
    // once.
    enum class Step { Start, Socket, RoomInfo, ReadCache, DataPackage, WriteCache, Connected, Building, Finished };

    ConnectionInputs in;
    Connector connector;
    // Not owned: the clock given to the constructor must live until the sequence has finished.
    const ks_base::Clock* clock;
    Step step = Step::Start;

    // Socket attempts.
    std::unique_ptr<LinkAttempt> attempt;
    bool plain_retry_allowed = false;  // the address had no scheme
    std::optional<Error> first_error;  // set while the "ws://" attempt runs

    // Set when the socket opens and moved into the client build at the end; fail() lets it go on
    // the way out.
    std::unique_ptr<Link> link;
    std::optional<protocol::RoomInfo> room;
    std::filesystem::path datapackage_dir;
    // Keyed by game and filled from the cache first, then from the server's reply; a later entry
    // replaces an earlier one of the same name.
    std::unordered_map<std::string, protocol::GameData> gathered;

    // Kept after the reads are done, because read_cache() goes through it again to find the games
    // still missing.
    std::vector<std::pair<std::string, std::string>> to_read;  // game, announced checksum
    std::size_t read_pos = 0;
    // Holds a value only while a pool job is out, which is how read_cache() knows not to start a
    // second job for the same entry.
    std::optional<oneshot::Receiver<std::optional<protocol::GameData>>> reading;

    // The pointer is null while the pool has the package, and stays null if the job ends without
    // handing it back.
    std::vector<std::pair<std::string, GameDataPtr>> to_write;
    std::size_t write_pos = 0;
    std::optional<oneshot::Receiver<GameDataPtr>> writing;

    std::optional<oneshot::Receiver<std::expected<Client, Error>>> building;

    using Poll = std::optional<std::expected<Client, Error>>;

    // Ends the sequence from any step. The error is taken by value, so it outlives the message or
    // link it came from.
    Poll fail(Error e) {
        step = Step::Finished;
        link.reset();  // closes the socket
        attempt.reset();
        return std::unexpected(std::move(e));
    }

    Poll start() {
        // A connection without a game is accepted only if at least one of these three tags is
        // present; otherwise it fails before any socket is opened.
        if (!in.game) {
            bool gameless = false;
            for (std::string_view tag : {"HintGame", "Tracker", "TextOnly"})
                gameless = gameless || in.tags.contains(intern(tag));
            if (!gameless)
                return fail(Error(error::ArgumentError(
                    error::ArgumentError::MissingGame{std::vector<InternedText>(in.tags.begin(), in.tags.end())})));
        }
        if (has_scheme(in.url)) {
            attempt = connector(in.url, in.tls, false);
        } else {
            plain_retry_allowed = true;
            attempt = connector("wss://" + in.url, in.tls, true);
        }
        step = Step::Socket;
        return std::nullopt;
    }

    // Waits for the current attempt, then either moves on with its link, starts the plain retry or
    // fails.
    Poll socket() {
        auto done = attempt->poll();
        if (!done) return std::nullopt;
        attempt.reset();
        if (!*done) {
            Error e = std::move(done->error());
            if (first_error) return fail(std::move(*first_error));
            if (plain_retry_allowed && permits_plain_retry(e)) {
                first_error = std::move(e);
                attempt = connector("ws://" + in.url, in.tls, false);
                // The step is still Socket, so poll() returns to its caller here and the new
                // attempt is first looked at on the next poll.
                return std::nullopt;
            }
            return fail(std::move(e));
        }
        link = std::move(**done);
        first_error.reset();
        ks_base::log::debug(kLogTarget, "Awaiting RoomInfo...");
        step = Step::RoomInfo;
        return std::nullopt;
    }

    // An empty optional means no message has arrived yet, while an error inside it means the link
    // has failed; the two must be tested in this order. data_package() and connected() read the
    // link the same way.
    Poll room_info() {
        auto next = link->next_message();
        if (!next) return std::nullopt;
        if (!*next) return fail(std::move(next->error()));
        if (auto* invalid = std::get_if<protocol::InvalidPacket>(&**next))
            return fail(Error(error::InvalidPacket{std::move(invalid->text)}));
        auto* info = std::get_if<protocol::RoomInfo>(&**next);
        if (!info) return fail(unexpected(**next, "RoomInfo"));
        room = std::move(*info);

        ks_base::log::debug(kLogTarget, "Loading Cached DataPackages...");
        datapackage_dir = cache::datapackage_dir(in.cache_dir ? *in.cache_dir : cache::cache_dir());
        // If the room announces no games, this list stays empty and read_cache() goes straight to
        // the login.
        for (const auto& [game, checksum] : room->datapackage_checksums)
            to_read.emplace_back(std::string(game.view()), checksum);
        step = Step::ReadCache;
        return std::nullopt;
    }

    // Reads one entry at a time and is entered again on later polls; read_pos and reading carry
    // its place between calls.
    Poll read_cache() {
        while (read_pos < to_read.size()) {
            const auto& [game, checksum] = to_read[read_pos];
            if (!reading) {
                auto [tx, rx] = oneshot::channel<std::optional<protocol::GameData>>();
                // The job holds its own copies of the directory, game and checksum, so it does not
                // depend on this State still existing when it runs.
                detail::run_blocking([dir = datapackage_dir, game, checksum, tx = std::make_shared<decltype(tx)>(std::move(tx))] {
                    tx->send(cache::read_entry(dir, game, checksum));
                });
                reading.emplace(std::move(rx));
            }
            auto got = reading->try_recv();
            // Only Empty means the job is still at work. Any other error means no value will come,
            // and the entry is then treated like one the cache did not have.
            if (!got && got.error() == oneshot::RecvError::Empty) return std::nullopt;
            reading.reset();
            if (got && *got) gathered.insert_or_assign(game, std::move(**got));
            ++read_pos;
        }

        std::vector<std::string> missing;
        // With A, B and C announced and only B absent from the cache, the server is asked for B
        // alone.
        for (const auto& [game, checksum] : to_read)
            if (!gathered.contains(game)) missing.push_back(game);
        if (missing.empty()) return send_connect();

        ks_base::log::debug(kLogTarget, "Awaiting DataPackage...");
        if (auto sent = link->send(protocol::GetDataPackage{std::move(missing)}); !sent)
            return fail(std::move(sent.error()));
        step = Step::DataPackage;
        return std::nullopt;
    }

    Poll data_package() {
        auto next = link->next_message();
        if (!next) return std::nullopt;
        if (!*next) return fail(std::move(next->error()));
        if (auto* invalid = std::get_if<protocol::InvalidPacket>(&**next))
            return fail(Error(error::InvalidPacket{std::move(invalid->text)}));
        auto* reply = std::get_if<protocol::DataPackage>(&**next);
        if (!reply) return fail(unexpected(**next, "DataPackage"));

        ks_base::log::debug(kLogTarget, "Writing new entries to cache...");
        // The packages go behind shared pointers so that write_cache() can lend them to the pool
        // and take them back without copying the tables.
        for (auto& [game, data] : reply->data.games)
            to_write.emplace_back(game, std::make_shared<protocol::GameData>(std::move(data)));
        step = Step::WriteCache;
        return std::nullopt;
    }

    // Works like read_cache(), with one write out at a time and write_pos marking the place.
    Poll write_cache() {
        while (write_pos < to_write.size()) {
            // A reference to the stored pair is needed: the pointer is moved out to the job below
            // and put back into the same slot when it returns.
            auto& [game, data] = to_write[write_pos];
            if (!writing) {
                auto [tx, rx] = oneshot::channel<GameDataPtr>();
                // The package travels to the pool and back, so it is never copied.
                detail::run_blocking([dir = datapackage_dir, game = game, data = std::move(data),
                                      tx = std::make_shared<decltype(tx)>(std::move(tx))]() mutable {
                    // The write comes before the hand-back, since the send gives the pointer away.
                    // No result is looked at here, so the connection goes on with the package in
                    // memory.
                    cache::write_entry(dir, game, *data);
                    tx->send(std::move(data));
                });
                writing.emplace(std::move(rx));
            }
            auto got = writing->try_recv();
            if (!got && got.error() == oneshot::RecvError::Empty) return std::nullopt;
            writing.reset();
            if (got) data = std::move(*got);
            ++write_pos;
        }
        // Packages move into gathered only after the last write. A null pointer, left by a job
        // that sent nothing back, is passed over.
        for (auto& [game, data] : to_write)
            if (data) gathered.insert_or_assign(game, std::move(*data));
        to_write.clear();
        return send_connect();
    }

    // Reached from read_cache() when nothing is missing and from write_cache() otherwise; by then
    // the gathered packages are complete and are not added to again.
    Poll send_connect() {
        ks_base::log::debug(kLogTarget, "Awaiting Connected...");
        protocol::Connect connect;
        connect.password = in.password;
        // Left unset for a connection without a game, which start() has allowed only for certain
        // tags.
        if (in.game) connect.game = std::string(in.game->view());
        connect.name = std::string(in.name.view());
        connect.uuid = "";
        connect.version = protocol::NetworkVersion{0, 6, 6, "Version"};
        connect.items_handling = protocol::ItemsHandling{items_handling_bits(in.items_handling)};
        for (InternedText t : in.tags) connect.tags.emplace(t.view());
        connect.slot_data = true;
        if (auto sent = link->send(connect); !sent) return fail(std::move(sent.error()));
        step = Step::Connected;
        return std::nullopt;
    }

    Poll connected() {
        auto next = link->next_message();
        if (!next) return std::nullopt;
        if (!*next) return fail(std::move(next->error()));
        if (auto* refused = std::get_if<protocol::ConnectionRefused>(&**next))
            return fail(Error(error::ConnectionRefused{error::refusal_reasons_from_strings(std::move(refused->errors))}));
        auto* answer = std::get_if<protocol::Connected>(&**next);
        if (!answer) return fail(unexpected_reply_to_connect(**next));

        // Item and location names are summed over all games: 1,200 items and 700 locations make
        // 1,900 and are built here, while 800 locations would make 2,000 and go to the pool.
        std::size_t names = 0;
        for (const auto& [game, data] : gathered) names += data.item_name_to_id.size() + data.location_name_to_id.size();
        if (names < kBuildOnPoolNames) {
            return built(build_connected_client(std::move(link), std::move(*room), std::move(*answer),
                                                std::move(gathered), *clock));
        }
        // Indexing the data packages grows with them: the client is built on the pool, with the
        // wall clock as it reads now, and handed back whole.
        struct Parts {
            // The initialiser below fills these members by position, so their order must match it.
            std::unique_ptr<Link> link;
            protocol::RoomInfo room;
            protocol::Connected answer;
            std::unordered_map<std::string, protocol::GameData> gathered;
            ks_base::Clock::Wall now;
            oneshot::Sender<std::expected<Client, Error>> tx;
        };
        auto [tx, rx] = oneshot::channel<std::expected<Client, Error>>();
        // The link cannot be copied, so everything sits behind one shared pointer that the job
        // captures. The clock is read here, on the polling thread, and the job never touches the
        // caller's clock.
        auto parts = std::make_shared<Parts>(Parts{std::move(link), std::move(*room), std::move(*answer),
                                                   std::move(gathered), clock->wall_now(),
                                                   std::move(tx)});
        detail::run_blocking([parts] {
            Parts& p = *parts;
            // Gives the builder a clock set to the time taken at hand-over, so time spent waiting
            // in the pool does not shift it.
            const ks_base::FakeClock wall(p.now);
            p.tx.send(build_connected_client(std::move(p.link), std::move(p.room), std::move(p.answer),
                                             std::move(p.gathered), wall));
        });
        building.emplace(std::move(rx));
        step = Step::Building;
        return std::nullopt;
    }

    // The link and packages now belong to the job, so nothing is left here to resume with if it
    // ends without a result.
    Poll build() {
        auto got = building->try_recv();
        if (!got && got.error() == oneshot::RecvError::Empty) return std::nullopt;
        building.reset();
        // A build that panicked was reported by the panic hook; the attempt cannot go on.
        if (!got) return fail(Error(error::ConnectionInterrupted{}));
        return built(std::move(*got));
    }

    // The common end of both ways of building. A failed build goes through fail() like any other
    // error.
    Poll built(std::expected<Client, Error> client) {
        if (!client) return fail(std::move(client.error()));
        // What was counted before (a refusal of the attempts before this one) is written first.
        ks_base::log::write_held_back();
        ks_base::log::info(kLogTarget, "Tessary connection initialized successfully");
        step = Step::Finished;
        return std::move(*client);
    }

    // Runs steps until one yields a result or leaves the step unchanged. If the socket is open,
    // RoomInfo has arrived and no games are announced, a single call goes from Socket to waiting
    // in Connected.
    Poll poll() {
        for (;;) {
            Step before = step;
            Poll r;
            switch (step) {
                case Step::Start: r = start(); break;
                case Step::Socket: r = socket(); break;
                case Step::RoomInfo: r = room_info(); break;
                case Step::ReadCache: r = read_cache(); break;
                case Step::DataPackage: r = data_package(); break;
                case Step::WriteCache: r = write_cache(); break;
                case Step::Connected: r = connected(); break;
                case Step::Building: r = build(); break;
                // Both a returned client and a returned error lead here, so the owner must stop
                // polling after either.
                case Step::Finished: ks_base::panic("connection sequence polled after it finished");
            }
            if (r) return r;
            // Keep going while steps complete at once; stop when the current one waits.
            if (step == before) return std::nullopt;
        }
    }
};

// Only stores its arguments; the connector is first called from the first poll.
ConnectionSequence::ConnectionSequence(ConnectionInputs inputs, Connector connector, const ks_base::Clock& clock)
    : s_(std::make_unique<State>()) {
    s_->in = std::move(inputs);
    s_->connector = std::move(connector);
    s_->clock = &clock;
}
// Defined here, where State is a complete type. A move passes on the State itself, so the object
// moved from must not be polled.
ConnectionSequence::ConnectionSequence(ConnectionSequence&&) noexcept = default;
ConnectionSequence& ConnectionSequence::operator=(ConnectionSequence&&) noexcept = default;
ConnectionSequence::~ConnectionSequence() = default;

std::optional<std::expected<Client, error::Error>> ConnectionSequence::poll() { return s_->poll(); }

// Opens nothing yet: the returned state holds the unstarted sequence. The clock is kept by address
// and must outlive it.
ClientState connect_with(ConnectionInputs inputs, Connector connector, const ks_base::Clock& clock) {
    return ClientState(std::make_unique<ConnectionSequence>(std::move(inputs), std::move(connector), clock));
}

}  // namespace tessary_rs::client
