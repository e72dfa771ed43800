#include "platform/rtc/dtls_srtp.hpp"

#include <openssl/rand.h>

#include "platform/rtc/demux.hpp"

namespace hl::rtc {

namespace {

// RFC 3550 spreads reports over 0.5 to 1.5 times the interval of one second.
std::chrono::milliseconds report_delay() {
  std::uint16_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = 500;
  return std::chrono::milliseconds(500 + r % 1000);
}

bool oversized(std::span<const std::uint8_t> datagram) {
  return datagram.size() > rtp::kMaxPacket + kSrtpMaxTrailer;
}

}  // namespace

Result<std::unique_ptr<DtlsSrtpTransport>> DtlsSrtpTransport::create(std::shared_ptr<Certificate> certificate,
                                                                     std::vector<SrtpProfile> profiles,
                                                                     std::uint8_t payload_type, Reports reports,
                                                                     Lower lower, Callbacks callbacks) {
  std::unique_ptr<DtlsSrtpTransport> t(new DtlsSrtpTransport());
  t->lower_ = std::move(lower);
  t->callbacks_ = std::move(callbacks);
  t->reports_ = std::move(reports);
  t->payload_type_ = payload_type;
  DtlsSrtpTransport* self = t.get();
  DtlsTransport::Callbacks dtls_callbacks{
      [self](std::span<const std::uint8_t> datagram) { (void)self->lower_.send(datagram); },
      [self](DtlsTransport::State s) { self->on_dtls_state(s); },
  };
  HL_TRY_ASSIGN(t->dtls_, DtlsTransport::create(std::move(certificate), std::move(profiles), std::move(dtls_callbacks)));
  return t;
}

DtlsSrtpTransport::~DtlsSrtpTransport() = default;

void DtlsSrtpTransport::start(DtlsTransport::Role role, const sdp::Fingerprint& remote) {
  if (closed_ || dtls_->started()) return;
  dtls_->start(role, remote);
  arm_dtls_timer();
}

bool DtlsSrtpTransport::started() const { return dtls_->started(); }

void DtlsSrtpTransport::close() {
  if (closed_) return;
  closed_ = true;
  ++dtls_timer_;
  dtls_->close();
}

void DtlsSrtpTransport::on_dtls_state(DtlsTransport::State s) {
  switch (s) {
    case DtlsTransport::State::Connected: return key();
    case DtlsTransport::State::Failed: return callbacks_.state(State::Failed);
    case DtlsTransport::State::Closed:
      // Our own close tells nobody; the peer's close_notify is news for the layer above.
      if (!closed_) callbacks_.state(State::Closed);
      return;
    case DtlsTransport::State::Connecting: return callbacks_.state(State::Connecting);
    case DtlsTransport::State::New: return;
  }
}

void DtlsSrtpTransport::key() {
  const SrtpProfile p = dtls_->profile();
  auto out = SrtpSession::create(p, dtls_->local_keys(), SrtpSession::Direction::Outbound);
  auto in = SrtpSession::create(p, dtls_->remote_keys(), SrtpSession::Direction::Inbound);
  if (!out || !in) return callbacks_.state(State::Failed);
  {
    std::scoped_lock lock(send_mutex_, receive_mutex_);
    outbound_ = std::move(*out);
    inbound_ = std::move(*in);
    profile_ = p;
  }
  callbacks_.state(State::Connected);
  schedule_report();
}

void DtlsSrtpTransport::arm_dtls_timer() {
  const std::uint64_t generation = ++dtls_timer_;
  auto next = dtls_->next_timeout();
  if (!next || closed_) return;
  lower_.schedule(*next + std::chrono::milliseconds(1), [this, generation] {
    if (generation != dtls_timer_) return;
    dtls_->handle_timeout();
    arm_dtls_timer();
  });
}

void DtlsSrtpTransport::schedule_report() {
  if (!reports_.sender && !reports_.receiver) return;
  lower_.schedule(report_delay(), [this] {
    if (!closed_ && send_report()) schedule_report();
  });
}

bool DtlsSrtpTransport::send_report() {
  std::vector<std::uint8_t> packet;
  {
    std::scoped_lock lock(send_mutex_, receive_mutex_);
    if (send_stopped_ || !outbound_) return false;
    if (!reports_.sender) send_stats_.sent_since_report = false;
    if (send_stats_.ssrc == 0) send_stats_.ssrc = reports_.ssrc;
    packet = rtp::build_report(send_stats_, reports_.receiver ? &receive_stats_ : nullptr, reports_.cname,
                               rtp::Clock::now(), rtp::ntp_now());
    if (outbound_->protect_rtcp(packet) != SrtpSession::Outcome::Done) return true;
  }
  (void)lower_.send(packet);
  return true;
}

Status DtlsSrtpTransport::send_rtp(std::span<const std::uint8_t> packet) {
  auto header = rtp::parse_rtp(packet);
  if (!header) return Error::other("Not an RTP packet");
  std::vector<std::uint8_t> bytes(packet.begin(), packet.end());
  {
    std::lock_guard lock(send_mutex_);
    if (send_stopped_) return Error::other(kConnectionClosed);
    if (!outbound_) {
      ++counts_.send_unkeyed;
      return {};
    }
    switch (outbound_->protect_rtp(bytes)) {
      case SrtpSession::Outcome::Done: break;
      // Never encrypted twice under one index: the packet is lost, and the sender's next
      // sequence number goes out.
      case SrtpSession::Outcome::Repeated: ++counts_.send_repeated; return {};
      case SrtpSession::Outcome::Forged:
      case SrtpSession::Outcome::Invalid: return Error::other("SRTP protect failed");
    }
    send_stats_.ssrc = header->ssrc;
    send_stats_.on_sent(*header, rtp::Clock::now());
  }
  // A full socket buffer is one more loss, not a failure.
  const bool sent = static_cast<bool>(lower_.send(bytes));
  std::lock_guard lock(send_mutex_);
  ++(sent ? counts_.rtp_sent : counts_.send_lost);
  return {};
}

void DtlsSrtpTransport::stop_sending() {
  std::lock_guard lock(send_mutex_);
  send_stopped_ = true;
}

std::optional<SrtpProfile> DtlsSrtpTransport::profile() const {
  std::lock_guard lock(send_mutex_);
  return profile_;
}

TransportCounts DtlsSrtpTransport::counts() const {
  std::scoped_lock lock(send_mutex_, receive_mutex_);
  return counts_;
}

void DtlsSrtpTransport::incoming(std::span<const std::uint8_t> datagram) {
  switch (classify(datagram)) {
    case PacketKind::Dtls:
      dtls_->incoming(datagram);
      arm_dtls_timer();
      return;
    case PacketKind::Rtp: return on_rtp(datagram);
    case PacketKind::Rtcp: return on_rtcp(datagram);
    // STUN is the ICE agent's; one that reaches us it did not want.
    case PacketKind::Stun:
    case PacketKind::Unknown: return count(&TransportCounts::dropped_unclassified);
  }
}

void DtlsSrtpTransport::count(Counter what) {
  std::lock_guard lock(receive_mutex_);
  ++(counts_.*what);
}

DtlsSrtpTransport::Counter DtlsSrtpTransport::refused(SrtpSession::Outcome outcome) const {
  switch (outcome) {
    case SrtpSession::Outcome::Repeated: return &TransportCounts::dropped_repeated;
    case SrtpSession::Outcome::Forged: return &TransportCounts::dropped_forged;
    case SrtpSession::Outcome::Done:
    case SrtpSession::Outcome::Invalid: break;
  }
  return &TransportCounts::dropped_invalid;
}

DtlsSrtpTransport::Counter DtlsSrtpTransport::unreadable(std::span<const std::uint8_t> datagram) const {
  if (oversized(datagram)) return &TransportCounts::dropped_oversized;
  if (!inbound_) return &TransportCounts::dropped_unkeyed;
  return nullptr;
}

void DtlsSrtpTransport::on_rtp(std::span<const std::uint8_t> datagram) {
  std::vector<std::uint8_t> bytes(datagram.begin(), datagram.end());
  std::optional<rtp::Header> header;
  std::lock_guard lock(receive_mutex_);
  Counter cause = unreadable(datagram);
  if (!cause) {
    const auto outcome = inbound_->unprotect_rtp(bytes);
    if (outcome != SrtpSession::Outcome::Done) cause = refused(outcome);
    else if (!(header = rtp::parse_rtp(bytes))) cause = &TransportCounts::dropped_invalid;
    else if (header->payload_type != payload_type_) cause = &TransportCounts::dropped_payload_type;
  }
  if (!cause) {
    receive_stats_.on_packet(*header, rtp::Clock::now());
    // Under the lock, so that whoever has read the packet finds it counted.
    const bool taken = callbacks_.rtp(std::move(bytes), *header);
    cause = taken ? &TransportCounts::rtp_received : &TransportCounts::dropped_queue_full;
  }
  ++(counts_.*cause);
}

void DtlsSrtpTransport::on_rtcp(std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(receive_mutex_);
  Counter cause = unreadable(datagram);
  std::vector<std::uint8_t> bytes(datagram.begin(), datagram.end());
  std::optional<rtp::Rtcp> report;
  if (!cause) {
    const auto outcome = inbound_->unprotect_rtcp(bytes);
    if (outcome != SrtpSession::Outcome::Done) cause = refused(outcome);
    else if (!(report = rtp::parse_rtcp(bytes))) cause = &TransportCounts::dropped_invalid;
  }
  if (cause) {
    ++(counts_.*cause);
    return;
  }
  if (report->sender_info) receive_stats_.on_sender_report(report->sender_info->ntp, rtp::Clock::now());
  ++counts_.rtcp_received;
}

}  // namespace hl::rtc
