// DTLS 1.2 with the use_srtp extension (OpenSSL 3): a fresh self-signed ECDSA P-256
// certificate per connection, the peer's certificate checked against the sha-256
// fingerprint of the remote description, retransmission timers, and the SRTP keys
// exported once the handshake is done. All OpenSSL BIO and timer handling stays here.
// Not thread-safe: one thread (the connection's) drives a transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/rtc/description.hpp"
#include "platform/rtc/srtp.hpp"

namespace hl::rtc {

class Certificate {
 public:
  static Result<std::shared_ptr<Certificate>> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  const sdp::Fingerprint& fingerprint() const { return fingerprint_; }

  struct Keys;
  const Keys& keys() const { return *keys_; }

 private:
  Certificate() = default;
  std::unique_ptr<Keys> keys_;
  sdp::Fingerprint fingerprint_;
};

class DtlsTransport {
 public:
  enum class Role { Client, Server };
  enum class State { New, Connecting, Connected, Failed, Closed };
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> send;  // one datagram down
    std::function<void(State)> state;
  };

  static Result<std::unique_ptr<DtlsTransport>> create(std::shared_ptr<Certificate> certificate,
                                                       std::vector<SrtpProfile> profiles, Callbacks callbacks);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake; a client sends its first flight. Datagrams that came
  // before are kept (a few) and fed in now.
  void start(Role role, sdp::Fingerprint remote);
  // One DTLS datagram from the network.
  void incoming(std::span<const std::uint8_t> datagram);
  // Time until the retransmission timer fires, while one runs.
  std::optional<std::chrono::milliseconds> next_timeout();
  void handle_timeout();
  // Sends close_notify.
  void close();

  State state() const { return state_; }
  bool started() const { return started_; }
  const std::string& failure() const { return failure_; }
  // After Connected.
  SrtpProfile profile() const { return profile_; }
  const SrtpKeys& local_keys() const { return local_keys_; }
  const SrtpKeys& remote_keys() const { return remote_keys_; }

  struct Impl;

 private:
  DtlsTransport() = default;
  void set_state(State state);
  void fail(std::string why);
  void advance();
  void finish_handshake();
  void drain_application_data();

  std::unique_ptr<Impl> impl_;
  Callbacks callbacks_;
  State state_ = State::New;
  bool started_ = false;
  Role role_ = Role::Client;
  sdp::Fingerprint remote_;
  std::vector<std::vector<std::uint8_t>> early_;
  std::string failure_;
  SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
  SrtpKeys local_keys_, remote_keys_;
};

}  // namespace hl::rtc
