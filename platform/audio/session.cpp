#include <cinttypes>
#include <cstdio>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>


#include "platform/audio/pulse_core.hpp"

namespace hl::audio {

std::string platform_text(std::string_view message, std::uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "(0x%08" PRIX32 ")", code);
  if (message.empty()) return hex;
  std::string out(message);
  out += ' ';
  out += hex;
  return out;
}

Error pulse_error(int code) {
  if (code < 0) code = -code;
  return Error::other(platform_text(pa_strerror(code), static_cast<std::uint32_t>(code)));
}

WaveFormat float_mono(std::uint32_t rate) {
  WaveFormat f;
  f.format_tag = kFormatFloat;
  f.channels = 1;
  f.samples_per_sec = rate;
  f.avg_bytes_per_sec = rate * 4;
  f.block_align = 4;
  f.bits_per_sample = 32;
  return f;
}

WaveFormat format_of(const pa_sample_spec& spec) {
  WaveFormat f;
  f.channels = spec.channels;
  f.samples_per_sec = spec.rate;
  switch (spec.format) {
    case PA_SAMPLE_U8: f.format_tag = kFormatPcm; f.bits_per_sample = 8; break;
    case PA_SAMPLE_S16LE: f.format_tag = kFormatPcm; f.bits_per_sample = 16; break;
    case PA_SAMPLE_S24LE: f.format_tag = kFormatPcm; f.bits_per_sample = 24; break;
    case PA_SAMPLE_S32LE: f.format_tag = kFormatPcm; f.bits_per_sample = 32; break;
    default:
      // No exact form here (24 in 32, big-endian, companded): the server converts to float.
      f.format_tag = kFormatFloat;
      f.bits_per_sample = 32;
      break;
  }
  f.block_align = static_cast<std::uint16_t>(f.bits_per_sample / 8 * f.channels);
  f.avg_bytes_per_sec = f.block_align * f.samples_per_sec;
  return f;
}

Waker::Activity::Activity() : event_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Waker::Activity::~Activity() {
  if (event_fd >= 0) close(event_fd);
}

void Waker::Activity::raise() const {
  const std::uint64_t one = 1;
  (void)!write(event_fd, &one, sizeof one);
}

bool Waker::Activity::take() const {
  std::uint64_t count = 0;
  return read(event_fd, &count, sizeof count) > 0;
}

Session::Core::~Core() {
  if (context) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }
  if (loop) {
    if (wake_event) pa_mainloop_get_api(loop)->io_free(wake_event);
    pa_mainloop_free(loop);
  }
}

void Session::Core::pump() {
  // Each round takes in what is waiting now; a few rounds also send what the callbacks
  // of the earlier ones queued.
  for (int round = 0; round < 8; ++round)
    if (pa_mainloop_iterate(loop, 0, nullptr) <= 0) return;
}

bool Session::Core::iterate(Clock::duration most) {
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(most).count();
  if (pa_mainloop_prepare(loop, static_cast<int>(std::clamp<std::int64_t>(usec, 0, 1000000))) < 0)
    return false;
  if (pa_mainloop_poll(loop) < 0) return false;
  return pa_mainloop_dispatch(loop) >= 0;
}

Error Session::Core::context_error() const { return pulse_error(pa_context_errno(context)); }

Status Session::Core::check_context() const {
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    int code = pa_context_errno(context);
    return pulse_error(code ? code : PA_ERR_CONNECTIONTERMINATED);
  }
  return {};
}

Status Session::Core::finish(pa_operation* op) {
  if (!op) return context_error();
  bool done = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                         Clock::now() + kRoundTripLimit);
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!done) return pulse_error(PA_ERR_TIMEOUT);
  return check_context();
}

namespace {

void on_context_state(pa_context*, void* core) { static_cast<Session::Core*>(core)->stir(); }

void on_waker(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* core) {
  auto* c = static_cast<Session::Core*>(core);
  if (!c->activity->take()) return;
  c->woken = true;
  c->stir();
}

bool port_unplugged(const auto* info) {
  return info->active_port && info->active_port->available == PA_PORT_AVAILABLE_NO;
}

Device device_of(const pa_sink_info& info) {
  return Device{info.name ? info.name : "", info.description ? info.description : "",
                info.state != PA_SINK_INVALID_STATE && !port_unplugged(&info),
                format_of(info.sample_spec)};
}

Device device_of(const pa_source_info& info) {
  bool monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return Device{info.name ? info.name : "", info.description ? info.description : "",
                !monitor && info.state != PA_SOURCE_INVALID_STATE && !port_unplugged(&info),
                format_of(info.sample_spec)};
}

struct Listing {
  std::vector<Device> devices;
  bool skip_monitors = true;
  int error = 0;
};

template <class Info>
void on_info(pa_context* context, const Info* info, int eol, void* data) {
  auto* listing = static_cast<Listing*>(data);
  if (eol < 0) {
    listing->error = pa_context_errno(context);
    if (!listing->error) listing->error = PA_ERR_UNKNOWN;
    return;
  }
  if (eol > 0 || !info) return;
  if constexpr (std::is_same_v<Info, pa_source_info>) {
    if (listing->skip_monitors && info->monitor_of_sink != PA_INVALID_INDEX) return;
  }
  listing->devices.push_back(device_of(*info));
}

struct ServerNames {
  std::optional<std::string> sink, source;
};

}  // namespace

