#include "platform/rtc/peer_connection.hpp"

#include <cstdlib>
#include <deque>
#include <mutex>

#include <openssl/rand.h>

#include "platform/rtc/demux.hpp"
#include "platform/rtc/dtls.hpp"
#include "platform/rtc/ice.hpp"
#include "platform/rtc/rtp.hpp"
#include "platform/rtc/srtp.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/time.hpp"

namespace hl::rtc {

std::string_view state_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "New";
    case PeerConnectionState::Connecting: return "Connecting";
    case PeerConnectionState::Connected: return "Connected";
    case PeerConnectionState::Disconnected: return "Disconnected";
    case PeerConnectionState::Failed: return "Failed";
    case PeerConnectionState::Closed: return "Closed";
  }
  return "Unspecified";
}

Status MediaEngine::register_codec(const Codec& codec) {
  if (codec.kind != MediaKind::Audio || codec.mime_type != kOpusMimeType || codec.clock_rate != 48000 ||
      codec.channels != 2 || codec.payload_type != kOpusPayloadType || !codec.fmtp.empty() ||
      !codec.rtcp_feedback.empty())
    return Error::other("Unsupported codec: only audio/opus 48000/2 with payload type 111 is supported");
  for (const auto& c : codecs_)
    if (c.payload_type == codec.payload_type) return Error::other("Codec payload type already registered");
  codecs_.push_back(codec);
  return {};
}

Status Interceptors::register_defaults(const MediaEngine& engine) {
  if (engine.codecs().empty()) return Error::other("Media engine has no codec");
  sender_reports_ = true;
  receiver_reports_ = true;
  return {};
}

std::string stun_host() {
  const char* v = std::getenv("HEARTHLINE_STUN_HOST");
  if (v && *v) return v;
  return HEARTHLINE_DEFAULT_STUN_HOST;
}

Configuration default_configuration() {
  Configuration c;
  c.ice_servers.push_back(IceServer{{"stun:" + stun_host() + ":" + std::to_string(kStunPort)}, "", ""});
  return c;
}

// --- local track ---

struct LocalTrack::State {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  bool closed = false;
};

LocalTrack::LocalTrack(Init init) : init_(std::move(init)), state_(std::make_shared<State>()) {}
LocalTrack::~LocalTrack() = default;

void LocalTrack::bind(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(state_->mutex);
  state_->sink = std::move(sink);
}

void LocalTrack::unbind() {
  std::lock_guard lock(state_->mutex);
  state_->sink.reset();
  state_->closed = true;
}

asio::awaitable<Status> LocalTrack::write_rtp(std::vector<std::uint8_t> packet) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return Error::other("Track closed");
    sink = state_->sink;
  }
  if (!sink) co_return Status{};
  co_return sink->send_rtp(packet);
}

// --- remote track ---

namespace {
constexpr std::size_t kRemoteQueue = 256;
}  // namespace

struct RemoteTrack::Queue {
  std::mutex mutex;
  std::optional<rt::Sender<std::vector<std::uint8_t>>> sender;
  std::shared_ptr<rt::Receiver<std::vector<std::uint8_t>>> receiver;
};

RemoteTrack::RemoteTrack(std::string stream_id, std::string track_id, std::uint32_t ssrc, Codec codec)
    : stream_id_(std::move(stream_id)),
      track_id_(std::move(track_id)),
      ssrc_(ssrc),
      codec_(std::move(codec)),
      queue_(std::make_shared<Queue>()) {
  auto [tx, rx] = rt::channel<std::vector<std::uint8_t>>(kRemoteQueue);
  queue_->sender.emplace(std::move(tx));
  queue_->receiver = std::make_shared<rt::Receiver<std::vector<std::uint8_t>>>(std::move(rx));
}

RemoteTrack::~RemoteTrack() = default;

bool RemoteTrack::deliver(std::vector<std::uint8_t> packet) {
  std::lock_guard lock(queue_->mutex);
  return queue_->sender && queue_->sender->try_send(std::move(packet)) == rt::TrySend::Sent;
}

