#include "calls/call_session.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "calls/call_diagnostics.hpp"
#include "calls/call_privacy.hpp"
#include "calls/call_states.hpp"
#include "calls/media_engine.hpp"
#include "calls/media_tasks.hpp"
#include "platform/rtc/description.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"
#include "startup/signal_routes.hpp"

namespace voice_call {

namespace {

using Clock = hl::rt::Clock;
using hl::json::Value;

// Everything the outer layer keeps for the whole call; the in-call work shares it.
struct Call {
  SessionSeams seams;
  ViewHandle view;
  std::string peer;
  voice_audio::Selection selection;
  std::optional<Value> incoming;
  call_privacy::SharedControl control = std::make_shared<call_privacy::Control>();
  std::optional<std::string> call_id;
  std::string_view exit_kind = kExitLocalError;
  CallSignals signals = make_call_signals();
  std::optional<hl::rtc::MediaEngine> engine;
  hl::rtc::Interceptors interceptors;
  hl::rtc::Configuration configuration;
  std::shared_ptr<hl::rtc::LocalTrack> track;
  std::shared_ptr<hl::rtc::PeerConnection> connection;
  // The "/v2/call" request runs as a task of its own, so that an ending call lets it
  // finish and can still hang up the call it placed.
  std::optional<hl::rt::JoinHandle> placing;
  hl::Status placed;

