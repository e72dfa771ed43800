// Two calling windows (two seats, two data folders) on a private X display with openbox,
// against hearthline-signal and the private sound server, driven through their controls
// with xdotool: call, answer, mute, end, decline, rename, the contacts window, close. Each seat has its own
// microphone tone and headphones, so the call is checked by what each side hears.
// The last screenshot of each step is left in the build folder's screenshots/.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "audio/ringtone.hpp"
#include "audio/voice_audio.hpp"
#include "contacts/contact_names.hpp"
#include "contacts/pairing_desktop.hpp"
#include "platform/runtime/task.hpp"
#include "startup/signal_routes.hpp"
#include "startup/voice_identity.hpp"
#include "tests/audio/far_end.hpp"
#include "tests/audio/pulse_fixture.hpp"
#include "tests/integration/two_seats.hpp"
#include "tests/window/desktop/display.hpp"
#include "tests/window/desktop/screen_reader.hpp"
#include "window/desktop_rules.hpp"

namespace {

using namespace std::chrono_literals;
using hl::json::Value;
using voice_desktop::Page;

constexpr double kToneA = 440.0, kToneB = 880.0;
// The client's logical width: 1060 at the start size, and the scroll bar's room as well
// while the page needs no bar (measured from a seat's first screenshot).
int client_width = 1060;

struct Seat {
  explicit Seat(double hz) : mic(hz), headphones("headphones") {}
  audio_test::ToneMic mic;
  audio_test::NullSink headphones;
  std::optional<x_display::Child> process;
  std::string window;
};

// The middle of a control on a page of the window at its start size.
struct Point {
  int x, y;
};
brand::Rect rect_of(Page page, std::uint64_t id) {
  auto all = voice_desktop::placements(page, client_width);
  for (const auto& p : voice_desktop::update_bar_placements(client_width)) all.push_back(p);
  for (const auto& p : all) {
    if (p.id == id) return p.rect;
  }
  return {};
}
Point middle(Page page, std::uint64_t id) {
  const brand::Rect r = rect_of(page, id);
  return {r.x + r.w / 2, r.y + std::min(r.h, 30) / 2};
}
// A point inside a button's body away from its caption.
Point body(Page page, std::uint64_t id) {
  const brand::Rect r = rect_of(page, id);
  return {r.x + 12, r.y + r.h / 2};
}

// A point inside a button's body above its caption, for captions as wide as the button.
Point above_caption(Page page, std::uint64_t id) {
  const brand::Rect r = rect_of(page, id);
  return {r.x + r.w / 2, r.y + 5};
}

class Windows : public two_seats::TwoSeats {
 protected:
  // `prepared`: the seats have their identities, saved devices and each other as a
  // contact before their windows start; otherwise their data folders start empty.
  explicit Windows(std::vector<std::string> server_args = {}, bool prepared = true, double scale = 1.0)
      : TwoSeats(std::move(server_args)), prepared_(prepared), scale_(scale) {}