void RemoteTrack::end() {
  std::lock_guard lock(queue_->mutex);
  queue_->sender.reset();
}

asio::awaitable<TrackEvent> RemoteTrack::read(std::chrono::milliseconds limit) {
  auto receiver = queue_->receiver;
  auto got = co_await receiver->receive_within(limit);
  if (got.is_empty()) co_return ReadTimedOut{};
  if (got.is_closed()) co_return TrackEnded{};
  co_return RtpPacket{got.take()};
}

// --- peer connection ---

namespace {

constexpr std::chrono::milliseconds kCloseLimit{2000};
constexpr char kClosed[] = "Peer connection closed";
constexpr char kMid[] = "0";

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = static_cast<std::uint64_t>(std::rand());
  return v;
}

std::string random_token(std::size_t n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alphabet[random_u64() % 62];
  return s;
}

}  // namespace

struct PeerConnection::Core : std::enable_shared_from_this<Core> {
  Configuration config;
  MediaEngine engine;
  Interceptors interceptors;
  std::shared_ptr<EventHandler> handler;
  std::shared_ptr<Certificate> certificate;
  std::unique_ptr<IceTransport> ice;
  std::string cname = random_token(16);
  std::uint64_t session_id = random_u64() & 0x7fffffffffffffffull;
  std::uint32_t rtcp_ssrc = static_cast<std::uint32_t>(random_u64());

  mutable std::mutex m;  // everything below up to the SRTP part
  std::shared_ptr<LocalTrack> local_track;
  SignalingState signaling = SignalingState::Stable;
  std::optional<sdp::Description> local, remote;
  std::optional<SessionDescription> local_text, remote_text;
  std::uint64_t session_version = 1;
  std::vector<sdp::Candidate> gathered;
  IceGatheringState gathering = IceGatheringState::New;
  PeerConnectionState state = PeerConnectionState::New;
  std::optional<SrtpProfile> profile;
  bool closed = false;
  std::optional<DtlsTransport::Role> dtls_role;

  std::mutex srtp_mutex;  // the sending side, used by writers and the RTCP timer
  std::unique_ptr<SrtpSession> outbound;
  rtp::SendStats send_stats;
  bool send_closed = false;

  // Touched only on the ICE thread.
  std::unique_ptr<DtlsTransport> dtls;
  std::uint64_t dtls_timer = 0;
  bool ice_connected = false;
  std::unique_ptr<SrtpSession> inbound;
  rtp::ReceiveStats receive_stats;
  std::shared_ptr<RemoteTrack> remote_track;

  // Handler calls run on the ICE thread, in order, never under a lock.
  void emit(std::function<void(EventHandler&)> fn) {
    if (!handler) return;
    ice->post([h = handler, fn = std::move(fn)] { fn(*h); });
  }

  void set_state_locked(PeerConnectionState s, std::unique_lock<std::mutex>& lock) {
    if (state == s || state == PeerConnectionState::Closed) return;
    if (state == PeerConnectionState::Failed && s != PeerConnectionState::Closed) return;
    // ICE reports progress (checks, then a nominated pair) that never takes us back.
    if (s == PeerConnectionState::Connecting && state != PeerConnectionState::New) return;
    state = s;
    lock.unlock();
    emit([s](EventHandler& h) { h.on_connection_state_change(s); });
    lock.lock();
  }

  void set_state(PeerConnectionState s) {
    std::unique_lock lock(m);
    set_state_locked(s, lock);
  }

  void set_signaling_locked(SignalingState s, std::unique_lock<std::mutex>& lock) {
    if (signaling == s) return;
    signaling = s;
    lock.unlock();
    emit([s](EventHandler& h) { h.on_signaling_state_change(s); });
    lock.lock();
  }

