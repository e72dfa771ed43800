#include "calls/media_tasks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include "calls/opus_codec.hpp"
#include "platform/rtc/rtp.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace live_audio {

namespace {

using call_privacy::must_silence;
using call_privacy::stopped_word;

class RealTiming final : public Timing {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  hl::rt::Task<void> sleep(Clock::duration d) override { return hl::rt::sleep(d); }
  hl::rt::Task<void> idle(CaptureReceiver& frames) override { return frames.wait_ready(kIdleLimit); }
  hl::rt::Task<void> wait_write(hl::rt::Future<hl::Status>& write, Clock::duration step) override {
    (void)co_await write.wait_ready(step);
  }
};

void raise(std::uint64_t& value, std::uint64_t candidate) { value = std::max(value, candidate); }

template <class F>
void count(const voice_call::CountsHandle& counts, F change) {
  std::lock_guard lock(counts->mutex);
  change(counts->counts);
}

// Runs the write to its end and hands over its result.
hl::rt::Task<void> finish_write(hl::rt::Task<hl::Status> write, hl::rt::Promise<hl::Status> done) {
  done.send(co_await std::move(write));
}

// The pending write, started at once on the sender's own executor rather than as a task of
// the runtime: a write that never suspends (the track's) has finished when the constructor
// returns, and nothing is scheduled or awaited for it. Leaving the scope abandons a write
// that is still suspended. Both ends run on the sender's executor, so an unfinished write is
// always parked at a wait when it is cancelled.
class PendingWrite {
 public:
  PendingWrite(const hl::rt::Executor& ex, hl::rt::Task<hl::Status> write, hl::rt::Promise<hl::Status> done,
               const hl::rt::Future<hl::Status>& result)
      : cancel_(std::make_shared<asio::cancellation_signal>()), result_(result) {
    asio::co_spawn(ex, finish_write(std::move(write), std::move(done)),
                   asio::bind_cancellation_slot(cancel_->slot(), [keep = cancel_](std::exception_ptr) {}));
  }
  ~PendingWrite() {
    if (!result_.settled()) cancel_->emit(asio::cancellation_type::terminal);
  }
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;

 private:
  std::shared_ptr<asio::cancellation_signal> cancel_;
  const hl::rt::Future<hl::Status>& result_;
};

void report(const ErrorSender& errors, std::string_view prefix, const hl::Error& error) {
  std::string text(prefix);
  text += error.display();
  (void)errors.send(std::move(text));  // nobody listening: the text is discarded
}

}  // namespace

