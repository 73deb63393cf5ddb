// The plain WebSocket flavour: the client stream directly over TCP.

#include "connection/transport.hpp"
#include "connection/ws_session.hpp"

namespace tessary_rs::connection::socket::detail {

std::unique_ptr<WsSession> make_plain_session(boost::asio::ip::tcp::socket tcp) {
    return std::make_unique<BasicWsSession<boost::asio::ip::tcp::socket>>(nullptr, std::move(tcp));
}

}  // namespace tessary_rs::connection::socket::detail