  void SetUp() override {
    TwoSeats::SetUp();
    try {
      const int width = static_cast<int>(2300 * scale_), height = static_cast<int>(1000 * scale_);
      display_ = std::make_unique<x_display::Display>(std::to_string(width) + "x" + std::to_string(height) + "x24");
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    driver_ = std::make_unique<desktop_test::Driver>(*display_);
    auto rt = hl::rt::Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
    seats_["A"] = std::make_unique<Seat>(kToneA);
    seats_["B"] = std::make_unique<Seat>(kToneB);
    shots_ = server_.data_dir() + "/shots";
    std::filesystem::create_directories(shots_);
    for (const char* name : {"A", "B"}) ASSERT_TRUE(seats_[name]->mic.ready());
    if (!prepared_) return;
    for (const char* name : {"A", "B"}) {
      become(name);
      auto prepared = voice_identity::Identity::prepare();
      ASSERT_TRUE(prepared.ok()) << prepared.error().display();
      ids_[name] = std::make_shared<const voice_identity::Identity>(std::move(*prepared));
      // Saved devices: the window opens on its Main page.
      const Seat& s = *seats_[name];
      ASSERT_TRUE(voice_audio::save({{s.mic.source, s.mic.source}, {s.headphones.name, s.headphones.name}}));
      ASSERT_TRUE(ringtone::save(ringtone::Settings{std::nullopt, 0}));
    }
    two_seats::pair(*runtime_, *ids_["A"], *ids_["B"]);
  }

  void TearDown() override {
    for (auto& [name, seat] : seats_) {
      if (seat && seat->process) {
        if (!seat->window.empty()) driver_->close(seat->window);
        (void)seat->process->wait_exit(10s);
        seat->process.reset();
      }
    }
    if (runtime_) runtime_->shutdown();
    publish_shots();
  }

  // Taken privately, then published whole into the build folder's screenshots/.
  void publish_shots() const {
    const auto kept = std::filesystem::path(HEARTHLINE_BINARY).parent_path() / "screenshots";
    std::error_code ec;
    std::filesystem::create_directories(kept, ec);
    for (std::filesystem::directory_iterator it(shots_, ec), end; !ec && it != end; it.increment(ec)) {
      const auto target = kept / it->path().filename();
      const auto partial = target.string() + "." + hl::crypto::uuid_v4();
      std::filesystem::copy_file(it->path(), partial, ec);
      if (!ec) std::filesystem::rename(partial, target, ec);
    }
  }

  // Starts the seat's window as a user would, each seat with its own runtime folder.
  void open(const std::string& name, int x, x_display::Environment env = {}) {
    for (const auto& [key, value] : settings_) env[key] = value;
    for (const auto& [key, value] : display_->env()) env[key] = value;
    env["LOCALAPPDATA"] = folder(name).string();
    const auto run = folder(name) / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = run.string();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["QT_SCALE_FACTOR"] = std::to_string(scale_);
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";  // the screen reader reads the status line
    Seat& s = *seats_[name];
    s.process.emplace(std::vector<std::string>{HEARTHLINE_BINARY}, env, false);
    s.window = driver_->window_of(s.process->pid(), "Hearthline - ", 20s);
    ASSERT_FALSE(s.window.empty()) << name << ": no window";
    driver_->move(s.window, x, 0);
    for (int i = 0; i < 50; ++i) {
      const QImage first = shot(name, "opened");
      if (!first.isNull()) {
        client_width = static_cast<int>(first.width() / scale_);  // the shot is in the screen's pixels
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  QImage shot(const std::string& name, const std::string& label) {
    return driver_->shot(seats_[name]->window, shots_ + "/window-" + name + "-" + label + ".png");
  }
  // Waits until the point of the seat's window shows the colour.
  bool shows(const std::string& name, Point at, brand::Rgb colour, const std::string& label,
             std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const QImage image = shot(name, label);
      const Point px = scaled(at);
      if (!image.isNull() && image.valid(px.x, px.y) && desktop_test::rgb(image.pixelColor(px.x, px.y)) == colour) {
        return true;
      }
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }
  void click(const std::string& name, Point at) {
    const Point px = scaled(at);
    driver_->click(seats_[name]->window, px.x, px.y);
  }
  // A point of the window in logical units, in the screen's pixels.
  Point scaled(Point at) const {
    return {static_cast<int>(at.x * scale_), static_cast<int>(at.y * scale_)};
  }

  // 2 s in which the seat hears the tone in 80 % of the 100 ms blocks, within `limit`.
  ::testing::AssertionResult hears(const std::string& name, double hz, std::chrono::seconds limit = 15s) {
    return audio_test::hears(seats_[name]->headphones.name, hz, limit);
  }
  // Every block silent from 1 s after the press.
  ::testing::AssertionResult silent(const std::string& name, std::chrono::steady_clock::time_point pressed) {
    return audio_test::silent_after(seats_[name]->headphones.name, pressed);
  }

  // Waits until a label of the seat's window reads `text` (within its line), as a screen
  // reader finds it; the labels last read when none did.
  ::testing::AssertionResult says(const std::string& name, const std::string& text,
                                  std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> labels;
    while (std::chrono::steady_clock::now() < end) {
      labels = reader_.labels(seats_[name]->process->pid());
      for (const std::string& label : labels)
        if (label.find(text) != std::string::npos) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(200ms);
    }
    auto failure = ::testing::AssertionFailure() << name << " never read \"" << text << "\"; its labels:";
    for (const std::string& label : labels) failure << " [" << label << "]";
    return failure;
  }
  // The user picks a device in a choice box: opens it, types the name, takes it.
  void choose(const std::string& name, std::uint64_t box, const std::string& device) {
    click(name, middle(Page::Audio, box));
    driver_->type(device);
    driver_->keys("Return");
    std::this_thread::sleep_for(300ms);
  }

  std::unique_ptr<x_display::Display> display_;
  std::unique_ptr<desktop_test::Driver> driver_;
  std::unique_ptr<hl::rt::Runtime> runtime_;
  std::map<std::string, std::shared_ptr<const voice_identity::Identity>> ids_;
  std::map<std::string, std::unique_ptr<Seat>> seats_;
  desktop_test::ScreenReader reader_;
  std::string shots_;
  const bool prepared_;
  const double scale_;
};

class TwoWindows : public Windows {};

// Seats whose data folders start empty, their windows at a scale factor.
class FirstCall : public Windows, public ::testing::WithParamInterface<double> {
 protected:
  FirstCall() : Windows({}, false, GetParam()) {}
};

// The server's feed offers a newer release.
class UpdateBar : public Windows {
 protected:
  UpdateBar() : Windows({"--release-version", "0.6.10"}) {}
};

TEST_F(UpdateBar, ANewerReleaseIsOfferedAndHandedToTheOpener) {
  namespace id = voice_desktop::id;
  namespace c = brand::colour;
  // A desktop opener of the test's own records the address it is given.
  const auto bin = std::filesystem::path(server_.data_dir()) / "bin";
  std::filesystem::create_directories(bin);
  const auto opened = std::filesystem::path(server_.data_dir()) / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  open("A", 0, {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  const Point download = body(Page::Main, id::kDownload);
  ASSERT_TRUE(shows("A", download, c::surface, "update")) << "no release offered";
  click("A", middle(Page::Main, id::kDownload));
  std::string address;
  for (int i = 0; i < 50 && address.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    address = two_seats::read_file(opened);
  }
  EXPECT_EQ(address, settings_.at("HEARTHLINE_DOWNLOADS_URL") + "/hearthline-0.6.10-linux-x86_64.tar.gz");
  EXPECT_TRUE(shows("A", download, c::background, "downloaded")) << "the offer is withdrawn once opened";
}

TEST_F(TwoWindows, CallAnswerMuteEndDeclineRenameContactsAndClose) {
  namespace id = voice_desktop::id;
  namespace c = brand::colour;
  open("A", 0);
  open("B", 1140);
  // Ready, online, a contact selected and devices chosen: Call is enabled.
  ASSERT_TRUE(shows("A", body(Page::Main, id::kCall), c::accent, "main")) << "A never became ready";
  ASSERT_TRUE(shows("B", body(Page::Main, id::kCall), c::accent, "main")) << "B never became ready";

  click("A", middle(Page::Main, id::kCall));
  ASSERT_TRUE(shows("B", body(Page::Incoming, id::kAnswer), c::accent, "incoming")) << "B never rang";
  click("B", middle(Page::Incoming, id::kAnswer));
  EXPECT_TRUE(hears("A", kToneB)) << "A does not hear B";
  EXPECT_TRUE(hears("B", kToneA)) << "B does not hear A";
  // During the call Mute and End call stand where Call was.
  EXPECT_TRUE(shows("A", body(Page::Main, id::kMute), c::surface, "connected", 5s));

  const auto muted = std::chrono::steady_clock::now();
  click("A", middle(Page::Main, id::kMute));
  EXPECT_TRUE(silent("B", muted)) << "A's microphone still reaches B while muted";
  click("A", middle(Page::Main, id::kMute));
  EXPECT_TRUE(hears("B", kToneA)) << "unmuting did not bring A back";

  click("A", middle(Page::Main, id::kEndCall));
  EXPECT_TRUE(shows("A", body(Page::Main, id::kCall), c::accent, "ended"));
  EXPECT_TRUE(shows("B", body(Page::Main, id::kCall), c::accent, "ended"));

  click("A", middle(Page::Main, id::kCall));
  ASSERT_TRUE(shows("B", body(Page::Incoming, id::kAnswer), c::accent, "ringing-again"));
  click("B", middle(Page::Incoming, id::kDecline));
  EXPECT_TRUE(shows("B", body(Page::Main, id::kCall), c::accent, "declined"));
  EXPECT_TRUE(shows("A", body(Page::Main, id::kCall), c::accent, "declined"));

  // Rename B on A's side: the field, then two presses.
  click("A", middle(Page::Main, id::kNameField));
  driver_->keys("ctrl+a");
  driver_->type("Bee from next door");
  click("A", middle(Page::Main, id::kRename));
  click("A", middle(Page::Main, id::kRename));
  become("A");
  bool renamed = false;
  for (int i = 0; i < 50 && !renamed; ++i) {
    auto names = contact_names::local_names();
    renamed = names && names->count(ids_["B"]->installation_id()) &&
              names->at(ids_["B"]->installation_id()) == "Bee from next door";
    if (!renamed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(renamed);
  shot("A", "renamed");

  // "Contacts / invitations" starts the contacts window; once it is closed, no zombie stays.
  click("A", middle(Page::Main, id::kContactsWindow));
  const auto contacts = display_->window(std::string(pairing_desktop::TITLE), 20s);
  ASSERT_TRUE(contacts.has_value()) << "no contacts window";
  driver_->close(*contacts);
  const std::string a_pid = std::to_string(seats_["A"]->process->pid());
  std::string children = "?";
  for (int i = 0; i < 50 && !children.empty(); ++i) {
    std::this_thread::sleep_for(200ms);
    children = x_display::run({"ps", "--no-headers", "--ppid", a_pid, "-o", "stat="}, {}).output;
  }
  EXPECT_EQ(children, "") << "the contacts window's process was not reaped";

  for (const char* name : {"A", "B"}) {
    Seat& s = *seats_[name];
    driver_->close(s.window);
    EXPECT_EQ(s.process->wait_exit(15s), std::optional<int>(0)) << name << " did not end cleanly";
    s.process.reset();
  }
}

// A new user's first call: each window opens on the Audio page, the user picks the
// seat's microphone and headphones and saves; the seats become contacts; A calls, B
// answers, each hears the other, A mutes and unmutes, ends, and both windows close.
TEST_P(FirstCall, FromEmptyFoldersSetUpAudioCallMuteEndAndClose) {
  namespace id = voice_desktop::id;
  namespace c = brand::colour;
  const std::string scale = GetParam() == 1.0 ? "1.0" : "1.5";
  open("A", 0);
  open("B", static_cast<int>(1140 * GetParam()));
  for (const char* name : {"A", "B"}) {
    Seat& s = *seats_[name];
    ASSERT_TRUE(shows(name, above_caption(Page::Audio, id::kSave), c::surface, "setup-" + scale)) << name << ": no audio setup";
    choose(name, id::kMicrophone, s.mic.source);
    choose(name, id::kHeadphones, s.headphones.name);
    shot(name, "setup-chosen-" + scale);
    click(name, middle(Page::Audio, id::kSave));
  }
  // Saved as chosen; the worker has made the seat's identity meanwhile.
  for (const char* name : {"A", "B"}) {
    become(name);
    const Seat& s = *seats_[name];
    std::optional<voice_audio::Selection> saved;
    for (int i = 0; i < 50 && !(saved = voice_audio::saved()); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(saved.has_value()) << name << ": Save & continue saved nothing";
    EXPECT_EQ(saved->input.id, s.mic.source) << name;
    EXPECT_EQ(saved->output.id, s.headphones.name) << name;
    for (int i = 0; i < 100 && seat_id(name).empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(seat_id(name).empty()) << name << ": no identity";
    auto prepared = voice_identity::Identity::prepare();
    ASSERT_TRUE(prepared.ok()) << prepared.error().display();
    ids_[name] = std::make_shared<const voice_identity::Identity>(std::move(*prepared));
  }
  two_seats::pair(*runtime_, *ids_["A"], *ids_["B"]);
  ASSERT_TRUE(shows("A", body(Page::Main, id::kCall), c::accent, "main-" + scale)) << "A's Call never enabled";
  ASSERT_TRUE(shows("B", body(Page::Main, id::kCall), c::accent, "main-" + scale)) << "B's Call never enabled";

  click("A", middle(Page::Main, id::kCall));
  EXPECT_TRUE(says("A", "Ringing"));
  ASSERT_TRUE(shows("B", body(Page::Incoming, id::kAnswer), c::accent, "incoming-" + scale)) << "B never rang";
  shot("A", "ringing-" + scale);
  click("B", middle(Page::Incoming, id::kAnswer));
  EXPECT_TRUE(says("A", "Connected"));
  EXPECT_TRUE(says("B", "Connected"));
  EXPECT_TRUE(hears("A", kToneB)) << "A does not hear B";
  EXPECT_TRUE(hears("B", kToneA)) << "B does not hear A";
  for (const char* name : {"A", "B"}) shot(name, "connected-" + scale);

  ASSERT_TRUE(shows("A", body(Page::Main, id::kMute), c::surface, "connected-" + scale, 5s));
  const auto muted = std::chrono::steady_clock::now();
  click("A", middle(Page::Main, id::kMute));
  EXPECT_TRUE(silent("B", muted)) << "A's microphone still reaches B while muted";
  shot("A", "muted-" + scale);
  click("A", middle(Page::Main, id::kMute));
  EXPECT_TRUE(hears("B", kToneA)) << "unmuting did not bring A back";

  click("A", middle(Page::Main, id::kEndCall));
  EXPECT_TRUE(says("A", "Ended"));
  EXPECT_TRUE(shows("A", body(Page::Main, id::kCall), c::accent, "ended-" + scale));
  EXPECT_TRUE(shows("B", body(Page::Main, id::kCall), c::accent, "ended-" + scale));

  for (const char* name : {"A", "B"}) {
    Seat& s = *seats_[name];
    driver_->close(s.window);
    EXPECT_EQ(s.process->wait_exit(15s), std::optional<int>(0)) << name << " did not end cleanly";
    s.process.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, FirstCall, ::testing::Values(1.0, 1.5),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return info.param == 1.0 ? std::string("At1_0") : std::string("At1_5");
                         });

}  // namespace
