#include "calls/media_engine.hpp"

#include <string>

#include "platform/rtc/rtp.hpp"
#include "startup/settings.hpp"

namespace voice_call {

hl::rtc::Codec opus_codec() {
  hl::rtc::Codec codec;
  codec.kind = hl::rtc::MediaKind::Audio;
  codec.mime_type = std::string(hl::rtc::kOpusMimeType);
  codec.clock_rate = 48000;
  codec.channels = 2;
  codec.payload_type = hl::rtc::rtp::kOpusPayloadType;
  return codec;
}

hl::Result<hl::rtc::MediaEngine> build_media_engine() {
  hl::rtc::MediaEngine engine;
  HL_TRY(engine.register_codec(opus_codec()));
  return engine;
}

hl::rtc::Configuration call_configuration() {
  hl::rtc::Configuration configuration;
  configuration.ice_servers.push_back(hl::rtc::IceServer{
      {"stun:" + settings::stun_host() + ":" + std::to_string(settings::STUN_PORT)}, "", ""});
  return configuration;
}

std::shared_ptr<hl::rtc::LocalTrack> make_track() {
  hl::rtc::LocalTrack::Init init;
  init.stream_id = std::string(kStreamId);
  init.track_id = std::string(kTrackId);
  init.label = std::string(kTrackLabel);
  init.kind = hl::rtc::MediaKind::Audio;
  init.ssrc = hl::rtc::rtp::kCallSsrc;
  init.codec = opus_codec();
  return std::make_shared<hl::rtc::LocalTrack>(std::move(init));
}

hl::rtc::PeerConnectionState read_state(const SharedState& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.state;
}

CallHandler::CallHandler(hl::rt::Sender<Gathered> gathered, hl::rt::Sender<RemoteTrackPtr> tracks,
                         std::shared_ptr<SharedState> state)
    : gathered_(std::move(gathered)), tracks_(std::move(tracks)), state_(std::move(state)) {}

void CallHandler::on_ice_gathering_state_change(hl::rtc::IceGatheringState state) {
  // A second signal while the first is unread is dropped without harm.
  if (state == hl::rtc::IceGatheringState::Complete) (void)gathered_.try_send(Gathered{});
}

void CallHandler::on_connection_state_change(hl::rtc::PeerConnectionState state) {
  std::lock_guard lock(state_->mutex);
  state_->state = state;
}

void CallHandler::on_track(RemoteTrackPtr track) {
  // Full or closed: the track is released here.
  (void)tracks_.try_send(std::move(track));
}

CallSignals make_call_signals() {
  auto [gathered_tx, gathered_rx] = hl::rt::channel<Gathered>(1);
  auto [tracks_tx, tracks_rx] = hl::rt::channel<RemoteTrackPtr>(1);
  auto state = std::make_shared<SharedState>();
  auto handler =
      std::make_shared<CallHandler>(std::move(gathered_tx), std::move(tracks_tx), state);
  return CallSignals{std::move(handler), std::move(gathered_rx), std::move(tracks_rx),
                     std::move(state)};
}

}  // namespace voice_call
