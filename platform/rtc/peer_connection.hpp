// A WebRTC peer connection for one audio call: the ICE transport (ice.hpp) with the
// DTLS-SRTP layer on it (dtls_srtp.hpp), one bundled, rtcp-muxed component. The
// connection itself keeps the descriptions, the signalling and connection states and the
// events, and maps the layers' states to its own. Thread-safety: every operation may be
// called from any thread; none blocks longer than a few lock operations, except the
// awaitable ones, which suspend (close within 2 s, reads within their limit).
// Events reach the EventHandler on the connection's own thread (its transport's strand: the
// runtime's workers when built on one of its threads), one at a time, in the order they
// happen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/result/result.hpp"
#include "platform/rtc/connection_state.hpp"
#include "platform/rtc/description.hpp"
#include "platform/rtc/dtls_srtp.hpp"
#include "platform/rtc/srtp.hpp"

namespace hl::rtc {

enum class IceGatheringState { New, Gathering, Complete };
enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class SignalingState { Stable, HaveLocalOffer, HaveRemoteOffer, Closed };

enum class MediaKind { Audio };

// One codec as the media engine registers it and the description offers it.
struct Codec {
  MediaKind kind = MediaKind::Audio;
  std::string mime_type;  // "audio/opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;                        // empty: no a=fmtp line
  std::vector<std::string> rtcp_feedback;  // a=rtcp-fb entries
  std::uint8_t payload_type = 0;
};

inline constexpr std::string_view kOpusMimeType = "audio/opus";

// The codecs the connection may negotiate. Only Opus at 48000 Hz, 2 channels,
// payload type 111 can be carried; any other registration is refused.
class MediaEngine {
 public:
  Status register_codec(const Codec& codec);
  const std::vector<Codec>& codecs() const { return codecs_; }

 private:
  std::vector<Codec> codecs_;
};

// RTCP processing attached to the media engine's codecs. The defaults are RTCP
// sender reports and receiver reports; NACK and transport-wide congestion feedback
// need RTCP feedback entries and header extensions, which are never registered,
// so they have nothing to act on.
class Interceptors {
 public:
  Status register_defaults(const MediaEngine& engine);
  bool sender_reports() const { return sender_reports_; }
  bool receiver_reports() const { return receiver_reports_; }

 private:
  bool sender_reports_ = false;
  bool receiver_reports_ = false;
};

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port"; only the first STUN URL is used
  std::string username;
  std::string credential;
};

struct Configuration {
  std::vector<IceServer> ice_servers;
  // Offered in this order in the DTLS use_srtp extension.
  std::vector<SrtpProfile> srtp_profiles{SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80};
};

// A gathered local candidate in its a=candidate form (without "a=").
struct IceCandidate {
  std::string candidate;
  std::string mid;
};

struct IceCandidateError {
  std::string url;
  std::string text;
};

// The local audio track: forwards ready-made RTP packets exactly as given.
class LocalTrack {
 public:
  struct Init {
    std::string stream_id;
    std::string track_id;
    std::string label;
    MediaKind kind = MediaKind::Audio;
    std::uint32_t ssrc = 0;
    Codec codec;
  };
  explicit LocalTrack(Init init);
  ~LocalTrack();
  LocalTrack(const LocalTrack&) = delete;
  LocalTrack& operator=(const LocalTrack&) = delete;

  const Init& init() const { return init_; }

  // Protects one RTP packet with SRTP and sends it. Before the connection has its
  // keys the packet is dropped and the write succeeds (as for an unbound track);
  // after the connection closed, or for a packet that is not RTP, it fails.
  // `commit`, when given, is asked once right before the packet is handed on; when it
  // says no, nothing is sent and the write succeeds. Never suspends: the send is a
  // non-blocking datagram.
  asio::awaitable<Status> write_rtp(std::vector<std::uint8_t> packet, std::function<bool()> commit = {});