Session::Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

namespace {

Result<std::shared_ptr<Session::Core>> connect_once(Clock::time_point deadline) {
  auto core = std::make_shared<Session::Core>();
  if (core->activity->event_fd < 0) return pulse_error(PA_ERR_INTERNAL);
  core->loop = pa_mainloop_new();
  if (!core->loop) return pulse_error(PA_ERR_INTERNAL);
  pa_mainloop_api* api = pa_mainloop_get_api(core->loop);
  core->wake_event = api->io_new(api, core->activity->event_fd, PA_IO_EVENT_INPUT, on_waker, core.get());
  if (!core->wake_event) return pulse_error(PA_ERR_INTERNAL);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Hearthline");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
  core->context =
      pa_context_new_with_proplist(api, "Hearthline", props);
  pa_proplist_free(props);
  if (!core->context) return pulse_error(PA_ERR_INTERNAL);
  pa_context_set_state_callback(core->context, on_context_state, core.get());
  if (pa_context_connect(core->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return core->context_error();
  bool settled = core->wait_until(
      [&] {
        auto s = pa_context_get_state(core->context);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      deadline);
  if (!settled) return pulse_error(PA_ERR_TIMEOUT);
  HL_TRY(core->check_context());
  return core;
}

// A busy server refuses connections for a moment when its queue of new ones is full.
constexpr std::chrono::milliseconds kRefusedRetryFor{250};
constexpr std::chrono::milliseconds kRefusedRetryEvery{25};

}  // namespace

Result<Session> Session::connect() {
  const auto start = Clock::now();
  for (;;) {
    auto core = connect_once(start + kConnectLimit);
    if (core) return Session(std::move(*core));
    const bool refused = core.error().text() == pulse_error(PA_ERR_CONNECTIONREFUSED).text();
    if (!refused || Clock::now() - start + kRefusedRetryEvery > kRefusedRetryFor) return core.error();
    std::this_thread::sleep_for(kRefusedRetryEvery);
  }
}

bool Session::wait_activity(Clock::time_point deadline) {
  Core& c = *core_;
  const bool got = c.wait_until([&] { return c.stirred; }, deadline);
  c.stirred = c.woken = false;
  return got;
}

bool Session::sleep(Clock::time_point deadline) {
  Core& c = *core_;
  if (std::exchange(c.woken, false) || c.activity->take()) return true;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd fd{c.activity->event_fd, POLLIN, 0};
    if (ppoll(&fd, 1, &wait, nullptr) > 0 && c.activity->take()) return true;
  }
}

Waker Session::waker() const {
  Waker w;
  w.activity_ = core_->activity;
  return w;
}

void Waker::operator()() const {
  if (activity_) activity_->raise();
}

Result<std::vector<Device>> Session::devices(Flow flow) {
  Listing listing;
  HL_TRY(core_->check_context());
  pa_operation* op =
      flow == Flow::Capture
          ? pa_context_get_source_info_list(core_->context, on_info<pa_source_info>, &listing)
          : pa_context_get_sink_info_list(core_->context, on_info<pa_sink_info>, &listing);
  HL_TRY(core_->finish(op));
  if (listing.error) return pulse_error(listing.error);
  return std::move(listing.devices);
}

Result<Device> Session::device(Flow flow, std::string_view id) {
  Listing listing;
  listing.skip_monitors = false;
  std::string name(id);
  HL_TRY(core_->check_context());
  // The server refuses an empty name before asking anything.
  if (name.empty()) return pulse_error(PA_ERR_NOENTITY);
  pa_operation* op =
      flow == Flow::Capture
          ? pa_context_get_source_info_by_name(core_->context, name.c_str(),
                                               on_info<pa_source_info>, &listing)
          : pa_context_get_sink_info_by_name(core_->context, name.c_str(),
                                             on_info<pa_sink_info>, &listing);
  HL_TRY(core_->finish(op));
  if (listing.error) return pulse_error(listing.error);
  if (listing.devices.empty()) return pulse_error(PA_ERR_NOENTITY);
  return std::move(listing.devices.front());
}

Result<Device> Session::default_device(Flow flow) {
  ServerNames names;
  {
    HL_TRY(core_->check_context());
    pa_operation* op = pa_context_get_server_info(
        core_->context,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* n = static_cast<ServerNames*>(data);
          if (!info) return;
          if (info->default_sink_name) n->sink = info->default_sink_name;
          if (info->default_source_name) n->source = info->default_source_name;
        },
        &names);
    HL_TRY(core_->finish(op));
  }
  const auto& name = flow == Flow::Capture ? names.source : names.sink;
  if (!name || name->empty()) return pulse_error(PA_ERR_NOENTITY);
  return device(flow, *name);
}

}  // namespace hl::audio
