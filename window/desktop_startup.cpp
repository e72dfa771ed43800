// Start-up and shutdown of the calling window: the single-instance lock, the window and
// its controls, the first audio choices, the view and channel, the ringer, the first
// release check, the call thread, the timer and the message loop.
#include <QComboBox>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QSignalBlocker>

#include <utility>

#include "platform/os/lock.hpp"
#include "platform/ui/application.hpp"
#include "window/desktop_adapter.hpp"
#include "window/voice_desktop.hpp"

namespace voice_desktop {

namespace {

using Kind = brand::Ui::Kind;

struct ControlSpec {
  std::uint64_t id;
  Kind kind;
  const char* text;
};

// Creation order is the tab order.
constexpr ControlSpec kControls[] = {
    {210, Kind::List, ""},      {211, Kind::Combo, ""},   {212, Kind::Combo, ""},
    {214, Kind::Combo, ""},     {215, Kind::Combo, ""},   {234, Kind::Combo, ""},
    {220, Kind::Edit, ""},      {233, Kind::Static, ""},  {239, Kind::Static, ""},
    {241, Kind::Static, ""},    {245, Kind::List, ""},    {235, Kind::Summary, ""},
    {201, Kind::Button, "Call"},
    {202, Kind::Button, "Answer"},
    {203, Kind::Button, "Decline"},
    {204, Kind::Button, "End call"},
    {205, Kind::Button, "Mute"},
    {206, Kind::Button, "Refresh devices / contacts"},
    {208, Kind::Button, "Contacts / invitations"},
    {216, Kind::Button, "Test Ring"},
    {217, Kind::Button, "Test microphone"},
    {218, Kind::Button, "Test headphones"},
    {221, Kind::Button, "Rename contact"},
    {230, Kind::Button, "Audio settings"},
    {231, Kind::Button, "Save & continue"},
    {232, Kind::Button, "Details"},
    {236, Kind::Button, "Check for updates"},
    {237, Kind::Button, "Download update"},
    {238, Kind::Button, "Later"},
    {242, Kind::Button, "Missed calls"},
    {243, Kind::Button, "Call back latest"},
    {244, Kind::Button, "Clear history"},
    {246, Kind::Button, "Call back"},
    {247, Kind::Button, "Back"},
};

// Everything that must end in order: the record (ringer joined, channel closed), then the
// call thread, then the lock.
struct Run {
  std::unique_ptr<State> state;
  std::unique_ptr<Adapter> adapter;
  std::unique_ptr<QWidget> frame;
  std::thread calls;

  void end() {
    if (state) state->send(voice_call::Command::Quit{});
    adapter.reset();
    frame.reset();
    state.reset();
    if (calls.joinable()) calls.join();
  }
  ~Run() { end(); }
};

}  // namespace

void show_sample_data(State& s, std::string_view page_word) {
  s.contacts = {"sample-brevanto", "sample-quillory", "sample-98"};
  s.names = {{"sample-brevanto", "Brevanto"}, {"sample-quillory", "Quillory"}, {"sample-98", "98"}};
  {
    QListWidget* list = s.list(id::kContactList);
    const QSignalBlocker quiet(list);
    for (const std::string& contact : s.contacts) {
      list->addItem(QString::fromStdString(contact_names::display(s.names, contact)));
    }
    list->setCurrentRow(0);
  }
  s.name_field();
  s.inputs = {{"sample-mic", "Headset Microphone (Poly Blackwire 3320 Series)"}};
  s.outputs = {{"sample-headset", "Headset Earphone (Poly Blackwire 3320 Series)"},
               {"sample-ring", "Speakers (Realtek High Definition Audio)"}};
  choices(s.combo(id::kMicrophone), {s.inputs[0].name}, 0);
  choices(s.combo(id::kHeadphones), {s.outputs[0].name, s.outputs[1].name}, 0);
  choices(s.combo(id::kRingOutput),
          {std::string(text::kDefaultOutput), s.outputs[0].name, s.outputs[1].name}, 2);
  choices(s.combo(id::kRingVolume), volume_items(), 10);
  {
    std::lock_guard lock(s.view->mutex);
    voice_call::View& v = s.view->view;
    v.ready = true;
    v.online = true;
    v.incoming = page_word == "incoming";
    v.peer = "sample-brevanto";
    v.status = std::string(text::kReviewStatus);
  }
  s.base_page = page_word == "audio" ? Page::Audio : Page::Main;
}

void create_window(State& s, bool review) {
  s.review = review;
  s.hwnd = brand::window(review ? text::kReviewTitle : text::kTitle, text::kClassName, 1060, 800);
  s.ui = brand::Ui::make(brand::kBaseDpi);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    const MinSize least = min_track_size(area.width(), area.height(), s.ui.dpi());
    s.hwnd.frame->setMinimumSize(least.w, least.h);
  }
  for (const ControlSpec& spec : kControls) {
    s.controls[spec.id] = s.ui.control(s.hwnd.client, spec.kind, spec.text, spec.id);
  }
  // Qt counts UTF-16 units and cuts a longer text even when it is set from code: room for
  // 80 characters outside the basic plane, so a stored name is never shown cut. Rename
  // still refuses more than 80 characters.
  qobject_cast<QLineEdit*>(s.h(id::kNameField))->setMaxLength(static_cast<int>(2 * contact_names::NAME_LIMIT));
  // The view exists before anything can paint or lay out.
  s.view = voice_call::make_view(std::string(text::kCheckingSetup));
  s.probe_started = s.services.now();
}