  // The connection's sending side, bound by add_track.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual Status send_rtp(std::span<const std::uint8_t> packet) = 0;
  };
  void bind(std::shared_ptr<Sink> sink);
  void unbind();

 private:
  Init init_;
  struct State;
  std::shared_ptr<State> state_;
};

// One RTP packet of the remote track: the whole packet (header and payload) after SRTP.
struct RtpPacket {
  std::vector<std::uint8_t> bytes;
};
struct TrackEnded {};
struct ReadTimedOut {};
using TrackEvent = std::variant<RtpPacket, TrackEnded, ReadTimedOut>;

// The remote audio track. Packets wait in a bounded queue (newest dropped when full).
class RemoteTrack {
 public:
  RemoteTrack(std::string stream_id, std::string track_id, std::uint32_t ssrc, Codec codec);
  ~RemoteTrack();
  RemoteTrack(const RemoteTrack&) = delete;
  RemoteTrack& operator=(const RemoteTrack&) = delete;

  const std::string& stream_id() const { return stream_id_; }
  const std::string& track_id() const { return track_id_; }
  std::uint32_t ssrc() const { return ssrc_; }
  const Codec& codec() const { return codec_; }

  // The next event: a packet, the end of the track (the connection closed), or
  // ReadTimedOut when nothing came within `limit`. One reader at a time.
  asio::awaitable<TrackEvent> read(std::chrono::milliseconds limit);

  // Connection side: queue a packet without waiting (false when full or ended); end the track.
  bool deliver(std::vector<std::uint8_t> packet);
  void end();

 private:
  std::string stream_id_, track_id_;
  std::uint32_t ssrc_;
  Codec codec_;
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

// Called on the connection's own thread; every handler must return at once and never wait.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void on_negotiation_needed() {}
  virtual void on_ice_candidate(const IceCandidate&) {}
  virtual void on_ice_candidate_error(const IceCandidateError&) {}
  virtual void on_signaling_state_change(SignalingState) {}
  virtual void on_ice_connection_state_change(IceConnectionState) {}
  virtual void on_ice_gathering_state_change(IceGatheringState) {}
  virtual void on_connection_state_change(PeerConnectionState) {}
  // The first RTP packet of the remote stream is already waiting in the track.
  virtual void on_track(std::shared_ptr<RemoteTrack>) {}
};

class PeerConnection {
 public:
  // udp_addresses: local addresses to bind; only "0.0.0.0:0" (every IPv4 interface,
  // ports chosen by the system) is supported. Makes a fresh certificate (a few ms).
  static Result<std::shared_ptr<PeerConnection>> build(Configuration configuration, MediaEngine engine,
                                                       Interceptors interceptors,
                                                       std::shared_ptr<EventHandler> handler,
                                                       std::vector<std::string> udp_addresses);
  ~PeerConnection();  // closes if still open; waits at most 2 s
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Once, before the offer or answer.
  Status add_track(std::shared_ptr<LocalTrack> track);
  Result<SessionDescription> create_offer();
  // Needs the remote offer.
  Result<SessionDescription> create_answer();
  // Starts candidate gathering on the first call.
  Status set_local_description(SessionDescription description);
  // Checks the description (one audio section, ICE credentials, sha-256 fingerprint,
  // setup role, Opus 111) and starts connectivity checks with its candidates.
  Status set_remote_description(SessionDescription description);
  // The local description with every candidate gathered so far (all of them once
  // gathering is complete); none before set_local_description.
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  PeerConnectionState connection_state() const;
  IceGatheringState gathering_state() const;
  // The SRTP profile the DTLS handshake chose; none before.
  std::optional<SrtpProfile> srtp_profile() const;
  // What the connection sent and received, and what it dropped by cause.
  TransportCounts diagnostics() const;

  // Sends DTLS close_notify, stops ICE and ends the remote track; completes within 2 s.
  asio::awaitable<void> close();

  struct Core;

 private:
  explicit PeerConnection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace hl::rtc
