#include "calls/call_privacy.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "calls/live_audio.hpp"
#include "calls/voice_call.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace call_privacy {

std::uint64_t Control::set_muted(bool muted) {
  std::uint64_t w = word_.load();
  for (;;) {
    if (muted_word(w) == muted) return w;
    // Adding the step never touches bits 0 and 1; the counter wraps modulo 2^62.
    const std::uint64_t next = (w & ~kMutedBit) + (muted ? kMutedBit : 0) + kCounterStep;
    if (word_.compare_exchange_weak(w, next)) {
      changed();
      return w;
    }
  }
}

void Control::stop() {
  if (!stopped_word(word_.fetch_or(kStoppedBit))) changed();
}

void Control::changed() {
  std::lock_guard lock(watchers_mutex_);
  for (auto& [id, wake] : watchers_) wake();
}

Watch::Watch(SharedControl control, std::function<void()> wake) : control_(std::move(control)) {
  std::lock_guard lock(control_->watchers_mutex_);
  id_ = ++control_->last_watcher_;
  control_->watchers_.emplace_back(id_, std::move(wake));
}

Watch::~Watch() {
  std::lock_guard lock(control_->watchers_mutex_);
  std::erase_if(control_->watchers_, [&](const auto& w) { return w.first == id_; });
}

std::uint64_t Control::sanitize(live_audio::LiveFrame& frame) const {
  const std::uint64_t w = word_.load();
  if (must_silence(w, frame.snapshot)) std::fill(frame.samples.begin(), frame.samples.end(), 0.0f);
  return w;
}

namespace {

// Commands and the work's end both wake the supervisor; this only bounds its sleep.
constexpr hl::rt::Clock::duration kSupervisorIdleLimit = std::chrono::milliseconds(100);

hl::rt::Task<void> run_work(hl::rt::Task<hl::Status> work, hl::rt::Promise<hl::Status> done,
                            hl::rt::ReceiverWaker supervisor) {
  done.send(co_await std::move(work));
  supervisor.wake();
}

// One pass over the pending commands; an ending when one asks for it.
std::optional<Ending> apply_commands(Control& control,
                                     hl::rt::Receiver<voice_call::Command>& commands,
                                     voice_call::SharedView& view) {
  using C = voice_call::Command;
  for (;;) {
    auto got = commands.try_receive();
    if (got.is_closed()) return Ending::QuitRequested;
    if (got.is_empty()) return std::nullopt;
    C command = got.take();
    if (std::holds_alternative<C::Hangup>(command.value)) return Ending::HangupRequested;
    if (std::holds_alternative<C::Quit>(command.value)) return Ending::QuitRequested;
    if (const auto* mute = std::get_if<C::SetMute>(&command.value)) {
      control.set_muted(mute->muted);
      std::lock_guard lock(view.mutex);
      view.view.muted = mute->muted;
    }
  }
}

}  // namespace

hl::rt::Task<Supervised> supervise(SharedControl control, hl::rt::Task<hl::Status> work,
                                   hl::rt::Receiver<voice_call::Command>& commands,
                                   voice_call::SharedView& view) {
  auto [promise, future] = hl::rt::oneshot<hl::Status>();
  hl::rt::JoinHandle task =
      hl::rt::spawn(run_work(std::move(work), std::move(promise), commands.waker()));
  Supervised outcome;
  for (;;) {
    if (auto ending = apply_commands(*control, commands, view)) {
      outcome.ending = *ending;
      break;
    }
    if (auto finished = future.try_get(); !finished.is_empty()) {
      outcome.ending = Ending::Finished;
      outcome.result = finished.has_value()
                           ? finished.take()
                           : hl::Status(hl::Error::other("Call work ended without a result"));
      break;
    }
    (void)co_await commands.wait_ready(kSupervisorIdleLimit);
  }
  // Everything the work owns sees the stopped bit before it is torn down. The work stops
  // at its current wait; the caller's end sequence must not start before it has ended,
  // since it still uses what the end sequence resets.
  control->stop();
  task.abort();
  (void)co_await task.join();
  co_return outcome;
}

}  // namespace call_privacy