std::uint64_t whole_ms(Clock::duration d) {
  using namespace std::chrono;
  if (d <= Clock::duration::zero()) return 0;
  const auto ns = duration_cast<nanoseconds>(d).count();
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

SequenceStep SequenceTracker::accept(std::uint16_t sequence) {
  SequenceStep step;
  if (expected_) {
    const std::uint16_t d = static_cast<std::uint16_t>(sequence - *expected_);
    if (d >= 32768) {
      step.late = true;
      return step;
    }
    step.conceal = std::min<unsigned>(d, kMaxConcealedFrames);
  }
  expected_ = static_cast<std::uint16_t>(sequence + 1);
  return step;
}

std::shared_ptr<Timing> real_timing() { return std::make_shared<RealTiming>(); }

hl::rt::Task<void> Timing::wait_write(hl::rt::Future<hl::Status>&, Clock::duration step) {
  return sleep(step);
}

hl::rt::Task<SendResult> send_current(const call_privacy::Control& control, std::uint64_t expected,
                                      Clock::time_point captured_at, hl::rt::Task<hl::Status> write,
                                      SendClaimPtr claim, Timing& timing) {
  const Clock::time_point deadline = captured_at + kFrameDeadline;
  auto abandoned = [&]() -> std::optional<SendOutcome> {
    const std::uint64_t w = control.snapshot();
    if (stopped_word(w)) return SendOutcome::Stopped;
    if (w != expected) return SendOutcome::Changed;
    if (timing.now() >= deadline) return SendOutcome::Expired;
    return std::nullopt;
  };
  if (auto outcome = abandoned(); outcome && claim->abandon()) co_return SendResult{*outcome, {}};

  // The write runs as a task of its own so that it keeps its progress across rechecks.
  // Named, not a structured binding: clang 14 (the fuzz build) cannot refer to one in a lambda.
  auto ends = hl::rt::oneshot<hl::Status>();
  auto& promise = ends.first;
  auto& future = ends.second;
  const PendingWrite writer(co_await asio::this_coro::executor, std::move(write), std::move(promise), future);

  auto result = [&]() -> std::optional<SendResult> {
    auto got = future.try_get();
    if (got.has_value()) return SendResult{SendOutcome::Written, got.take()};
    if (got.is_closed()) return SendResult{SendOutcome::Written, hl::Error::other("RTP write ended without a result")};
    return std::nullopt;
  };
  for (;;) {
    // A completed write has gone out, whatever the clock or the word say now.
    if (auto done = result()) co_return std::move(*done);
    const auto step = std::max(std::min<Clock::duration>(kRecheck, deadline - timing.now()),
                               Clock::duration::zero());
    co_await timing.wait_write(future, step);
    if (auto done = result()) co_return std::move(*done);
    // The deadline comes first; the rechecks in between look at the word in its order.
    std::optional<SendOutcome> outcome = timing.now() >= deadline ? SendOutcome::Expired : abandoned();
    if (!outcome) continue;
    if (claim->abandon()) co_return SendResult{*outcome, {}};
    break;  // the write took the packet first: it is going out
  }
  const Clock::time_point limit = timing.now() + kClaimedWriteLimit;
  while (timing.now() < limit) {
    co_await timing.wait_write(future, kRecheck);
    if (auto done = result()) co_return std::move(*done);
  }
  co_return SendResult{SendOutcome::Written, hl::Error::other("RTP write did not finish")};
}

RtpWrite track_writer(std::shared_ptr<hl::rtc::LocalTrack> track) {
  return [track = std::move(track)](std::vector<std::uint8_t> packet, SendClaimPtr claim) {
    return track->write_rtp(std::move(packet), [claim = std::move(claim)] { return claim->take(); });
  };
}

TrackRead track_reader(std::shared_ptr<hl::rtc::RemoteTrack> track) {
  return [track = std::move(track)](std::chrono::milliseconds limit) { return track->read(limit); };
}

namespace {

hl::rt::Task<hl::Status> run_sender(SenderInputs& in) {
  HL_CO_TRY_ASSIGN(auto encoder, opus_codec::Encoder::create());
  std::vector<std::uint8_t> buffer(kEncodeBufferBytes);
  std::uint16_t sequence = 0;
  std::uint64_t encoder_word = in.control->snapshot();
  Timing& timing = *in.timing;
  // A stop while the queue is empty wakes the idle wait at once.
  const call_privacy::Watch watch(in.control, [waker = in.frames.waker()] { waker.wake(); });
  for (;;) {
    if (in.control->stopped()) co_return hl::Status{};
    LiveFrame frame;
    const Take taken = in.frames.take(frame);
    if (taken == Take::Gone) co_return hl::Status{};
    if (taken == Take::Empty) {
      co_await timing.idle(in.frames);
      continue;
    }
    const Clock::duration age = timing.now() - frame.captured_at;
    const std::uint64_t age_ms = whole_ms(age);
    const bool expired = age >= kFrameDeadline;
    count(in.counts, [&](voice_call::Counts& c) {
      raise(c.max_capture_age_ms, age_ms);
      if (expired) ++c.capture_expired;
    });
    if (expired) continue;

    const std::uint64_t word = in.control->snapshot();
    if (must_silence(word, frame.snapshot)) std::fill(frame.samples.begin(), frame.samples.end(), 0.0f);
    if (word != encoder_word) {
      // The codec's memory of earlier audio never crosses a change of the mute state.
      HL_CO_TRY_ASSIGN(encoder, opus_codec::Encoder::create());
      encoder_word = word;
    }
    frame.samples.resize(kFrameSamples, 0.0f);
    HL_CO_TRY_ASSIGN(const std::size_t length, encoder.encode(frame.samples, buffer));

    const std::uint64_t now_word = in.control->snapshot();
    if (stopped_word(now_word)) co_return hl::Status{};
    if (now_word != word) continue;

    auto packet = hl::rtc::rtp::build_rtp(hl::rtc::rtp::kOpusPayloadType, sequence, frame.rtp_timestamp,
                                          hl::rtc::rtp::kCallSsrc, std::span(buffer.data(), length));
    const Clock::time_point write_start = timing.now();
    auto claim = std::make_shared<SendClaim>();
    SendResult result = co_await send_current(*in.control, word, frame.captured_at,
                                              in.write(std::move(packet), claim), claim, timing);
    const std::uint64_t waited_ms = whole_ms(timing.now() - write_start);
    count(in.counts, [&](voice_call::Counts& c) { raise(c.max_send_wait_ms, waited_ms); });
    switch (result.outcome) {
      case SendOutcome::Expired:
        count(in.counts, [](voice_call::Counts& c) { ++c.send_expired; });
        break;
      case SendOutcome::Changed:
        count(in.counts, [](voice_call::Counts& c) { ++c.send_cancelled; });
        break;
      case SendOutcome::Stopped:
        co_return hl::Status{};
      case SendOutcome::Written:
        if (!result.write) co_return result.write.error();
        ++sequence;
        count(in.counts, [](voice_call::Counts& c) { ++c.sent; });
        break;
    }
  }
}

// Offers a copy of the samples to the playback queue; full or gone drops them.
void play(const PlaybackSender& speaker, std::span<const float> samples) {
  (void)speaker.offer(PlaybackChunk(samples.begin(), samples.end()));
}

hl::rt::Task<hl::Status> run_receiver(ReceiverInputs& in) {
  HL_CO_TRY_ASSIGN(auto decoder, opus_codec::Decoder::create());
  std::vector<float> buffer(kDecodeBufferSamples);
  SequenceTracker sequence;
  for (;;) {
    hl::rtc::TrackEvent event = co_await in.read(kReadLimit);
    if (std::holds_alternative<hl::rtc::ReadTimedOut>(event))
      co_return hl::Error::other(std::string(kNoRemoteAudio));
    if (std::holds_alternative<hl::rtc::TrackEnded>(event))
      co_return hl::Error::other(std::string(kRemoteEnded));
    const auto& bytes = std::get<hl::rtc::RtpPacket>(event).bytes;
    const auto rtp = hl::rtc::rtp::parse_rtp(bytes);
    if (!rtp) continue;  // not RTP: ignored
    const auto payload = std::span<const std::uint8_t>(bytes).subspan(rtp->header_size, rtp->payload_size);

    const SequenceStep step = sequence.accept(rtp->sequence);
    if (step.late) {
      count(in.counts, [](voice_call::Counts& c) { ++c.duplicates_or_late; });
      continue;
    }
    for (unsigned i = 0; i < step.conceal; ++i) {
      auto frame = std::span<float>(buffer.data(), kFrameSamples);
      HL_CO_TRY_ASSIGN(const std::size_t n, decoder.conceal(frame));
      play(in.speaker, frame.first(n));
      count(in.counts, [](voice_call::Counts& c) { ++c.concealed; });
    }
    HL_CO_TRY_ASSIGN(const std::size_t n, decoder.decode(payload, buffer));
    const auto decoded = std::span<const float>(buffer.data(), n);
    const auto audible = static_cast<std::uint64_t>(std::count_if(
        decoded.begin(), decoded.end(), [](float s) { return std::fabs(s) > kNonzeroLevel; }));
    count(in.counts, [&](voice_call::Counts& c) {
      ++c.received;
      c.decoded_samples += n;
      c.nonzero_samples += audible;
    });
    play(in.speaker, decoded);
  }
}

}  // namespace

hl::rt::Task<void> sender_task(SenderInputs inputs) {
  hl::Status status = co_await run_sender(inputs);
  if (!status) report(inputs.errors, kSendFailedPrefix, status.error());
}

hl::rt::Task<void> receiver_task(ReceiverInputs inputs) {
  hl::Status status = co_await run_receiver(inputs);
  if (!status) report(inputs.errors, kReceiveFailedPrefix, status.error());
}

}  // namespace live_audio