hl::rt::Receiver<voice_call::Command> open_channel(State& s) {
  auto [commands, receiver] = hl::rt::unbounded_channel<voice_call::Command>();
  s.commands = std::move(commands);
  return std::move(receiver);
}

hl::Status run(const std::vector<std::string>& arguments) {
  return run_with(arguments, Services::live());
}

hl::Status run_with(const std::vector<std::string>& arguments, Services services) {
  const bool review = !arguments.empty() && arguments.front() == "--visual-review";
  const std::string page_word = review && arguments.size() > 1 ? arguments[1] : "main";
  if (!hl::ui::ensure_application()) return hl::Error::other("The window system could not start");
  QGuiApplication::setQuitOnLastWindowClosed(false);

  HL_TRY_ASSIGN(auto lock, hl::os::NamedLock::try_acquire(review ? text::kReviewLockName
                                                                   : text::kLockName));
  if (!lock) {
    services.inform(nullptr, text::kAlreadyOpen);
    return {};
  }

  Run r;
  r.state = std::make_unique<State>();
  State& s = *r.state;
  s.services = std::move(services);
  create_window(s, review);
  r.frame.reset(s.hwnd.frame);
  auto receiver = open_channel(s);

  QEventLoop loop;
  r.adapter = std::make_unique<Adapter>(s);
  r.adapter->on_closed = [&loop] { loop.quit(); };

  // The start-up boxes wait until the window shows its complete first state behind them.
  std::vector<std::string> boxes;
  auto inform = std::exchange(s.services.inform, [&boxes](QWidget*, std::string_view text) {
    boxes.emplace_back(text);
  });

  if (review) {
    s.ring = ringtone::Settings{std::nullopt, 0};
  } else if (auto loaded = ringtone::load()) {
    s.ring = *loaded;
  } else {
    s.inform("Ring settings could not be read. Choose a ringing output to save a new selection.\n\n" +
             loaded.error().display());
    s.ring = ringtone::Settings{std::nullopt, 70};
  }
  choices(s.combo(id::kRingVolume), volume_items(), s.ring.volume / 10);

  std::uint8_t sidetone = 0;
  if (!review) {
    if (auto level = voice_audio::load_sidetone()) {
      sidetone = *level;
    } else {
      s.inform("Sidetone settings could not be read: " + level.error().display());
    }
  }
  choices(s.combo(id::kSidetone), sidetone_items(), sidetone / 10);

  // The review's ringer watches a view of its own that nothing ever marks as ringing.
  s.ringer.emplace(ringtone::Ringer::start(review ? voice_call::make_view("") : s.view, s.ring));
  s.needs_audio_setup = !review && (!voice_audio::saved() || !ringtone::has_saved_settings());

  if (!review) {
    s.reload();
    if (s.notice.start(false)) s.update_results = s.services.check_release();
  } else {
    show_sample_data(s, page_word);
  }
  s.update();
  s.services.inform = std::move(inform);
  s.hwnd.frame->show();
  for (const std::string& box : boxes) {
    s.inform(box);
    if (s.closing) return {};  // closed during a start-up box: no later box, no call thread
  }

  if (!review) r.calls = s.services.start_calls(std::move(receiver), s.view);

  if (!s.services.start_timer(r.adapter->timer)) {
    // Shut down as a normal close does: Quit, the call thread joined, the lock freed.
    r.end();
    return hl::Error::other("The window timer could not be started");
  }
  loop.exec();
  return {};
}

}  // namespace voice_desktop