  sdp::Description base(std::string mid, sdp::Setup setup, sdp::Direction direction) const {
    sdp::Description d;
    d.session_id = session_id;
    d.session_version = session_version;
    d.bundle = {mid};
    auto& a = d.audio;
    a.mid = std::move(mid);
    for (const auto& c : engine.codecs()) {
      a.formats.push_back(c.payload_type);
      a.rtpmaps.push_back({c.payload_type, "opus", c.clock_rate, c.channels});
    }
    a.direction = direction;
    a.rtcp_mux = true;
    a.ice_ufrag = ice->local_credentials().ufrag;
    a.ice_pwd = ice->local_credentials().pwd;
    a.fingerprint = certificate->fingerprint();
    a.setup = setup;
    if (local_track) {
      const auto& t = local_track->init();
      a.msid_stream = t.stream_id;
      a.msid_track = t.track_id;
      a.ssrcs.push_back({t.ssrc, cname, t.stream_id, t.track_id});
    }
    return d;
  }

  // --- ICE thread ---

  void on_ice_state(IceTransport::State s) {
    switch (s) {
      case IceTransport::State::Checking:
        set_state(PeerConnectionState::Connecting);
        emit([](EventHandler& h) { h.on_ice_connection_state_change(IceConnectionState::Checking); });
        break;
      case IceTransport::State::Connected:
        if (!ice_connected) {
          ice_connected = true;
          emit([](EventHandler& h) { h.on_ice_connection_state_change(IceConnectionState::Connected); });
        }
        set_state(PeerConnectionState::Connecting);
        maybe_start_dtls();
        break;
      case IceTransport::State::Failed:
        emit([](EventHandler& h) { h.on_ice_connection_state_change(IceConnectionState::Failed); });
        set_state(PeerConnectionState::Failed);
        break;
      default: break;
    }
  }

  void maybe_start_dtls() {
    if (!dtls || dtls->started()) return;
    std::optional<DtlsTransport::Role> role;
    std::optional<sdp::Fingerprint> fingerprint;
    {
      std::lock_guard lock(m);
      if (closed) return;
      role = dtls_role;
      if (remote) fingerprint = remote->audio.fingerprint;
    }
    if (!role || !fingerprint) return;
    // A server can take a ClientHello before its own checks succeed; a client needs a pair.
    if (*role == DtlsTransport::Role::Client && !ice_connected) return;
    dtls->start(*role, *fingerprint);
    arm_dtls_timer();
  }

  void arm_dtls_timer() {
    if (!dtls) return;
    auto next = dtls->next_timeout();
    std::uint64_t generation = ++dtls_timer;
    if (!next) return;
    ice->schedule(*next + std::chrono::milliseconds(1), [this, generation] {
      if (generation != dtls_timer || !dtls) return;
      dtls->handle_timeout();
      arm_dtls_timer();
    });
  }

  void on_dtls_state(DtlsTransport::State s) {
    switch (s) {
      case DtlsTransport::State::Connected: return on_dtls_connected();
      case DtlsTransport::State::Failed: return set_state(PeerConnectionState::Failed);
      // Our own close has already set Closed; the peer's goodbye leaves the call as it is.
      case DtlsTransport::State::Closed: return;
      default: return;
    }
  }

  void on_dtls_connected() {
    auto p = dtls->profile();
    auto out = SrtpSession::create(p, dtls->local_keys(), SrtpSession::Direction::Outbound);
    auto in = SrtpSession::create(p, dtls->remote_keys(), SrtpSession::Direction::Inbound);
    if (!out || !in) return set_state(PeerConnectionState::Failed);
    inbound = std::move(*in);
    {
      std::lock_guard lock(srtp_mutex);
      outbound = std::move(*out);
    }
    {
      std::lock_guard lock(m);
      profile = p;
    }
    set_state(PeerConnectionState::Connected);
    schedule_report();
  }

  void on_packet(std::span<const std::uint8_t> packet) {
    switch (classify(packet)) {
      case PacketKind::Dtls:
        if (dtls) {
          dtls->incoming(packet);
          arm_dtls_timer();
        }
        return;
      case PacketKind::Rtp: return on_rtp(packet);
      case PacketKind::Rtcp: return on_rtcp(packet);
      default: return;  // STUN is libnice's; anything else is dropped
    }
  }

