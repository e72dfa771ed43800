// ICE (RFC 8445) over libnice: one stream with one component (bundle and rtcp-mux),
// IPv4 UDP sockets on every interface, at most one STUN server (one on the loopback
// network is not asked: it could only reflect the host candidates). The agent lives on a
// GMainContext thread of its own; every callback below runs on that thread, and
// post/schedule hand work to it. The other operations may be called from any thread.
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

namespace hl::rtc {

struct StunServer {
  std::string host;
  std::uint16_t port = 0;
};
// "stun:host:port" (a host name or IPv4 address; "stun:host" means port 3478).
Result<StunServer> parse_stun_url(std::string_view url);

class IceTransport {
 public:
  enum class State { New, Checking, Connected, Failed, Closed };
  struct Callbacks {
    std::function<void(const sdp::Candidate&)> candidate;
    std::function<void()> gathering_done;
    std::function<void(const std::string& text)> stun_error;
    std::function<void(State)> state;
    std::function<void(std::span<const std::uint8_t>)> packet;
  };

  // Starts the thread and the agent; nothing is sent before gather().
  static Result<std::unique_ptr<IceTransport>> create(std::optional<StunServer> stun, Callbacks callbacks);
  // Stops the agent and the thread (see close()).
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  struct Credentials {
    std::string ufrag, pwd;
  };
  const Credentials& local_credentials() const { return local_; }

  void set_controlling(bool controlling);
  // Resolves the STUN server (bounded), then gathers; gathering_done follows.
  void gather();
  // Remote credentials and candidates; checks begin. Unusable candidates are skipped.
  void set_remote(Credentials remote, std::vector<sdp::Candidate> candidates);
  // One datagram on the selected pair; fails before a pair is there or after close.
  Status send(std::span<const std::uint8_t> datagram);

  void post(std::function<void()> fn);
  void schedule(std::chrono::milliseconds delay, std::function<void()> fn);
  bool on_thread() const;

  // Frees the agent on its thread after the work already posted, then ends the
  // loop; returns at once. finished() tells when the thread has ended.
  void request_close();
  bool finished() const;
  // Calls `fn` once the thread has ended (at once when it has), from that thread.
  void on_finished(std::function<void()> fn);
  // request_close, then waits at most `limit` for the thread. False when it did
  // not end in time (it is then left running, detached).
  bool close(std::chrono::milliseconds limit);

  struct Loop;

 private:
  IceTransport() = default;
  std::shared_ptr<Loop> loop_;
  Credentials local_;
};

}  // namespace hl::rtc
