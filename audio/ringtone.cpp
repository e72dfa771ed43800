#include "audio/ringtone.hpp"

#include <pthread.h>

#include "audio/ring_state.hpp"
#include "platform/os/files.hpp"
#include "startup/product_data.hpp"

namespace ringtone {

namespace {

hl::json::Value to_json(const Settings& s) {
  return hl::json::Value{
      {"output", s.output ? voice_audio::to_json(*s.output) : hl::json::Value(nullptr)},
      {"volume", s.volume}};
}

}  // namespace

// Settings file.

hl::Result<std::filesystem::path> path() {
  HL_TRY_ASSIGN(std::filesystem::path beta, product_data::authority_directory());
  std::filesystem::path parent = beta.parent_path();
  if (parent.empty() || parent == beta)
    return hl::Error::other(std::string(text::kSettingsDirectoryMissing));
  return parent / "Voice" / "ring.json";
}

bool has_saved_settings() {
  auto p = path();
  if (!p) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*p, ec);
}

hl::Result<Settings> load() {
  HL_TRY_ASSIGN(auto file, path());
  auto bytes = hl::os::read_file(file);
  if (!bytes && bytes.error().not_found()) return Settings{};
  if (!bytes) return bytes.error();
  HL_TRY_ASSIGN(hl::json::Node tree, hl::json::parse_tree(*bytes));
  HL_TRY_ASSIGN(auto record, hl::json::Record::open(tree, "Settings", {"volume"}, {"output"}));
  Settings out;
  if (const hl::json::Node* output = record.node("output");
      output && output->type() != hl::json::Node::Type::Null) {
    HL_TRY_ASSIGN(out.output, voice_audio::endpoint_from(*output));
  }
  HL_TRY_ASSIGN(out.volume, record.u8("volume"));
  if (out.volume > 100) return hl::Error::other(std::string(text::kInvalidVolume));
  return out;
}

hl::Status save(const Settings& settings) {
  HL_TRY_ASSIGN(auto file, path());
  HL_TRY(hl::os::create_folders(file.parent_path()));
  return hl::os::replace_file(file, hl::json::pretty(to_json(settings)));
}

// Ringer.

namespace {

struct Thread {
  voice_call::ViewHandle view;
  std::shared_ptr<Ringer::Shared> shared;
  std::shared_ptr<std::atomic<bool>> stop;

  ring_state::RingGate gate;
  std::optional<voice_audio::RingOutput> output;
  std::uint64_t recorded = 0;
  bool test_mode = false;

  void set_detail(std::string text) {
    std::lock_guard lock(view->mutex);
    view->view.detail = std::move(text);
  }

  // A failed output is dropped and not retried until the next change.
  void check_error() {
    if (!output) return;
    if (auto error = output->error->read()) {
      set_detail(std::move(*error));
      output.reset();
    }
  }

  void start_tone(const Settings& settings, std::uint64_t generation) {
    set_detail({});
    if (settings.volume > 0) output.emplace(voice_audio::RingOutput::start(settings.output, settings.volume));
    recorded = generation;
    check_error();
  }

  void pass() {
    const voice_call::View copy = voice_call::copy(*view);
    Settings settings;
    std::uint64_t generation;
    std::optional<Clock::time_point> test;
    std::optional<std::string> silenced;
    {
      std::lock_guard lock(shared->mutex);
      Control& c = shared->control;
      if (copy.incoming || copy.busy) c.test_started.reset();
      settings = c.settings;
      generation = c.generation;
      test = c.test_started;
      silenced = std::exchange(c.silenced, std::nullopt);
    }
    if (silenced) gate.silenced = std::move(silenced);
    std::optional<std::string> candidate;
    if (copy.incoming && !copy.call_id.empty()) candidate = copy.call_id;
    const ring_state::Change change = gate.update(candidate);
    const bool idle = !test || Clock::now() - *test >= Ringer::kTestLength || copy.incoming ||
                      copy.busy;

    using ring_state::Change;
    if (change == Change::Start || (change == Change::Stop && !idle)) {
      output.reset();
      test_mode = !idle;
      start_tone(settings, generation);
    } else if (change == Change::Stop) {
      output.reset();
      test_mode = false;
    } else if (!idle && (!test_mode || recorded != generation)) {
      output.reset();
      test_mode = true;
      start_tone(settings, generation);
    } else if (idle && test_mode) {
      output.reset();
      test_mode = false;
    } else {
      check_error();
    }
  }

  void run() {
    while (!stop->load(std::memory_order_relaxed)) {
      pass();
      std::this_thread::sleep_for(Ringer::kPeriod);
    }
    output.reset();
  }
};

}  // namespace

Ringer Ringer::start(voice_call::ViewHandle view, Settings settings) {
  Ringer r;
  r.control_ = std::make_shared<Shared>();
  r.control_->control.settings = std::move(settings);
  r.stop_ = std::make_shared<std::atomic<bool>>(false);
  r.thread_ = std::thread([t = Thread{std::move(view), r.control_, r.stop_}]() mutable {
    pthread_setname_np(pthread_self(), "hl-ringer");
    t.run();
  });
  return r;
}

void Ringer::test() {
  std::lock_guard lock(control_->mutex);
  control_->control.test_started = Clock::now();
  ++control_->control.generation;
}

void Ringer::silence(std::string_view call_id) {
  std::lock_guard lock(control_->mutex);
  control_->control.silenced = std::string(call_id);
  control_->control.test_started.reset();
}

void Ringer::settings(Settings settings) {
  std::lock_guard lock(control_->mutex);
  control_->control.settings = std::move(settings);
  ++control_->control.generation;
}

void Ringer::release() {
  if (stop_) stop_->store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

Ringer& Ringer::operator=(Ringer&& other) noexcept {
  if (this != &other) {
    release();
    control_ = std::move(other.control_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Ringer::~Ringer() { release(); }

}  // namespace ringtone
