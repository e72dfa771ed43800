#include "platform/rtc/peer_connection.hpp"

#include <cstdlib>
#include <mutex>

#include <openssl/rand.h>

#include "platform/rtc/dtls.hpp"
#include "platform/rtc/ice.hpp"
#include "platform/rtc/rtp.hpp"
#include "platform/runtime/channel.hpp"

namespace hl::rtc {

Status MediaEngine::register_codec(const Codec& codec) {
  if (codec.kind != MediaKind::Audio || codec.mime_type != kOpusMimeType || codec.clock_rate != 48000 ||
      codec.channels != 2 || codec.payload_type != rtp::kOpusPayloadType || !codec.fmtp.empty() ||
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

asio::awaitable<Status> LocalTrack::write_rtp(std::vector<std::uint8_t> packet, std::function<bool()> commit) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return Error::other("Track closed");
    sink = state_->sink;
  }
  if (commit && !commit()) co_return Status{};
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
  std::unique_ptr<DtlsSrtpTransport> transport;
  std::string cname = random_token(16);
  std::uint64_t session_id = random_u64() & 0x7fffffffffffffffull;
  std::uint32_t rtcp_ssrc = static_cast<std::uint32_t>(random_u64());
  ConnectionState state{[this](PeerConnectionState s) {
    emit([s](EventHandler& h) { h.on_connection_state_change(s); });
  }};

  mutable std::mutex m;  // everything below up to the ICE thread's part
  std::shared_ptr<LocalTrack> local_track;
  SignalingState signaling = SignalingState::Stable;
  std::optional<sdp::Description> local, remote;
  std::optional<SessionDescription> local_text, remote_text;
  std::uint64_t session_version = 1;
  std::vector<sdp::Candidate> gathered;
  IceGatheringState gathering = IceGatheringState::New;
  bool closed = false;
  std::optional<DtlsTransport::Role> dtls_role;

  // Touched only on the ICE thread.
  bool ice_connected = false;
  std::shared_ptr<RemoteTrack> remote_track;

  // Handler calls run on the ICE thread in the order they were queued, never under a lock.
  void emit(std::function<void(EventHandler&)> fn) {
    if (!handler) return;
    ice->post([h = handler, fn = std::move(fn)] { fn(*h); });
  }

  // Under `m`, so that signalling changes are reported in their order.
  void set_signaling_locked(SignalingState s) {
    if (signaling == s) return;
    signaling = s;
    emit([s](EventHandler& h) { h.on_signaling_state_change(s); });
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
        state.set(PeerConnectionState::Connecting);
        emit([](EventHandler& h) { h.on_ice_connection_state_change(IceConnectionState::Checking); });
        break;
      case IceTransport::State::Connected:
        if (!ice_connected) {
          ice_connected = true;
          emit([](EventHandler& h) { h.on_ice_connection_state_change(IceConnectionState::Connected); });
        }
        state.set(PeerConnectionState::Connecting);
        maybe_start_dtls();
        break;
      case IceTransport::State::Failed:
        emit([](EventHandler& h) { h.on_ice_connection_state_change(IceConnectionState::Failed); });
        state.set(PeerConnectionState::Failed);
        break;
      default: break;
    }
  }

  void maybe_start_dtls() {
    if (transport->started()) return;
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
    transport->start(*role, *fingerprint);
  }

  void on_transport_state(DtlsSrtpTransport::State s) {
    switch (s) {
      case DtlsSrtpTransport::State::Connected: return state.set(PeerConnectionState::Connected);
      case DtlsSrtpTransport::State::Failed: return state.set(PeerConnectionState::Failed);
      // The peer's goodbye leaves the call as it is; our own close has already set Closed.
      default: return;
    }
  }

  // The first packet of the remote stream makes its track.
  bool on_rtp(std::vector<std::uint8_t> bytes, const rtp::Header& header) {
    if (remote_track) return remote_track->deliver(std::move(bytes));
    std::string stream = "-", track = "-";
    {
      std::lock_guard lock(m);
      if (closed) return true;
      if (remote) {
        if (!remote->audio.msid_stream.empty()) stream = remote->audio.msid_stream;
        if (!remote->audio.msid_track.empty()) track = remote->audio.msid_track;
      }
    }
    Codec codec{MediaKind::Audio, std::string(kOpusMimeType), 48000, 2, {}, {}, rtp::kOpusPayloadType};
    remote_track = std::make_shared<RemoteTrack>(stream, track, header.ssrc, codec);
    remote_track->deliver(std::move(bytes));
    emit([t = remote_track](EventHandler& h) { h.on_track(t); });
    return true;
  }

  // --- any thread ---

