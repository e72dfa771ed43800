// ICE (RFC 8445) over libnice: one stream with one component (bundle and rtcp-mux),
// IPv4 UDP sockets on every interface, at most one STUN server (one on the loopback
// network is not asked: it could only reflect the host candidates). The agent's context
// is driven by a strand: on the runtime's workers when created on a runtime's thread,
// else on a thread of its own. Every callback below runs on that strand, one at a time and
// in order, and post/schedule hand work to it ("the transport's thread" below). The other
// operations may be called from any thread.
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

  // Starts the agent (and the thread, off a runtime); nothing is sent before gather().
  static Result<std::unique_ptr<IceTransport>> create(std::optional<StunServer> stun, Callbacks callbacks);
  // Stops the agent (see close()).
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

  // Frees the agent on the transport's thread after the work already posted; nothing
  // posted or scheduled runs after it. Returns at once; finished() tells when it is done.
  void request_close();
  bool finished() const;
  // Calls `fn` once the agent is freed (at once when it is), from the transport's thread.
  void on_finished(std::function<void()> fn);
  // request_close, then waits at most `limit` for it. False when it was not done in time,
  // and at once, without waiting, on a worker of the runtime the transport runs on.
  bool close(std::chrono::milliseconds limit);

  struct Loop;

 private:
  IceTransport() = default;
  std::shared_ptr<Loop> loop_;
  Credentials local_;
};

}  // namespace hl::rtc
