// DTLS-SRTP on the connection's one ICE component. Every datagram from the network is
// sorted by its first byte (RFC 7983): DTLS goes to the handshake and its retransmission
// timer; SRTP and SRTCP are unprotected and checked; RTP of the call's codec goes up, RTCP
// feeds the receive statistics; everything else is dropped and counted by its cause. Once
// keyed it protects the RTP we send and sends the RTCP reports on their timer.
// Threads: start, incoming, close and the timers run on the lower layer's thread;
// send_rtp, stop_sending, profile and counts may be called from any thread. Both SRTP
// sessions are used under their own lock. Nothing here waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/rtc/description.hpp"
#include "platform/rtc/dtls.hpp"
#include "platform/rtc/rtp.hpp"
#include "platform/rtc/srtp.hpp"

namespace hl::rtc {

// The error of a write after the connection closed.
inline constexpr char kConnectionClosed[] = "Peer connection closed";

// What the layer sent and received, and every packet it dropped, by cause.
struct TransportCounts {
  std::uint64_t rtp_sent = 0;       // protected and handed to the socket
  std::uint64_t send_unkeyed = 0;   // written before the keys: dropped, as on an unbound track
  std::uint64_t send_repeated = 0;  // an index already protected: refused, never encrypted twice
  std::uint64_t send_lost = 0;      // the socket did not take it

  std::uint64_t rtp_received = 0;   // unprotected and handed up
  std::uint64_t rtcp_received = 0;  // unprotected and read
  std::uint64_t dropped_unclassified = 0;  // neither DTLS, RTP nor RTCP by its first bytes
  std::uint64_t dropped_oversized = 0;
  std::uint64_t dropped_unkeyed = 0;    // SRTP or SRTCP before the keys
  std::uint64_t dropped_forged = 0;     // failed authentication
  std::uint64_t dropped_repeated = 0;   // a replayed index, or one too old for the window
  std::uint64_t dropped_invalid = 0;    // refused otherwise, or no valid RTP or RTCP inside
  std::uint64_t dropped_payload_type = 0;  // RTP of another payload type than the codec's
  std::uint64_t dropped_queue_full = 0;    // the layer above could not take it

  bool operator==(const TransportCounts&) const = default;
};

class DtlsSrtpTransport {
 public:
  enum class State { New, Connecting, Connected, Failed, Closed };
  struct Lower {
    std::function<Status(std::span<const std::uint8_t>)> send;  // one datagram; any thread
    // Runs `fn` on the lower layer's thread after `delay`.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> schedule;
  };
  struct Callbacks {
    // Connected once both SRTP sessions are keyed; Failed; Closed by the peer's close_notify.
    std::function<void(State)> state;
    // An unprotected RTP packet of the codec's payload type; false when it could not be
    // taken. Called under the layer's receive lock: it must not call back into the layer.
    std::function<bool(std::vector<std::uint8_t> packet, const rtp::Header& header)> rtp;
  };
  struct Reports {
    bool sender = false;    // RTCP sender reports while we send
    bool receiver = false;  // report blocks on what we receive
    std::string cname;
    std::uint32_t ssrc = 0;  // the reports' SSRC until we send RTP of our own
  };

  static Result<std::unique_ptr<DtlsSrtpTransport>> create(std::shared_ptr<Certificate> certificate,
                                                           std::vector<SrtpProfile> profiles,
                                                           std::uint8_t payload_type, Reports reports, Lower lower,
                                                           Callbacks callbacks);
  ~DtlsSrtpTransport();
  DtlsSrtpTransport(const DtlsSrtpTransport&) = delete;
  DtlsSrtpTransport& operator=(const DtlsSrtpTransport&) = delete;

  // Lower layer's thread.
  void start(DtlsTransport::Role role, const sdp::Fingerprint& remote);
  bool started() const;
  void incoming(std::span<const std::uint8_t> datagram);
  // Sends close_notify; the timers end.
  void close();

  // Any thread. A packet before the keys, or one refused for its index, is dropped and
  // counted and the write succeeds: datagrams may be lost anyway. After stop_sending or
  // for a packet that is not RTP it fails.
  Status send_rtp(std::span<const std::uint8_t> packet);
  void stop_sending();
  // The SRTP profile the handshake chose; none before the keys.
  std::optional<SrtpProfile> profile() const;
  TransportCounts counts() const;

 private:
  using Counter = std::uint64_t TransportCounts::*;
  DtlsSrtpTransport() = default;
  void on_dtls_state(DtlsTransport::State state);
  void key();
  void arm_dtls_timer();
  void schedule_report();
  bool send_report();
  void on_rtp(std::span<const std::uint8_t> datagram);
  void on_rtcp(std::span<const std::uint8_t> datagram);
  void count(Counter what);
  Counter refused(SrtpSession::Outcome outcome) const;
  // Why a media datagram cannot be read now, if it cannot; under receive_mutex_.
  Counter unreadable(std::span<const std::uint8_t> datagram) const;

  Lower lower_;
  Callbacks callbacks_;
  Reports reports_;
  std::uint8_t payload_type_ = 0;

  // Lower layer's thread only.
  std::unique_ptr<DtlsTransport> dtls_;
  std::uint64_t dtls_timer_ = 0;
  bool closed_ = false;

  mutable std::mutex send_mutex_;  // what we send: its session, statistics and counts
  std::unique_ptr<SrtpSession> outbound_;
  rtp::SendStats send_stats_;
  std::optional<SrtpProfile> profile_;
  bool send_stopped_ = false;

  mutable std::mutex receive_mutex_;  // what we receive; taken after send_mutex_ when both are
  std::unique_ptr<SrtpSession> inbound_;
  rtp::ReceiveStats receive_stats_;
  TransportCounts counts_;  // the send counts under send_mutex_, the others under receive_mutex_
};

}  // namespace hl::rtc
