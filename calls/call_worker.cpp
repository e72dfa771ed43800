#include "calls/call_worker.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "calls/call_privacy.hpp"
#include "calls/call_session.hpp"
#include "calls/callable_seats.hpp"
#include "calls/missed_worker.hpp"
#include "contacts/pairing.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"
#include "startup/call_states.hpp"
#include "startup/signal_routes.hpp"
#include "startup/voice_identity.hpp"

namespace voice_call {

namespace {

using Clock = hl::rt::Clock;
using hl::json::Value;

const Value* member(const Value& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Value& object, const char* name) {
  const Value* v = member(object, name);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Built outside the coroutines: braced JSON initialisers inside them trip the compiler.
Value call_id_body(Value id) {
  Value body = Value::object();
  body["call_id"] = std::move(id);
  return body;
}

Value id_of(const Value& entry) {
  const Value* id = member(entry, "id");
  return id ? *id : Value(nullptr);
}

bool callable(const std::vector<std::string>& seats, const std::string& seat) {
  return std::find(seats.begin(), seats.end(), seat) != seats.end();
}

void show_idle(SharedView& view, std::string_view text) { show(view, text, false, false, ""); }

// What a command leaves for the rest of the pass.
enum class Next { Poll, PassAtOnce, Quit };

struct Worker {
  WorkerSeams seams;
  std::string own;
  hl::rt::Receiver<Command>& commands;
  ViewHandle view;
  std::optional<Value> pending;  // the ringing incoming call

  hl::rt::Task<void> fire_and_forget(std::string_view route, Value id) {
    (void)co_await seams.request(std::string(route), call_id_body(std::move(id)));
  }

  hl::rt::Task<Next> hand_over(std::string peer, voice_audio::Selection selection,
                               std::optional<Value> entry) {
    // Named: a temporary inside the awaited expression is destroyed twice by this
    // compiler's coroutine lowering.
    SessionSeams on_call{seams.now, seams.request};
    auto ended = co_await session(std::move(on_call), commands, view, std::move(peer), std::move(selection),
                                  std::move(entry));
    if (!ended) {
      show_idle(*view, status::failed(ended.error().display()));
      co_return Next::Poll;
    }
    co_return *ended ? Next::Quit : Next::Poll;
  }

  hl::rt::Task<Next> call(Command::Call c) {
    if (!callable(seams.callable(), c.contact)) {
      show_idle(*view, status::kChooseContact);
      co_return Next::PassAtOnce;
    }
    pending.reset();
    co_return co_await hand_over(std::move(c.contact), std::move(c.selection), std::nullopt);
  }

  hl::rt::Task<Next> answer(Command::Answer a) {
    std::optional<Value> entry = std::exchange(pending, std::nullopt);
    // The window already shows its busy "Answering…": something must replace it.
    if (!entry) {
      show_idle(*view, status::kCallEndedOrUnanswered);
      co_return Next::Poll;
    }
    const std::string* caller_text = text_member(*entry, "caller");
    std::string caller = caller_text ? *caller_text : std::string();
    if (!callable(seams.callable(), caller)) {
      show_idle(*view, status::kCallEndedOrUnanswered);
      co_return Next::PassAtOnce;
    }
    co_return co_await hand_over(std::move(caller), std::move(a.selection), std::move(entry));
  }

  hl::rt::Task<Next> decline() {
    std::optional<Value> entry = std::exchange(pending, std::nullopt);
    if (!entry) co_return Next::Poll;
    co_await fire_and_forget(signal_routes::DECLINE, id_of(*entry));
    show_idle(*view, status::kDeclined);
    co_return Next::Poll;
  }

  hl::rt::Task<Next> microphone(voice_audio::Selection selection) {
    show(*view, status::kMicrophoneTest, true, false, "");
    auto message = co_await test_microphone(seams, std::move(selection));
    show_idle(*view, message ? *message : status::microphone_failed(message.error().display()));
    co_return Next::Poll;
  }

  hl::rt::Task<Next> playback(voice_audio::Selection selection) {
    show(*view, status::kPlaybackTest, true, false, "");
    auto played = co_await test_playback(seams, std::move(selection));
    show_idle(*view, played ? std::string(status::kPlaybackEnded)
                            : status::playback_failed(played.error().display()));
    co_return Next::Poll;
  }

  hl::rt::Task<Next> act(Command command) {
    using C = Command;
    if (auto* c = std::get_if<C::Call>(&command.value)) co_return co_await call(std::move(*c));
    if (auto* a = std::get_if<C::Answer>(&command.value)) co_return co_await answer(std::move(*a));
    if (std::holds_alternative<C::Decline>(command.value)) co_return co_await decline();
    if (auto* t = std::get_if<C::TestMicrophone>(&command.value))
      co_return co_await microphone(std::move(t->selection));
    if (auto* t = std::get_if<C::TestPlayback>(&command.value))
      co_return co_await playback(std::move(t->selection));
    if (std::holds_alternative<C::Quit>(command.value)) co_return Next::Quit;
    co_return Next::Poll;  // Hangup and SetMute: nothing to end or mute while idle
  }

  hl::rt::Task<void> poll() {
    auto reply = co_await seams.request(std::string(signal_routes::POLL), Value::object());
    if (!reply) {
      {
        std::lock_guard lock(view->mutex);
        view->view.online = false;
      }
      show_idle(*view, status::signaling_unavailable(reply.error().display()));
      pending.reset();
      co_return;
    }
    {
      std::lock_guard lock(view->mutex);
      view->view.online = true;
    }
    const hl::Status synced = pairing::sync(own, *reply);
    if (!synced) {
      std::lock_guard lock(view->mutex);
      view->view.status = status::contact_update_failed(synced.error().display());
    }
    IdleVerdict verdict = classify_poll(*reply, own, seams.callable);
    switch (verdict.kind) {
      case IdleVerdict::Kind::None:
        if (std::exchange(pending, std::nullopt)) {
          show_idle(*view, status::kCallEndedOrUnanswered);
        } else {
          std::lock_guard lock(view->mutex);
          std::string& text = view->view.status;
          // A failed contacts update is news only until an update succeeds.
          if (text.empty() || text.starts_with(status::kSignalingPrefix) ||
              (synced && text.starts_with(status::kContactUpdateFailedPrefix))) {
            text = status::kReady;
          }
        }
        break;
      case IdleVerdict::Kind::Ring: {
        const std::string* id = text_member(verdict.entry, "id");
        {
          std::lock_guard lock(view->mutex);
          View& v = view->view;
          v.status = status::kIncoming;
          v.incoming = true;
          v.busy = false;
          v.peer = verdict.caller;
          v.call_id = id ? *id : std::string();
        }
        pending = std::move(verdict.entry);
        break;
      }
      case IdleVerdict::Kind::Decline:
        co_await fire_and_forget(signal_routes::DECLINE, std::move(verdict.id));
        break;
      case IdleVerdict::Kind::Hangup:
        co_await fire_and_forget(signal_routes::HANGUP, std::move(verdict.id));
        break;
    }
  }
};

// The engine's frames for the microphone test: count and peak, no copy kept.
struct Level {
  std::size_t samples = 0;
  float peak = 0.0f;
  void take(const std::vector<float>& frame) {
    samples += frame.size();
    for (float s : frame) {
      const float a = std::fabs(s);
      if (a > peak) peak = a;  // NaN compares false and leaves the peak
    }
  }
};

hl::rt::Task<hl::Result<Capture>> start_engine(const voice_audio::Selection& selection,
                                               call_privacy::SharedControl control) {
  // A named callable: a temporary one inside the awaited expression is destroyed twice
  // by this compiler's coroutine lowering.
  auto start = [selection, control]() { return voice_audio::Audio::start_controlled(selection, control); };
  try {
    HL_CO_TRY_ASSIGN(voice_audio::Audio audio, co_await hl::rt::spawn_blocking(std::move(start)));
    Capture capture{std::move(audio.frames), audio.error, nullptr};
    capture.engine = std::make_shared<voice_audio::Audio>(std::move(audio));
    co_return capture;
  } catch (const std::exception& e) {
    if (hl::rt::is_cancellation(std::current_exception())) throw;
    co_return fail(std::string(e.what()));
  }
}

}  // namespace

IdleVerdict classify_poll(const Value& reply, std::string_view own_seat,
                          const std::function<std::vector<std::string>()>& callable_seats) {
  IdleVerdict verdict;
  const Value* calls = member(reply, "calls");
  if (!calls || !calls->is_array()) return verdict;
  for (const Value& entry : *calls) {
    if (!active(entry)) continue;
    const std::string* recipient = text_member(entry, "recipient");
    const std::string* state = text_member(entry, "state");
    if (recipient && *recipient == own_seat && *state == call_state::RINGING) {
      const std::string* caller = text_member(entry, "caller");
      std::string seat = caller ? *caller : std::string();
      if (callable(callable_seats(), seat)) {
        verdict.kind = IdleVerdict::Kind::Ring;
        verdict.entry = entry;
        verdict.caller = std::move(seat);
        return verdict;
      }
      verdict.kind = IdleVerdict::Kind::Decline;
    } else {
      verdict.kind = IdleVerdict::Kind::Hangup;
    }
    verdict.id = id_of(entry);
    return verdict;
  }
  return verdict;
}

unsigned microphone_percent(float peak) {
  const float scaled = std::min(peak * 100.0f, 100.0f);
  // The default rounding mode sends an exact half to the even neighbour.
  return static_cast<unsigned>(std::nearbyint(scaled));
}

hl::rt::Task<hl::Result<std::string>> test_microphone(const WorkerSeams& seams, voice_audio::Selection selection) {
  HL_CO_TRY(voice_audio::save(selection));
  auto control = std::make_shared<call_privacy::Control>();
  HL_CO_TRY_ASSIGN(Capture capture, co_await seams.capture(selection, control));
  std::optional<std::string> failure;
  Level level;
  if (!capture.frames || !capture.frames->valid()) {
    failure = std::string(status::kCaptureDidNotStart);
  } else {
    const auto deadline = seams.now() + kMicrophoneTestLength;
    while (!failure && seams.now() < deadline) {
      live_audio::LiveFrame frame;
      while (capture.frames->take(frame) == live_audio::Take::Item) level.take(frame.samples);  // gone counts as empty
      if (capture.error) failure = capture.error->read();
      if (!failure) co_await seams.sleep(kMicrophoneTestWait);
    }
  }
  // The engine first, then its frame queue.
  capture.engine.reset();
  capture.frames.reset();
  if (failure) co_return fail(*failure);
  if (level.samples == 0) co_return fail(status::kNoMicrophoneSamples);
  if (level.peak < kSilencePeak) co_return std::string(status::kMicrophoneSilence);
  co_return status::microphone_activity(microphone_percent(level.peak));
}

hl::rt::Task<hl::Status> test_playback(const WorkerSeams& seams, voice_audio::Selection selection) {
  HL_CO_TRY(voice_audio::save(selection));
  voice_audio::RingOutput tone = voice_audio::RingOutput::start(selection.output, kPlaybackTestVolume);
  co_await seams.sleep(kPlaybackTestLength);
  // finish() stops the tone before it reads the slot, so a failure that came late counts.
  if (auto error = tone.finish()) co_return fail(*error);
  co_return hl::Status{};
}

WorkerSeams worker_seams(std::shared_ptr<const voice_identity::Identity> identity) {
  SessionSeams session = session_seams(std::move(identity));
  return {std::move(session.now), [](Clock::duration d) { return hl::rt::sleep(d); }, std::move(session.request),
          contacts, start_engine};
}

hl::rt::Task<void> idle(WorkerSeams seams, std::string own_seat, hl::rt::Receiver<Command>& commands,
                        ViewHandle view) {
  Worker w{std::move(seams), std::move(own_seat), commands, std::move(view), std::nullopt};
  auto last_poll = w.seams.now() - std::chrono::seconds(1);
  for (;;) {
    auto got = commands.try_receive();
    if (got.is_closed()) break;
    if (got.has_value()) {
      const Next next = co_await w.act(got.take());
      if (next == Next::Quit) break;
      if (next == Next::PassAtOnce) continue;
    }
    if (w.seams.now() - last_poll > kIdlePollEvery) {
      last_poll = w.seams.now();
      co_await w.poll();
    }
    co_await w.seams.sleep(kIdlePass);
  }
  w.pending.reset();
}

hl::rt::Task<hl::Status> worker(hl::rt::Receiver<Command> commands, ViewHandle view) {
  auto prepared = voice_identity::Identity::prepare();
  if (!prepared) co_return prepared.error();
  auto identity = std::make_shared<const voice_identity::Identity>(std::move(*prepared));
  {
    std::lock_guard lock(view->mutex);
    view->view.ready = true;
    view->view.status = status::kCallingEnabled;
  }
  Tasks tasks;
  tasks.push(hl::rt::spawn(missed_worker::run(identity, view)));
  co_await idle(worker_seams(identity), identity->installation_id(), commands, view);
  co_return hl::Status{};
}

std::thread start(hl::rt::Receiver<Command> commands, ViewHandle view) {
  return std::thread([commands = std::move(commands), view = std::move(view)]() mutable {
    hl::Status outcome;
    {
      auto runtime = hl::rt::Runtime::create();
      if (!runtime) {
        outcome = runtime.error();
      } else {
        try {
          outcome = (*runtime)->block_on(worker(std::move(commands), view));
        } catch (const std::exception& e) {
          outcome = fail(std::string(e.what()));
        }
        (*runtime)->shutdown();
      }
    }
    if (!outcome) show_idle(*view, status::failed(outcome.error().display()));
  });
}

}  // namespace voice_call
