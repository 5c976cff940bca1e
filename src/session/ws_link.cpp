/*
 * Runs a RelaySocket's operations on its strand. A background reader coroutine turns each
 * WebSocket read into an InboundFrame and queues it in a bounded channel that read and try_read
 * take from, stopping after the first Closed or Failed frame. Each send and each close is spawned
 * onto the strand, where a timer closes the TCP socket if the operation outlasts its deadline. The
 * flags sending, closing and dropped, touched only on the strand, allow one write at a time, turn
 * read endings after a close into Closed, and silence the reader once the owner has gone.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "session/ws_link_impl.hpp"

namespace tolvex::session::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// These errors mean the stream ended, so the read reports Closed rather than Failed.
bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

asio::awaitable<void> read_loop(std::shared_ptr<RelaySocket::Impl> self) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await self->ws.async_read(buffer, kTuple);
    // Once the owner has let go, nothing more is queued.
    if (self->dropped) co_return;
    InboundFrame frame;
    if (ec) {
      // Once we sent our own Close frame, however the read ends, the socket ended as closed.
      bool closed = self->closing || is_end_of_stream(ec);
      frame.kind = closed ? InboundFrame::Kind::Closed : InboundFrame::Kind::Failed;
      if (frame.kind == InboundFrame::Kind::Failed) frame.data = ec.message();
    } else {
      // The message is copied out and the buffer emptied, so the next read starts clean.
      frame.kind = self->ws.got_text() ? InboundFrame::Kind::Text : InboundFrame::Kind::Binary;
      frame.data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
    }
    bool last = frame.is_last();
    // Waits while the inbox is full. The reader ends once a send fails, as on a cancelled inbox,
    // or once the last frame is queued.
    auto [send_ec] = co_await self->inbox.async_send(error_code{}, std::move(frame), kTuple);
    if (send_ec || last) co_return;
  }
}

// Runs one write of `payload` under `timeout`; the payload lives in the caller's frame until it completes.
asio::awaitable<SendResult> write(std::shared_ptr<RelaySocket::Impl> self, asio::const_buffer payload, bool text,
                                  std::chrono::milliseconds timeout) {
  // One write at a time: a second concurrent send fails at once rather than queuing.
  if (self->dropped || self->closing) co_return SendResult{SendResult::Kind::Failed, "the connection is closed"};
  if (self->sending) co_return SendResult{SendResult::Kind::Failed, "another send is in progress"};
  self->sending = true;
  auto timed_out = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  asio::steady_timer timer(self->strand, timeout);
  // On timeout the TCP socket is closed, which makes the pending write fail; `done` keeps a timer
  // that fires after completion from closing a working socket.
  timer.async_wait([self, timed_out, done](error_code ec) {
    if (ec || *done) return;
    *timed_out = true;
    self->ws.next_layer().close();
  });
  self->ws.text(text);
  auto [ec, n] = co_await self->ws.async_write(payload, kTuple);
  *done = true;
  timer.cancel();
  self->sending = false;
  // A timeout outranks the error that the forced close produced.
  if (*timed_out) co_return SendResult{SendResult::Kind::TimedOut, {}};
  if (ec) co_return SendResult{SendResult::Kind::Failed, ec.message()};
  co_return SendResult{};
}

asio::awaitable<SendResult> send_owned_text(std::shared_ptr<RelaySocket::Impl> self, std::string text,
                                            std::chrono::milliseconds timeout) {
  // Taking the text by value keeps the buffer alive in this coroutine's frame until the write
  // completes.
  co_return co_await write(self, asio::buffer(text), true, timeout);
}

asio::awaitable<SendResult> send_owned_bytes(std::shared_ptr<RelaySocket::Impl> self, std::vector<std::uint8_t> bytes,
                                             std::chrono::milliseconds timeout) {
  co_return co_await write(self, asio::buffer(bytes), false, timeout);
}

asio::awaitable<void> close_on_strand(std::shared_ptr<RelaySocket::Impl> self, std::chrono::milliseconds timeout) {
  if (self->dropped || self->closing) co_return;
  // Set before the Close frame goes out, so the reader reports any ending as Closed and later
  // writes are refused.
  self->closing = true;
  auto done = std::make_shared<bool>(false);
  asio::steady_timer timer(self->strand, timeout);
  timer.async_wait([self, done](error_code ec) {
    if (!ec && !*done) self->ws.next_layer().close();
  });
  // A default close reason carries no code, so the Close frame has no payload at all.
  auto closed = co_await self->ws.async_close(websocket::close_reason(), kTuple);
  (void)closed;
  *done = true;
  // The close result is ignored; the timer only bounds the wait.
  timer.cancel();
}

}  // namespace

void RelaySocket::Impl::start_reading() {
  // The control callback lives inside the stream that Impl owns, so it holds a weak pointer; a
  // strong one would keep Impl alive through its own member.
  std::weak_ptr<Impl> weak = shared_from_this();
  ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;  // the Closed frame follows
    // try_send never waits, so a control frame is dropped when the inbox is full.
    if (auto self = weak.lock()) (void)self->inbox.try_send(error_code{}, InboundFrame{InboundFrame::Kind::Control, {}});
  });
  asio::co_spawn(strand, read_loop(shared_from_this()), asio::detached);
}

RelaySocket::RelaySocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelaySocket::~RelaySocket() {
  if (!impl_) return;
  // Runs on the strand, where Impl's state lives, and the lambda's copy keeps Impl alive until
  // then. Closing the TCP socket ends the pending read, and cancelling the inbox wakes any waiting
  // receive.
  asio::post(impl_->strand, [impl = impl_] {
    impl->dropped = true;
    impl->ws.next_layer().close();
    impl->inbox.cancel();
  });
}

asio::awaitable<InboundFrame> RelaySocket::read() {
  // The last frame is kept because the reader sends nothing after it; without this, a later read
  // would wait on an empty inbox.
  if (last_) co_return *last_;
  InboundFrame frame = co_await impl_->inbox.async_receive(asio::use_awaitable);
  if (frame.is_last()) last_ = frame;
  co_return frame;
}

std::optional<InboundFrame> RelaySocket::try_read() {
  if (last_) return last_;
  std::optional<InboundFrame> out;
  // try_receive only takes a frame that is already queued.
  impl_->inbox.try_receive([&](error_code ec, InboundFrame frame) {
    if (!ec) out = std::move(frame);
  });
  if (out && out->is_last()) last_ = *out;
  return out;
}

asio::awaitable<SendResult> RelaySocket::send_text(std::string text, std::chrono::milliseconds timeout) {
  // The send runs as its own coroutine on the strand, and the caller awaits its result from its
  // own executor.
  co_return co_await asio::co_spawn(impl_->strand, send_owned_text(impl_, std::move(text), timeout),
                                    asio::use_awaitable);
}

asio::awaitable<SendResult> RelaySocket::send_binary(std::vector<std::uint8_t> bytes,
                                                     std::chrono::milliseconds timeout) {
  co_return co_await asio::co_spawn(impl_->strand, send_owned_bytes(impl_, std::move(bytes), timeout),
                                    asio::use_awaitable);
}

asio::awaitable<void> RelaySocket::close(std::chrono::milliseconds timeout) {
  co_await asio::co_spawn(impl_->strand, close_on_strand(impl_, timeout), asio::use_awaitable);
}

}  // namespace tolvex::session::ws
