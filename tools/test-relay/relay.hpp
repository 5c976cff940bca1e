// The project's own relay peer: a WebSocket server on 127.0.0.1 (ws:// or wss://) that speaks the relay
// protocol well enough for tests and local runs, and that a test scripts per connection. It runs its own I/O
// thread; every public method may be called from any thread. Its messages and frames are written by hand here,
// independently of the client's codec, so a fault in one is not mirrored by the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tolvex::test_relay {

// ------------------------------------------------------------------------------------------ certificates

struct Authority {
  std::string cert_pem;
  std::string key_pem;
};

struct Certificate {
  std::string ca_pem;  // the issuing authority's certificate
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed certificate authority (P-256, valid for a day).
Result<Authority> make_authority(const std::string& common_name);
// A server certificate issued by `ca` for the given DNS names and IP addresses.
Result<Certificate> issue_certificate(const Authority& ca, const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses);

// The process's test authority, made once. Its certificate is written to a file that SSL_CERT_FILE is pointed
// at, so TLS clients of this process that use the default trust store trust it. Call before the first TLS
// client configuration is built.
const Authority& trusted_authority();

// ------------------------------------------------------------------------------------------ scripts

// Where a connection stops answering (and then holds the socket open until the relay stops).
enum class Hang { None, BeforeTls, BeforeWebSocket };

// Whether a refusal applies, by the bearer token of the upgrade request.
enum class WhenBearer { Always, WithToken, WithoutToken };

struct Refusal {
  unsigned status = 401;
  WhenBearer when = WhenBearer::Always;
};

// The answer to "session.start".
enum class OnStart {
  Confirm,      // "session.metrics" with the started session's id
  ConfirmWrongId,  // "session.metrics" with another session id
  Reply,        // the text in `Script::start_reply`
  Nothing,
};

// How audio frames are acknowledged with "session.metrics".
enum class Ack {
  Exact,  // after every audio frame, all audio received so far
  Late,   // after every audio frame, `ack_lag_ms` less than was received (never below 0)
  Never,
};

struct Action {
  enum class Kind { Text, Binary, Close, Drop, Silence };
  Kind kind = Kind::Text;
  std::string data;  // text, or the bytes of a binary frame

  static Action text(std::string t) { return {Kind::Text, std::move(t)}; }
  static Action binary(const std::vector<std::uint8_t>& bytes) {
    return {Kind::Binary, std::string(bytes.begin(), bytes.end())};
  }
  // A Close frame with code 1000.
  static Action close() { return {Kind::Close, {}}; }
  // The TCP connection ends without a Close frame.
  static Action drop() { return {Kind::Drop, {}}; }
  // From now on nothing more is said (no answers, acknowledgements or injected messages; Close and Drop still
  // act); reading goes on.
  static Action silence() { return {Kind::Silence, {}}; }
};

struct Injection {
  // Exactly one trigger: a time after the WebSocket handshake, or the arrival of the N-th audio frame.
  std::optional<std::chrono::milliseconds> after;
  std::optional<std::uint64_t> after_audio_frames;
  Action action;
};

struct Script {
  Hang hang = Hang::None;
  std::optional<Refusal> refuse;
  OnStart on_start = OnStart::Confirm;
  std::string start_reply;
  Ack ack = Ack::Exact;
  std::uint64_t ack_lag_ms = 0;
  bool answer_pings = true;
  std::vector<Injection> injections;
};

// ------------------------------------------------------------------------------------------ records

struct Header {
  std::string name;
  std::string value;
};

struct AudioHeader {
  std::uint32_t sequence = 0;
  std::uint64_t capture_ms = 0;
  std::size_t bytes = 0;  // the whole frame, header included
};

struct ConnectionRecord {
  std::string target;
  std::vector<Header> headers;  // of the upgrade request, in order
  bool upgraded = false;
  std::vector<std::string> texts;  // every text message, raw
  std::vector<AudioHeader> audio;  // every binary message
  std::uint64_t audio_ms = 0;      // audio received, by the codec of the started session
  bool close_received = false;
  std::optional<std::uint16_t> close_code;  // none: the Close frame carried no code
  bool ended = false;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct Counts {
  std::uint64_t accepted = 0;        // TCP connections
  std::uint64_t tls_handshakes = 0;  // completed
  std::uint64_t upgrade_requests = 0;
  std::uint64_t upgraded = 0;  // WebSocket sessions
  std::uint64_t refused = 0;   // answered with another status
};

// ------------------------------------------------------------------------------------------ the relay

class Relay {
 public:
  struct Options {
    bool tls = false;
    // TLS only; by default a certificate for "localhost" and 127.0.0.1 from `trusted_authority()`.
    std::optional<Certificate> certificate;
    std::uint16_t port = 0;  // 0: any free port
  };

  static Result<std::unique_ptr<Relay>> start(Options options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT/relay" or "wss://...", with `host` in place of 127.0.0.1 when given.
  std::string url(const std::string& host = "127.0.0.1") const;

  // Scripts for the coming connections, one each in order; connections beyond them use the default script.
  void push_script(Script script);
  void set_default_script(Script script);

  // Performs `action` on connection `index` (0 = the first accepted) as soon as it is upgraded.
  void inject(std::size_t index, Action action);

  std::vector<ConnectionRecord> connections() const;
  Counts counts() const;

  // Waits until `done` holds for the records (re-checked whenever a record changes); false when `limit` passes.
  // The limit is a failsafe against a hung test, never a measurement.
  bool wait_until(const std::function<bool(const std::vector<ConnectionRecord>&, const Counts&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  explicit Relay(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// ------------------------------------------------------------------------------------------ frames and texts

namespace frames {

// A speech frame as the relay sends it: kind, flags (bit 0: last chunk), two unread bytes, utterance id and
// sequence (little-endian), then the samples (16-bit little-endian).
std::vector<std::uint8_t> speech(std::uint32_t utterance_id, std::uint32_t sequence, bool last,
                                 const std::vector<std::int16_t>& samples, std::uint8_t kind = 1);

std::string metrics(const std::string& session_id, std::uint64_t audio_ms_sent);
std::string pong(std::uint64_t t);
std::string session_error(std::optional<bool> recoverable, std::optional<std::string> code,
                          std::optional<std::string> message);

}  // namespace frames

}  // namespace tolvex::test_relay
