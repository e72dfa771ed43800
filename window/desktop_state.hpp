// The calling window's state record, the message records its procedure takes from the Qt
// adapter, and the seams through which it reaches boxes, the clock, processes, devices,
// the browser, the release check and the call thread. Window thread only; the view is
// the one thing shared with other threads, always locked briefly to copy or set fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/ringtone.hpp"
#include "audio/voice_audio.hpp"
#include "calls/missed_calls.hpp"
#include "calls/voice_call.hpp"
#include "contacts/contact_names.hpp"
#include "platform/os/process.hpp"
#include "platform/result/result.hpp"
#include "platform/runtime/channel.hpp"
#include "startup/update_release.hpp"
#include "window/brand.hpp"
#include "window/contact_rename.hpp"
#include "window/desktop_rules.hpp"
#include "window/desktop_stores.hpp"

class QComboBox;
class QListWidget;
class QPainter;
class QTimer;

namespace voice_desktop {

using Clock = std::chrono::steady_clock;
using Commands = hl::rt::UnboundedSender<voice_call::Command>;
using ProbeResult = hl::Result<voice_audio::Devices>;

// What the procedure reaches outside the window; tests replace any of these.
struct Services {
  std::function<void(QWidget* owner, std::string_view text)> inform;
  std::function<bool(QWidget* owner, std::string_view caption, std::string_view text)> ask;
  std::function<Clock::time_point()> now;
  // Starts the own executable with these arguments; the child is reaped by the timer.
  std::function<hl::Result<hl::os::Child>(const std::vector<std::string>& args)> start_self;
  // Bounded; also called from the device-probe thread.
  std::function<ProbeResult()> devices;
  std::function<bool(const update_release::Release& release)> open_release;
  std::function<hl::rt::Receiver<update_release::Checked>()> check_release;
  std::function<std::thread(hl::rt::Receiver<voice_call::Command>, voice_call::ViewHandle)>
      start_calls;
  // Starts the 200 ms timer; false when it could not start.
  std::function<bool(QTimer& timer)> start_timer;

  static Services live();
};

// Message records from the Qt adapter.
namespace msg {
struct Command {
  std::uint64_t id = 0;
  int code = 0;  // 0: clicked, 1: selection changed by the user
};
struct Timer {};
struct Paint {
  QPainter* painter = nullptr;
};
struct Size {};
struct Scroll {
  ScrollRequest request = ScrollRequest::Other;
  int track = 0;
};
struct Wheel {
  int delta = 0;
};
struct Close {};
struct Destroy {};
struct Activate {
  bool active = false;
};
struct DpiChanged {
  unsigned dpi = brand::kBaseDpi;
};
}  // namespace msg
using Message = std::variant<msg::Command, msg::Timer, msg::Paint, msg::Size, msg::Scroll,
                             msg::Wheel, msg::Close, msg::Destroy, msg::Activate, msg::DpiChanged>;

inline constexpr std::chrono::milliseconds kTimerPeriod{200};
inline constexpr std::chrono::seconds kProbeEvery{2};

struct State {
  Services services;
  std::optional<Commands> commands;
  voice_call::ViewHandle view;
  std::optional<ringtone::Ringer> ringer;
  ringtone::Settings ring;
  update_release::Notice notice;
  std::optional<hl::rt::Receiver<update_release::Checked>> update_results;
  std::optional<hl::rt::Receiver<ProbeResult>> device_probe;
  Clock::time_point probe_started;
  std::vector<std::string> contacts;
  contact_names::NameMap names;
  std::vector<voice_audio::Endpoint> inputs;
  std::vector<voice_audio::Endpoint> outputs;
  std::vector<missed_calls::Entry> history;
  std::string history_key;
  std::string message;
  std::string layout_key;
  // The ringing call the last refresh showed; Answer and Decline act on it alone.
  std::optional<std::string> shown_ring;
  // The busy state the window last started is a device test, not a call.
  bool testing = false;
  RingAttention attention;
  contact_rename::RenameConfirmation rename;
  Page base_page = Page::Main;
  bool needs_audio_setup = false;
  std::int32_t scroll = 0;
  Wheel wheel;
  bool review = false;
  bool closing = false;  // the window was asked to close; the loop is ending
  brand::Window hwnd;
  brand::Ui ui = brand::Ui::make(brand::kBaseDpi);
  std::map<std::uint64_t, QWidget*> controls;
  std::vector<hl::os::Child> children;  // contacts windows not yet reaped
  StoreReads stores;

  // Controls by id; a missing id is a broken invariant.
  QWidget* h(std::uint64_t control) const;
  QComboBox* combo(std::uint64_t control) const;
  QListWidget* list(std::uint64_t control) const;

  // Pages and layout.
  Page page() const;
  Page page_of(const voice_call::View& copy) const;
  std::optional<std::string> current() const;
  void layout();
  // The Main page's overlapping call buttons and the missed-call line, from one view copy.
  void apply_overlaps(Page page, const voice_call::View& copy);
  int client_width() const;
  int client_height() const;

  // Status line and enable rules.
  void update();
  void update_controls();

  // Lists and choices.
  void reload();
  void reload_contacts();
  void name_field();
  std::optional<voice_audio::Selection> selection() const;
  hl::Status save_speech();
  hl::Status save_ring();
  void stop_ring();
  void check_updates();
  void history_callback(bool latest);
  void recover_startup_audio(const voice_call::View& copy);
  void fill_devices(const voice_audio::Devices& devices,
                    const std::optional<voice_audio::Selection>& saved);

  // Painting.
  void paint(QPainter& painter);

  // Sends a command; a call thread that has gone is ignored.
  void send(voice_call::Command::Variant command);
  void inform(std::string_view text);
  Facts facts(const voice_call::View& copy) const;
};

// The window and its controls in table order, with the view at its start values.
void create_window(State& state, bool review);
// The visual review's sample contacts, devices and view; reads no store or device.
void show_sample_data(State& state, std::string_view page_word);
// The command channel: the window keeps the sending end.
hl::rt::Receiver<voice_call::Command> open_channel(State& state);

// The window procedure.
int proc(State& state, const Message& message);

// Sets the optimistic busy status of a command about to be sent.
void pending(voice_call::SharedView& view, std::string_view status);
// Answering only while the call the user saw still rings, checked and set in one critical
// section; false when it stopped ringing or another call rings in its place.
bool pending_answer(voice_call::SharedView& view, const std::optional<std::string>& shown);
// The call the user saw is still the one ringing.
bool still_ringing(const voice_call::SharedView& view, const std::optional<std::string>& shown);
// Empties the box, adds the texts and selects the index, all without notifying.
void choices(QComboBox* box, const std::vector<std::string>& items, std::optional<std::size_t> index);

// Starts the device-probe thread: one listing, one result.
hl::rt::Receiver<ProbeResult> start_probe(const std::function<ProbeResult()>& devices);

}  // namespace voice_desktop