  // Marks the connection closed and queues the goodbye on the ICE thread.
  bool begin_close() {
    std::shared_ptr<LocalTrack> track;
    {
      std::lock_guard lock(m);
      if (closed) return false;
      closed = true;
      track = local_track;
      set_signaling_locked(SignalingState::Closed);
      state.set(PeerConnectionState::Closed);
    }
    transport->stop_sending();
    if (track) track->unbind();
    ice->post([this] {
      transport->close();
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
    if (!c) return Error::other(kConnectionClosed);
    return c->transport->send_rtp(packet);
  }
};

}  // namespace

PeerConnection::PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() {
  core_->begin_close();
  // A thread stuck in a handler that broke the no-waiting rule keeps what it uses until it ends.
  if (!core_->ice->close(kCloseLimit)) core_->ice->on_finished([core = core_] {});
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
  DtlsSrtpTransport::Reports reports{core->interceptors.sender_reports(), core->interceptors.receiver_reports(),
                                     core->cname, core->rtcp_ssrc};
  DtlsSrtpTransport::Lower lower{
      [c](std::span<const std::uint8_t> datagram) { return c->ice->send(datagram); },
      [c](std::chrono::milliseconds delay, std::function<void()> fn) { c->ice->schedule(delay, std::move(fn)); },
  };
  DtlsSrtpTransport::Callbacks transport_callbacks{
      [c](DtlsSrtpTransport::State s) { c->on_transport_state(s); },
      [c](std::vector<std::uint8_t> packet, const rtp::Header& header) { return c->on_rtp(std::move(packet), header); },
  };
  HL_TRY_ASSIGN(core->transport,
                DtlsSrtpTransport::create(core->certificate, core->config.srtp_profiles, rtp::kOpusPayloadType,
                                          std::move(reports), std::move(lower), std::move(transport_callbacks)));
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
      [c](std::span<const std::uint8_t> datagram) { c->transport->incoming(datagram); },
  };
  HL_TRY_ASSIGN(core->ice, IceTransport::create(stun, std::move(ice_callbacks)));
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

Status PeerConnection::add_track(std::shared_ptr<LocalTrack> track) {
  if (!track) return Error::other("No track");
  const auto& init = track->init();
  if (init.kind != MediaKind::Audio || init.codec.payload_type != rtp::kOpusPayloadType)
    return Error::other("Only an Opus audio track can be added");
  {
    std::lock_guard lock(core_->m);
    if (core_->closed) return Error::other(kConnectionClosed);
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
  if (core_->closed) return Error::other(kConnectionClosed);
  if (core_->signaling != SignalingState::Stable && core_->signaling != SignalingState::HaveLocalOffer)
    return Error::other("An offer cannot be created while a remote offer is pending");
  auto direction = core_->local_track ? sdp::Direction::SendRecv : sdp::Direction::RecvOnly;
  auto d = core_->base(kMid, sdp::Setup::ActPass, direction);
  return SessionDescription{SdpType::Offer, sdp::write(d)};
}

Result<SessionDescription> PeerConnection::create_answer() {
  std::lock_guard lock(core_->m);
  if (core_->closed) return Error::other(kConnectionClosed);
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
  if (c.closed) return Error::other(kConnectionClosed);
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
    c.set_signaling_locked(SignalingState::HaveLocalOffer);
  } else {
    if (c.signaling != SignalingState::HaveRemoteOffer) return Error::other("A local answer needs a remote offer");
    if (a.setup == sdp::Setup::ActPass) return Error::other("A local answer cannot use setup actpass");
    c.dtls_role = a.setup == sdp::Setup::Active ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
    c.set_signaling_locked(SignalingState::Stable);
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
  if (sdp::opus_payload_type(a) != rtp::kOpusPayloadType)
    return Error::other("Remote description offers no opus/48000/2 with payload type 111");
  auto& c = *core_;
  std::unique_lock lock(c.m);
  if (c.closed) return Error::other(kConnectionClosed);
  if (c.remote && (c.remote->audio.ice_ufrag != a.ice_ufrag || c.remote->audio.ice_pwd != a.ice_pwd ||
                   c.remote->audio.fingerprint->sha256 != a.fingerprint->sha256))
    return Error::other("Remote description changes the ICE or DTLS parameters");
  if (description.type == SdpType::Offer) {
    if (c.signaling != SignalingState::Stable && c.signaling != SignalingState::HaveRemoteOffer)
      return Error::other("A remote offer cannot be set while a local offer is pending");
    c.ice->set_controlling(false);
    c.set_signaling_locked(SignalingState::HaveRemoteOffer);
  } else {
    if (c.signaling != SignalingState::HaveLocalOffer) return Error::other("A remote answer needs a local offer");
    if (a.setup == sdp::Setup::ActPass) return Error::other("A remote answer cannot use setup actpass");
    c.dtls_role = a.setup == sdp::Setup::Active ? DtlsTransport::Role::Server : DtlsTransport::Role::Client;
    c.set_signaling_locked(SignalingState::Stable);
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

PeerConnectionState PeerConnection::connection_state() const { return core_->state.get(); }

IceGatheringState PeerConnection::gathering_state() const {
  std::lock_guard lock(core_->m);
  return core_->gathering;
}

std::optional<SrtpProfile> PeerConnection::srtp_profile() const { return core_->transport->profile(); }

TransportCounts PeerConnection::diagnostics() const { return core_->transport->counts(); }

asio::awaitable<void> PeerConnection::close() {
  auto core = core_;
  core->begin_close();
  auto [promise, future] = rt::oneshot<bool>();
  core->ice->on_finished([p = std::make_shared<rt::Promise<bool>>(std::move(promise))] { p->send(true); });
  (void)co_await future.wait_ready(kCloseLimit);
}

}  // namespace hl::rtc