  void on_rtp(std::span<const std::uint8_t> packet) {
    if (!inbound || packet.size() > rtp::kMaxPacket + kSrtpMaxTrailer) return;
    std::vector<std::uint8_t> bytes(packet.begin(), packet.end());
    if (!inbound->unprotect_rtp(bytes)) return;
    auto header = rtp::parse_rtp(bytes);
    if (!header || header->payload_type != kOpusPayloadType) return;
    receive_stats.on_packet(*header, rtp::Clock::now());
    if (remote_track) {
      remote_track->deliver(std::move(bytes));
      return;
    }
    std::string stream = "-", track = "-";
    {
      std::lock_guard lock(m);
      if (closed) return;
      if (remote) {
        if (!remote->audio.msid_stream.empty()) stream = remote->audio.msid_stream;
        if (!remote->audio.msid_track.empty()) track = remote->audio.msid_track;
      }
    }
    Codec codec{MediaKind::Audio, std::string(kOpusMimeType), 48000, 2, {}, {}, kOpusPayloadType};
    remote_track = std::make_shared<RemoteTrack>(stream, track, header->ssrc, codec);
    remote_track->deliver(std::move(bytes));
    emit([t = remote_track](EventHandler& h) { h.on_track(t); });
  }

  void on_rtcp(std::span<const std::uint8_t> packet) {
    if (!inbound || packet.size() > rtp::kMaxPacket + kSrtpMaxTrailer) return;
    std::vector<std::uint8_t> bytes(packet.begin(), packet.end());
    if (!inbound->unprotect_rtcp(bytes)) return;
    auto report = rtp::parse_rtcp(bytes);
    if (report && report->sender_info) receive_stats.on_sender_report(report->sender_info->ntp, rtp::Clock::now());
  }

  void schedule_report() {
    if (!interceptors.sender_reports() && !interceptors.receiver_reports()) return;
    // RFC 3550 spreads reports over 0.5 to 1.5 times the interval.
    auto delay = std::chrono::milliseconds(500 + random_u64() % 1000);
    ice->schedule(delay, [this] {
      if (send_report()) schedule_report();
    });
  }

  bool send_report() {
    std::vector<std::uint8_t> packet;
    {
      std::lock_guard lock(srtp_mutex);
      if (send_closed || !outbound) return false;
      if (!interceptors.sender_reports()) send_stats.sent_since_report = false;
      auto* receive = interceptors.receiver_reports() ? &receive_stats : nullptr;
      if (send_stats.ssrc == 0) send_stats.ssrc = rtcp_ssrc;
      packet = rtp::build_report(send_stats, receive, cname, rtp::Clock::now(), rtp::ntp_now());
      if (!outbound->protect_rtcp(packet)) return true;
    }
    (void)ice->send(packet);
    return true;
  }

  // --- any thread ---

  Status send_rtp(std::span<const std::uint8_t> packet) {
    auto header = rtp::parse_rtp(packet);
    if (!header) return Error::other("Not an RTP packet");
    std::vector<std::uint8_t> bytes(packet.begin(), packet.end());
    {
      std::lock_guard lock(srtp_mutex);
      if (send_closed) return Error::other(kClosed);
      if (!outbound) return {};  // no keys yet: dropped, as on an unconnected track
      HL_TRY(outbound->protect_rtp(bytes));
      send_stats.ssrc = header->ssrc;
      send_stats.on_sent(*header, rtp::Clock::now());
    }
    // Datagrams may be lost anyway; a full socket buffer is one more loss, not a failure.
    (void)ice->send(bytes);
    return {};
  }

