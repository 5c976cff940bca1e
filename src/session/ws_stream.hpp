// The byte stream under a relay WebSocket: a TCP socket, optionally wrapped in TLS, chosen at run time. One
// stream type for both schemes means the WebSocket and HTTP code is compiled once, not once per scheme (each
// instantiation of it costs tens of seconds of build time). Private to the networking translation units; use it
// from the executor of its socket only.
#pragma once

#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>

namespace tolvex::session::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

class MaybeTlsStream {
 public:
  using executor_type = asio::any_io_executor;

  // With a context the stream speaks TLS; its handshake is run through `tls()` before anything is sent.
  MaybeTlsStream(tcp::socket socket, asio::ssl::context* context) : socket_(std::move(socket)) {
    if (context) tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *context);
  }
  MaybeTlsStream(const MaybeTlsStream&) = delete;
  MaybeTlsStream& operator=(const MaybeTlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  asio::ssl::stream<tcp::socket&>* tls() { return tls_.get(); }

  // Aborts every pending operation; the stream is unusable afterwards.
  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](IoHandler handler, asio::mutable_buffer b) { read(b, std::move(handler)); }, token,
        first_of<asio::mutable_buffer>(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](IoHandler handler, asio::const_buffer b) { write(b, std::move(handler)); }, token,
        first_of<asio::const_buffer>(buffers));
  }

 private:
  // A partial read or write is always allowed, so the first non-empty buffer is enough.
  template <class Buffer, class Buffers>
  static Buffer first_of(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (Buffer b(*it); b.size() != 0) return b;
    return Buffer();
  }

  void read(asio::mutable_buffer b, IoHandler handler) {
    if (tls_)
      tls_->async_read_some(b, std::move(handler));
    else
      socket_.async_read_some(b, std::move(handler));
  }
  void write(asio::const_buffer b, IoHandler handler) {
    if (tls_)
      tls_->async_write_some(b, std::move(handler));
    else
      socket_.async_write_some(b, std::move(handler));
  }

  tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
};

// The WebSocket layer's hooks for ending the transport once the closing handshake is done: the socket is shut
// down and closed; no TLS close_notify is awaited, since the WebSocket close has already said goodbye.
inline void beast_close_socket(MaybeTlsStream& stream) { stream.close(); }

inline void teardown(boost::beast::role_type, MaybeTlsStream& stream, error_code& ec) {
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, MaybeTlsStream& stream, Handler&& handler) {
  error_code ec;
  teardown(role, stream, ec);
  asio::post(stream.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace tolvex::session::net