  bool outgoing() const { return !incoming.has_value(); }
  void status(std::string_view text, bool busy) const { show(*view, text, busy, false, peer); }
};

const Value* member(const Value& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Request bodies are built outside the coroutines: GCC 12.2 refuses a braced JSON
// initialiser inside an awaited expression ("array used as initializer").
Value body_of(const char* key, Value value) {
  Value body = Value::object();
  body[key] = std::move(value);
  return body;
}
Value body_of(const char* key1, Value value1, const char* key2, Value value2) {
  Value body = body_of(key1, std::move(value1));
  body[key2] = std::move(value2);
  return body;
}
std::vector<std::string> udp_addresses() { return {std::string(kUdpAddress)}; }

const std::string* text_member(const Value& object, const char* name) {
  const Value* v = member(object, name);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Sets the call identifier from the reply; the session joins it before its end sequence.
hl::rt::Task<void> place(std::shared_ptr<Call> call, Value body) {
  auto reply = co_await call->seams.request(std::string(signal_routes::CALL), std::move(body));
  if (!reply) {
    call->placed = reply.error();
    co_return;
  }
  const std::string* id = text_member(*reply, "call_id");
  if (!id) {
    call->placed = fail(kCallIdMissing);
    co_return;
  }
  call->call_id = *id;
  call->placed = hl::Status{};
}

hl::rt::Task<hl::Status> establish(std::shared_ptr<Call> call) {
  Call& c = *call;
  HL_CO_TRY_ASSIGN(c.connection,
                   hl::rtc::PeerConnection::build(c.configuration, std::move(*c.engine), c.interceptors,
                                                  c.signals.handler, udp_addresses()));
  HL_CO_TRY(c.connection->add_track(c.track));
  if (c.outgoing()) {
    HL_CO_TRY_ASSIGN(auto offer, c.connection->create_offer());
    HL_CO_TRY(c.connection->set_local_description(std::move(offer)));
  } else {
    const std::string* offer_text = text_member(*c.incoming, "offer");
    if (!offer_text) co_return fail(kMissingOffer);
    HL_CO_TRY_ASSIGN(auto offer, hl::rtc::parse_description_json(*offer_text));
    HL_CO_TRY(c.connection->set_remote_description(std::move(offer)));
    HL_CO_TRY_ASSIGN(auto answer, c.connection->create_answer());
    HL_CO_TRY(c.connection->set_local_description(std::move(answer)));
  }

  // Measured on the session's clock, looked at every pass.
  const auto gathering_since = c.seams.now();
  for (;;) {
    auto gathered = co_await c.signals.gathered.receive_within(kSessionPass);
    if (gathered.has_value()) break;
    if (gathered.is_closed()) co_return fail(kGatheringStopped);
    if (c.seams.now() - gathering_since >= kGatheringLimit) co_return fail(kGatheringTimedOut);
  }
  // Candidates travel inside the complete description, never one by one.
  auto local = c.connection->local_description();
  if (!local) co_return fail(kLocalDescriptionMissing);
  Value described = hl::rtc::to_json(*local);

  if (c.outgoing()) {
    c.placing = hl::rt::spawn(place(call, body_of("offer", std::move(described), "recipient", c.peer)));
    (void)co_await c.placing->join();
    HL_CO_TRY(c.placed);
    c.status(status::kRinging, true);
  } else {
    Value call_id = c.call_id ? Value(*c.call_id) : Value(nullptr);
    HL_CO_TRY(co_await c.seams.request(std::string(signal_routes::ANSWER),
                                           body_of("answer", std::move(described), "call_id", std::move(call_id))));
  }
  co_return hl::Status{};
}

hl::rt::Task<hl::Result<voice_audio::Audio>> start_audio(const Call& c) {
  // A named callable: GCC 12.2 destroys a temporary one inside the awaited expression
  // twice (its captures are freed while the blocking job still holds them).
  auto selection = std::make_shared<const voice_audio::Selection>(c.selection);
  auto start = [selection, control = c.control]() {
    return voice_audio::Audio::start_controlled(*selection, control);
  };
  try {
    co_return co_await hl::rt::spawn_blocking(std::move(start));
  } catch (const std::exception& e) {
    if (hl::rt::is_cancellation(std::current_exception())) throw;
    co_return fail(std::string(e.what()));
  }
}

// The in-call loop's view of one poll reply.
struct PollState {
  bool& answer_applied;
  bool& connected_reported;
  Clock::time_point& connect_timer;
  bool audio_running;
};

enum class Verdict { Going, ServerEnded };

hl::rt::Task<hl::Result<Verdict>> handle_poll(Call& c, const Value& reply, PollState s) {
  const Value* calls = member(reply, "calls");
  const Value* entry = nullptr;
  if (calls && calls->is_array()) {
    for (const auto& candidate : *calls) {
      const std::string* id = text_member(candidate, "id");
      if (id && *id == *c.call_id) {
        entry = &candidate;
        break;
      }
    }
  }
  if (!entry) co_return fail(kCallNoLongerAvailable);

  const std::string* state_text = text_member(*entry, "state");
  const std::string state = state_text ? *state_text : std::string(call_state::FAILED);
  if (!active(*entry)) {
    const std::string* reason_text = text_member(*entry, "reason");
    const std::string reason = reason_text ? *reason_text : "";
    c.exit_kind = kExitServerTerminal;
    write_call_result(*c.call_id, state, reason);
    if (state == call_state::DECLINED) {
      c.status(status::kUnavailable, false);
    } else {
      c.status(status::server_ended(state, reason), false);
    }
    co_return Verdict::ServerEnded;
  }

  if (!s.answer_applied) {
    const Value* answer = member(*entry, "answer");
    if (answer && answer->is_string()) {
      HL_CO_TRY_ASSIGN(auto remote, hl::rtc::parse_description_json(answer->get_ref<const std::string&>()));
      HL_CO_TRY(c.connection->set_remote_description(std::move(remote)));
      s.answer_applied = true;
      s.connect_timer = c.seams.now();
      c.status(status::kConnecting, true);
    } else if (answer && !answer->is_null()) {
      co_return fail(kAnswerMissing);
    }
  }
  if (s.audio_running && !s.connected_reported) {
    HL_CO_TRY(co_await c.seams.request(std::string(signal_routes::CONNECTED),
                                           body_of("call_id", *c.call_id)));
    s.connected_reported = true;
  }
  if (state == call_state::CONNECTED) c.status(status::kConnected, true);
  co_return Verdict::Going;
}

bool lost(hl::rtc::PeerConnectionState state) {
  using S = hl::rtc::PeerConnectionState;
  return state == S::Disconnected || state == S::Failed || state == S::Closed;
}

hl::rt::Task<hl::Status> in_call(std::shared_ptr<Call> call) {
  Call& c = *call;
  HL_CO_TRY(co_await establish(call));

  bool answer_applied = !c.outgoing();
  bool connected_reported = false;
  bool receiver_started = false;
  // Declared so that an error releases the error channel, the diagnostic, the counters,
  // the tasks and then the audio engine, in that order.
  std::optional<voice_audio::Audio> audio;
  Tasks tasks;
  auto counts = std::make_shared<SharedCounts>();
  std::optional<Diagnostic> diagnostic(std::in_place, *c.call_id, counts);
  auto [errors_out, errors] = hl::rt::unbounded_channel<std::string>();
  auto last_poll = c.seams.now() - std::chrono::seconds(1);
  auto last_good_poll = c.seams.now();
  auto connect_timer = c.seams.now();

  for (;;) {
    if (auto text = errors.try_receive(); text.has_value()) co_return fail(text.take());
    if (audio && audio->error) {
      if (auto text = audio->error->read()) co_return fail(*text);
    }
    const auto state = read_state(*c.signals.state);
    if (lost(state)) co_return fail(kPeerDisconnected);

    if (state == hl::rtc::PeerConnectionState::Connected && !audio) {
      HL_CO_TRY_ASSIGN(voice_audio::Audio started, co_await start_audio(c));
      audio.emplace(std::move(started));
      live_audio::SenderInputs inputs{
          audio->frames ? std::move(*audio->frames) : live_audio::CaptureReceiver{},
          live_audio::track_writer(c.track), counts, errors_out, c.control};
      audio->frames.reset();
      tasks.push(hl::rt::spawn(live_audio::sender_task(std::move(inputs))));
    }
    if (audio && !receiver_started) {
      if (auto track = c.signals.tracks.try_receive(); track.has_value()) {
        tasks.push(hl::rt::spawn(live_audio::receiver_task(
            {live_audio::track_reader(track.take()), audio->speaker, errors_out, counts})));
        receiver_started = true;
      }
    }

    if (c.seams.now() - last_poll > kSessionPollEvery) {
      last_poll = c.seams.now();
      auto reply = co_await c.seams.request(std::string(signal_routes::POLL), Value::object());
      if (!reply) {
        if (c.seams.now() - last_good_poll >= kSignalingLossLimit)
          co_return fail(std::string(kSignalingDisconnectedPrefix) + reply.error().display());
      } else {
        last_good_poll = c.seams.now();
        HL_CO_TRY_ASSIGN(Verdict verdict,
                         co_await handle_poll(c, *reply,
                                              {answer_applied, connected_reported, connect_timer,
                                               audio.has_value()}));
        if (verdict == Verdict::ServerEnded) {
          tasks = Tasks{};
          audio.reset();
          {
            std::lock_guard lock(counts->mutex);
            write_diagnostic(*c.call_id, counts->counts);
          }
          errors.close();
          diagnostic.reset();
          co_return hl::Status{};
        }
      }
    }

    if (!audio && c.seams.now() - connect_timer > kConnectLimit) co_return fail(kConnectionTimedOut);
    co_await hl::rt::sleep(kSessionPass);
  }
}

}  // namespace

SessionSeams session_seams(std::shared_ptr<const voice_identity::Identity> identity) {
  return {Clock::now, [identity](std::string route, Value body) {
            return identity->request(std::move(route), std::move(body));
          }};
}

hl::rt::Task<hl::Result<bool>> session(std::shared_ptr<const voice_identity::Identity> identity,
                                       hl::rt::Receiver<Command>& commands, ViewHandle view,
                                       std::string peer, voice_audio::Selection selection,
                                       std::optional<hl::json::Value> incoming) {
  return session(session_seams(std::move(identity)), commands, std::move(view), std::move(peer),
                 std::move(selection), std::move(incoming));
}

hl::rt::Task<hl::Result<bool>> session(SessionSeams seams, hl::rt::Receiver<Command>& commands,
                                       ViewHandle view, std::string peer, voice_audio::Selection selection,
                                       std::optional<hl::json::Value> incoming) {
  auto call = std::make_shared<Call>();
  Call& c = *call;
  c.seams = std::move(seams);
  c.view = std::move(view);
  c.peer = std::move(peer);
  c.selection = std::move(selection);
  c.incoming = std::move(incoming);

  if (!c.outgoing()) {
    // Without its identifier an answered call could neither be answered, polled nor
    // recorded: refused before anything is shown, saved, built or sent.
    const std::string* id = text_member(*c.incoming, "id");
    if (!id) co_return fail(kIncomingWithoutId);
    c.call_id = *id;
  }

  // Applied before any engine exists, so a call started muted never sends a live frame.
  bool muted = false;
  {
    std::lock_guard lock(c.view->mutex);
    muted = c.view->view.muted;
  }
  c.control->set_muted(muted);
  c.status(status::kPreparing, true);
  HL_CO_TRY(voice_audio::save(c.selection));

  HL_CO_TRY_ASSIGN(c.engine, build_media_engine());
  HL_CO_TRY(c.interceptors.register_defaults(*c.engine));
  c.configuration = call_configuration();
  c.track = make_track();

  auto supervised = co_await call_privacy::supervise(c.control, in_call(call), commands, *c.view);
  c.control->stop();

  // A call placed while the call was ending is still hung up (the request keeps its own
  // time limit), so that the callee does not go on ringing.
  if (c.placing) (void)co_await c.placing->join();

  bool quit = false;
  std::optional<hl::Error> error;
  switch (supervised.ending) {
    case call_privacy::Ending::HangupRequested:
      c.exit_kind = kExitHangup;
      break;
    case call_privacy::Ending::QuitRequested:
      c.exit_kind = kExitQuit;
      quit = true;
      break;
    case call_privacy::Ending::Finished:
      if (!supervised.result) error = supervised.result.error();
      break;
  }

  if (c.call_id) {
    const auto state = read_state(*c.signals.state);
    std::optional<std::string> error_text;
    if (error) error_text = error->display();
    write_call_exit(*c.call_id, c.exit_kind, error_text, hl::rtc::state_name(state));
  }
  if (c.connection) {
    (void)co_await hl::rt::timeout_void(kCloseLimit, c.connection->close());
    c.connection.reset();
  }
  if (c.call_id) {
    (void)co_await c.seams.request(std::string(signal_routes::HANGUP), body_of("call_id", *c.call_id));
  }
  if (error) co_return *error;

  bool busy = false;
  {
    std::lock_guard lock(c.view->mutex);
    busy = c.view->view.busy;
  }
  if (busy) c.status(status::kEnded, false);
  co_return quit;
}

}  // namespace voice_call