  // Marks the connection closed and queues the goodbye on the ICE thread.
  bool begin_close() {
    std::shared_ptr<LocalTrack> track;
    {
      std::unique_lock lock(m);
      if (closed) return false;
      closed = true;
      track = local_track;
      set_signaling_locked(SignalingState::Closed, lock);
      set_state_locked(PeerConnectionState::Closed, lock);
    }
    {
      std::lock_guard lock(srtp_mutex);
      send_closed = true;
    }
    if (track) track->unbind();
    ice->post([this] {
      if (dtls) dtls->close();
      if (remote_track) remote_track->end();
    });
    emit([](EventHandler& h) { h.on_ice_connection_state_change(IceConnectionState::Closed); });
    ice->request_close();
    return true;
  }
};

namespace {

struct TrackSink : LocalTrack::Sink {
  std::weak_ptr<PeerConnection::Core> core;
  Status send_rtp(std::span<const std::uint8_t> packet) override {
    auto c = core.lock();
    if (!c) return Error::other(kClosed);
    return c->send_rtp(packet);
  }
};

}  // namespace

PeerConnection::PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() {
  core_->begin_close();
  if (!core_->ice->close(kCloseLimit)) {
    // Its thread is stuck in a handler that broke the no-waiting rule: keep what it uses alive.
    new std::shared_ptr<Core>(core_);
  }
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::build(Configuration configuration, MediaEngine engine,
                                                              Interceptors interceptors,
                                                              std::shared_ptr<EventHandler> handler,
                                                              std::vector<std::string> udp_addresses) {
  if (udp_addresses.size() != 1 || udp_addresses[0] != "0.0.0.0:0")
    return Error::other("Only the UDP address 0.0.0.0:0 is supported");
  if (engine.codecs().empty()) return Error::other("Media engine has no codec");
  if (configuration.srtp_profiles.empty()) return Error::other("No SRTP profile configured");
  std::optional<StunServer> stun;
  for (const auto& server : configuration.ice_servers) {
    for (const auto& url : server.urls) {
      if (url.starts_with("turn:") || url.starts_with("turns:")) return Error::other("TURN servers are not supported");
      if (stun) continue;
      HL_TRY_ASSIGN(stun, parse_stun_url(url));
    }
  }
  auto core = std::make_shared<Core>();
  core->config = std::move(configuration);
  core->engine = std::move(engine);
  core->interceptors = interceptors;
  core->handler = std::move(handler);
  HL_TRY_ASSIGN(core->certificate, Certificate::generate());
  Core* c = core.get();
  IceTransport::Callbacks ice_callbacks{
      [c](const sdp::Candidate& candidate) {
        {
          std::lock_guard lock(c->m);
          if (c->gathered.size() >= sdp::kMaxCandidates) return;
          c->gathered.push_back(candidate);
        }
        c->emit([text = sdp::write_candidate(candidate)](EventHandler& h) { h.on_ice_candidate({text, kMid}); });
      },
      [c] {
        {
          std::lock_guard lock(c->m);
          if (c->gathering == IceGatheringState::Complete) return;
          c->gathering = IceGatheringState::Complete;
        }
        c->emit([](EventHandler& h) { h.on_ice_gathering_state_change(IceGatheringState::Complete); });
      },
      [c](const std::string& text) {
        std::string url;
        if (!c->config.ice_servers.empty() && !c->config.ice_servers[0].urls.empty())
          url = c->config.ice_servers[0].urls[0];
        c->emit([url, text](EventHandler& h) { h.on_ice_candidate_error({url, text}); });
      },
      [c](IceTransport::State s) { c->on_ice_state(s); },
      [c](std::span<const std::uint8_t> packet) { c->on_packet(packet); },
  };
  HL_TRY_ASSIGN(core->ice, IceTransport::create(stun, std::move(ice_callbacks)));
  DtlsTransport::Callbacks dtls_callbacks{
      [c](std::span<const std::uint8_t> datagram) { (void)c->ice->send(datagram); },
      [c](DtlsTransport::State s) { c->on_dtls_state(s); },
  };
  auto dtls = DtlsTransport::create(core->certificate, core->config.srtp_profiles, std::move(dtls_callbacks));
  if (!dtls) {
    core->ice->close(kCloseLimit);
    return dtls.error();
  }
  core->dtls = std::move(*dtls);
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

Status PeerConnection::add_track(std::shared_ptr<LocalTrack> track) {
  if (!track) return Error::other("No track");
  const auto& init = track->init();
  if (init.kind != MediaKind::Audio || init.codec.payload_type != kOpusPayloadType)
    return Error::other("Only an Opus audio track can be added");
  {
    std::lock_guard lock(core_->m);
    if (core_->closed) return Error::other(kClosed);
    if (core_->local_track) return Error::other("A track was already added");
    core_->local_track = track;
  }
  auto sink = std::make_shared<TrackSink>();
  sink->core = core_;
  track->bind(sink);
  core_->emit([](EventHandler& h) { h.on_negotiation_needed(); });
  return {};
}

Result<SessionDescription> PeerConnection::create_offer() {
  std::lock_guard lock(core_->m);
  if (core_->closed) return Error::other(kClosed);
  if (core_->signaling != SignalingState::Stable && core_->signaling != SignalingState::HaveLocalOffer)
    return Error::other("An offer cannot be created while a remote offer is pending");
  auto direction = core_->local_track ? sdp::Direction::SendRecv : sdp::Direction::RecvOnly;
  auto d = core_->base(kMid, sdp::Setup::ActPass, direction);
  return SessionDescription{SdpType::Offer, sdp::write(d)};
}

Result<SessionDescription> PeerConnection::create_answer() {
  std::lock_guard lock(core_->m);
  if (core_->closed) return Error::other(kClosed);
  if (core_->signaling != SignalingState::HaveRemoteOffer || !core_->remote)
    return Error::other("An answer needs a remote offer");
  const auto& offer = core_->remote->audio;
  sdp::Setup setup = *offer.setup == sdp::Setup::Active ? sdp::Setup::Passive : sdp::Setup::Active;
  bool sending = core_->local_track != nullptr;
  sdp::Direction direction = sdp::Direction::Inactive;
  switch (offer.direction) {
    case sdp::Direction::SendRecv: direction = sending ? sdp::Direction::SendRecv : sdp::Direction::RecvOnly; break;
    case sdp::Direction::SendOnly: direction = sdp::Direction::RecvOnly; break;
    case sdp::Direction::RecvOnly: direction = sending ? sdp::Direction::SendOnly : sdp::Direction::Inactive; break;
    case sdp::Direction::Inactive: break;
  }
  auto d = core_->base(offer.mid, setup, direction);
  return SessionDescription{SdpType::Answer, sdp::write(d)};
}

Status PeerConnection::set_local_description(SessionDescription description) {
  HL_TRY_ASSIGN(auto parsed, sdp::parse(description.sdp));
  auto& c = *core_;
  std::unique_lock lock(c.m);
  if (c.closed) return Error::other(kClosed);
  const auto& a = parsed.audio;
  if (a.ice_ufrag != c.ice->local_credentials().ufrag || a.ice_pwd != c.ice->local_credentials().pwd ||
      !a.fingerprint || a.fingerprint->sha256 != c.certificate->fingerprint().sha256)
    return Error::other("Local description does not belong to this connection");
  if (!parsed.other_media.empty() || !a.rtcp_mux) return Error::other("Local description must be one rtcp-mux audio section");
  if (description.type == SdpType::Offer) {
    if (c.signaling != SignalingState::Stable && c.signaling != SignalingState::HaveLocalOffer)
      return Error::other("A local offer cannot be set while a remote offer is pending");
    if (a.setup != sdp::Setup::ActPass) return Error::other("A local offer must use setup actpass");
    c.ice->set_controlling(true);
    c.set_signaling_locked(SignalingState::HaveLocalOffer, lock);
  } else {
    if (c.signaling != SignalingState::HaveRemoteOffer) return Error::other("A local answer needs a remote offer");
    if (a.setup == sdp::Setup::ActPass) return Error::other("A local answer cannot use setup actpass");
    c.dtls_role = a.setup == sdp::Setup::Active ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
    c.set_signaling_locked(SignalingState::Stable, lock);
  }
  bool first = !c.local.has_value();
  c.local = std::move(parsed);
  c.local_text = std::move(description);
  if (first) {
    c.gathering = IceGatheringState::Gathering;
    lock.unlock();
    c.emit([](EventHandler& h) { h.on_ice_gathering_state_change(IceGatheringState::Gathering); });
    c.ice->gather();
  } else {
    lock.unlock();
  }
  c.ice->post([core = core_.get()] { core->maybe_start_dtls(); });
  return {};
}

Status PeerConnection::set_remote_description(SessionDescription description) {
  HL_TRY_ASSIGN(auto parsed, sdp::parse(description.sdp));
  const auto& a = parsed.audio;
  if (!parsed.other_media.empty()) return Error::other("Remote description must carry exactly one audio section");
  if (!a.rtcp_mux) return Error::other("Remote description does not use rtcp-mux");
  if (sdp::opus_payload_type(a) != kOpusPayloadType)
    return Error::other("Remote description offers no opus/48000/2 with payload type 111");
  auto& c = *core_;
  std::unique_lock lock(c.m);
  if (c.closed) return Error::other(kClosed);
  if (c.remote && (c.remote->audio.ice_ufrag != a.ice_ufrag || c.remote->audio.ice_pwd != a.ice_pwd ||
                   c.remote->audio.fingerprint->sha256 != a.fingerprint->sha256))
    return Error::other("Remote description changes the ICE or DTLS parameters");
  if (description.type == SdpType::Offer) {
    if (c.signaling != SignalingState::Stable && c.signaling != SignalingState::HaveRemoteOffer)
      return Error::other("A remote offer cannot be set while a local offer is pending");
    c.ice->set_controlling(false);
    c.set_signaling_locked(SignalingState::HaveRemoteOffer, lock);
  } else {
    if (c.signaling != SignalingState::HaveLocalOffer) return Error::other("A remote answer needs a local offer");
    if (a.setup == sdp::Setup::ActPass) return Error::other("A remote answer cannot use setup actpass");
    c.dtls_role = a.setup == sdp::Setup::Active ? DtlsTransport::Role::Server : DtlsTransport::Role::Client;
    c.set_signaling_locked(SignalingState::Stable, lock);
  }
  bool first = !c.remote.has_value();
  IceTransport::Credentials credentials{a.ice_ufrag, a.ice_pwd};
  auto candidates = a.candidates;
  c.remote = std::move(parsed);
  c.remote_text = std::move(description);
  lock.unlock();
  if (first) c.ice->set_remote(std::move(credentials), std::move(candidates));
  c.ice->post([core = core_.get()] { core->maybe_start_dtls(); });
  return {};
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  std::lock_guard lock(core_->m);
  if (!core_->local || !core_->local_text) return std::nullopt;
  auto d = *core_->local;
  d.audio.candidates = core_->gathered;
  d.audio.end_of_candidates = core_->gathering == IceGatheringState::Complete;
  return SessionDescription{core_->local_text->type, sdp::write(d)};
}

std::optional<SessionDescription> PeerConnection::remote_description() const {
  std::lock_guard lock(core_->m);
  return core_->remote_text;
}

PeerConnectionState PeerConnection::connection_state() const {
  std::lock_guard lock(core_->m);
  return core_->state;
}

IceGatheringState PeerConnection::gathering_state() const {
  std::lock_guard lock(core_->m);
  return core_->gathering;
}

std::optional<SrtpProfile> PeerConnection::srtp_profile() const {
  std::lock_guard lock(core_->m);
  return core_->profile;
}

asio::awaitable<void> PeerConnection::close() {
  auto core = core_;
  core->begin_close();
  auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
  while (!core->ice->finished() && std::chrono::steady_clock::now() < deadline)
    co_await rt::sleep(std::chrono::milliseconds(5));
}

}  // namespace hl::rtc
