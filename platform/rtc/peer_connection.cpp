#include "platform/rtc/peer_connection.hpp"

#include <cstdlib>
#include <deque>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_executor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace hl::rtc {

namespace {
const char* const kNotBuilt = "Peer connection not built yet";
}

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
using PacketChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::vector<std::uint8_t>)>;
constexpr std::size_t kRemoteQueue = 256;
}  // namespace

struct RemoteTrack::Queue {
  PacketChannel channel{asio::system_executor(), kRemoteQueue};
};

RemoteTrack::RemoteTrack(std::string stream_id, std::string track_id, std::uint32_t ssrc, Codec codec)
    : stream_id_(std::move(stream_id)),
      track_id_(std::move(track_id)),
      ssrc_(ssrc),
      codec_(std::move(codec)),
      queue_(std::make_shared<Queue>()) {}

RemoteTrack::~RemoteTrack() { queue_->channel.close(); }

bool RemoteTrack::deliver(std::vector<std::uint8_t> packet) {
  return queue_->channel.try_send(asio::error_code{}, std::move(packet));
}

void RemoteTrack::end() { queue_->channel.close(); }

asio::awaitable<TrackEvent> RemoteTrack::read(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto queue = queue_;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (queue->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return ReadTimedOut{};
  auto [ec, bytes] = std::move(std::get<0>(outcome));
  if (ec) co_return TrackEnded{};
  co_return RtpPacket{std::move(bytes)};
}

// --- peer connection (not built yet) ---

struct PeerConnection::Core {};

PeerConnection::PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
PeerConnection::~PeerConnection() = default;

Result<std::shared_ptr<PeerConnection>> PeerConnection::build(Configuration, MediaEngine, Interceptors,
                                                              std::shared_ptr<EventHandler>,
                                                              std::vector<std::string>) {
  return Error::other(kNotBuilt);
}

Status PeerConnection::add_track(std::shared_ptr<LocalTrack>) { return Error::other(kNotBuilt); }
Result<SessionDescription> PeerConnection::create_offer() { return Error::other(kNotBuilt); }
Result<SessionDescription> PeerConnection::create_answer() { return Error::other(kNotBuilt); }
Status PeerConnection::set_local_description(SessionDescription) { return Error::other(kNotBuilt); }
Status PeerConnection::set_remote_description(SessionDescription) { return Error::other(kNotBuilt); }
std::optional<SessionDescription> PeerConnection::local_description() const { return std::nullopt; }
std::optional<SessionDescription> PeerConnection::remote_description() const { return std::nullopt; }
PeerConnectionState PeerConnection::connection_state() const { return PeerConnectionState::Closed; }
IceGatheringState PeerConnection::gathering_state() const { return IceGatheringState::New; }
std::optional<SrtpProfile> PeerConnection::srtp_profile() const { return std::nullopt; }
asio::awaitable<void> PeerConnection::close() { co_return; }

}  // namespace hl::rtc
