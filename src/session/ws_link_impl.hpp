// The inside of a RelaySocket, shared by the connect (which builds it) and the socket's own operations. Private
// to the networking translation units. Everything here runs on the socket's strand.
#pragma once

#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "session/tls.hpp"
#include "session/ws_link.hpp"
#include "session/ws_stream.hpp"

namespace tolvex::session::tls {

class ClientConfig {
 public:
  ClientConfig() : context(boost::asio::ssl::context::tls_client) {}
  boost::asio::ssl::context context;
};

}  // namespace tolvex::session::tls

namespace tolvex::session::ws {

// Room for frames read ahead of the loop; when it is full the reader waits, and so does the relay's TCP.
inline constexpr std::size_t kInboxFrames = 64;

struct RelaySocket::Impl : std::enable_shared_from_this<RelaySocket::Impl> {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using Inbox = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, InboundFrame)>;

  Impl(Strand strand, std::shared_ptr<tls::ClientConfig> config, bool secure)
      : strand(strand),
        config(std::move(config)),
        ws(net::tcp::socket(strand), secure ? &this->config->context : nullptr),
        inbox(strand, kInboxFrames) {}

  Strand strand;
  std::shared_ptr<tls::ClientConfig> config;  // the TLS context outlives the stream
  boost::beast::websocket::stream<net::MaybeTlsStream> ws;
  Inbox inbox;
  bool sending = false;
  bool closing = false;
  bool dropped = false;  // the owner let go: the reader stops without reporting

  // Starts the background reader; once, after the handshake.
  void start_reading();
};

}  // namespace tolvex::session::ws
