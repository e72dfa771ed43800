// The window procedure on the offscreen platform: button and list commands, the timer's
// page changes, status sentences and the mended faults, driven through proc as the Qt
// adapter drives it.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <variant>

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "audio/ringtone.hpp"
#include "contacts/pending_contacts.hpp"
#include "contacts/contact_names.hpp"
#include "contacts/inbound_introduction.hpp"
#include "platform/os/files.hpp"
#include "tests/audio/pulse_fixture.hpp"
#include "tests/window/fixtures.hpp"

namespace {

using namespace voice_desktop;
using window_test::Window;
using Cmd = voice_call::Command;

std::string_view pending_contacts_lock_name() { return pending_contacts::LOCK_NAME; }

bool lock_taken(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return taken;
}

template <class T>
const T* only(const std::vector<Cmd>& sent) {
  if (sent.size() != 1) return nullptr;
  return std::get_if<T>(&sent.front().value);
}

TEST(WindowCommands, CallNeedsAContactAndDevices) {
  Window w;
  w.ready();
  window_test::Seat::pair({});
  w.tick();
  w.click(id::kCall);
  EXPECT_TRUE(w.sent().empty()) << "no contact selected";

  w.ready();
  choices(w.state.combo(id::kHeadphones), {"Out One"}, std::nullopt);
  w.click(id::kCall);
  EXPECT_TRUE(w.sent().empty()) << "no headphones chosen";

  w.ready();
  w.choose(id::kContactList, 1);
  w.click(id::kCall);
  const auto sent = w.sent();
  const auto* call = only<Cmd::Call>(sent);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->contact, "install-b");
  EXPECT_EQ(call->selection.input.id, "mic-1");
  EXPECT_EQ(call->selection.output.id, "out-1");
  EXPECT_EQ(w.copy().status, text::kPreparingCall);
  EXPECT_TRUE(w.copy().busy);
}

TEST(WindowCommands, AnswerDeclineHangupMute) {
  Window w;
  w.ready();
  auto ring = [&w](const char* call_id) {
    w.view([call_id](voice_call::View& v) {
      v.incoming = true;
      v.busy = false;
      v.peer = "install-a";
      v.call_id = call_id;
      v.status = std::string(voice_call::status::kIncoming);
    });
    w.tick();
  };
  ring("call-1");
  EXPECT_EQ(w.state.page(), Page::Incoming);
  EXPECT_TRUE(w.shown(id::kAnswer));
  EXPECT_FALSE(w.shown(id::kCall));
  w.click(id::kAnswer);
  EXPECT_NE(only<Cmd::Answer>(w.sent()), nullptr);
  EXPECT_EQ(w.copy().status, text::kAnswering);
  EXPECT_FALSE(w.copy().incoming);

  // The call stopped ringing before the press reached the window: nothing is answered and
  // the status the worker wrote stays.
  ring("call-2");
  w.view([](voice_call::View& v) {
    v.incoming = false;
    v.call_id.clear();
    v.status = "Call ended or unanswered";
  });
  w.click(id::kAnswer);
  EXPECT_TRUE(w.sent().empty()) << "no Answer for a call that stopped ringing";
  EXPECT_EQ(w.copy().status, "Call ended or unanswered");
  EXPECT_FALSE(w.copy().busy);
  w.click(id::kDecline);
  EXPECT_TRUE(w.sent().empty()) << "no Decline either";

  ring("call-3");
  w.click(id::kDecline);
  EXPECT_NE(only<Cmd::Decline>(w.sent()), nullptr);
  w.click(id::kEndCall);
  EXPECT_NE(only<Cmd::Hangup>(w.sent()), nullptr);

  w.view([](voice_call::View& v) {
    v.incoming = false;
    v.busy = true;
  });
  w.click(id::kMute);
  const auto sent = w.sent();
  const auto* mute = only<Cmd::SetMute>(sent);
  ASSERT_NE(mute, nullptr);
  EXPECT_TRUE(mute->muted);
  EXPECT_TRUE(w.copy().muted);
  EXPECT_EQ(w.text_of(id::kMute), "Unmute");
  w.click(id::kMute);
  EXPECT_FALSE(w.copy().muted);
  EXPECT_EQ(w.text_of(id::kMute), "Mute");
}

// A quick redial rings in place of the call the user saw before the press arrives.
TEST(WindowCommands, APressAnswersOrDeclinesOnlyTheCallTheUserSaw) {
  for (std::uint64_t press : {id::kAnswer, id::kDecline}) {
    SCOPED_TRACE(press);
    Window w;
    w.ready();
    w.view([](voice_call::View& v) {
      v.incoming = true;
      v.peer = "install-a";
      v.call_id = "call-1";
      v.status = std::string(voice_call::status::kIncoming);
    });
    w.tick();
    w.view([](voice_call::View& v) {
      v.peer = "install-b";
      v.call_id = "call-2";
    });
    w.click(press);
    EXPECT_TRUE(w.sent().empty());
    EXPECT_TRUE(w.copy().incoming) << "the new call still rings";
    EXPECT_EQ(w.copy().status, voice_call::status::kIncoming);
    EXPECT_EQ(w.copy().call_id, "call-2");
    // Once the window has shown the new call, the press acts on it.
    w.tick();
    w.click(press);
    const auto sent = w.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(press == id::kAnswer ? std::holds_alternative<Cmd::Answer>(sent[0].value)
                                     : std::holds_alternative<Cmd::Decline>(sent[0].value));
  }
}

// The idle worker ignores SetMute and a test has no call: a press there must not leave the
// view muted for the next call.
TEST(WindowCommands, OnlyACallCanBeMuted) {
  Window w;
  w.ready();
  w.click(id::kTestMicrophone);
  EXPECT_NE(only<Cmd::TestMicrophone>(w.sent()), nullptr);
  EXPECT_TRUE(w.shown(id::kMute));
  EXPECT_FALSE(w.enabled(id::kMute)) << "no Mute during a device test";
  EXPECT_TRUE(w.enabled(id::kEndCall));
  w.click(id::kMute);  // a press that was on its way
  EXPECT_TRUE(w.sent().empty());
  EXPECT_FALSE(w.copy().muted);

  // The test ended; a press that arrives while idle does nothing either.
  w.view([](voice_call::View& v) {
    v.busy = false;
    v.status = std::string(voice_call::status::kPlaybackEnded);
  });
  w.click(id::kMute);
  EXPECT_TRUE(w.sent().empty());
  EXPECT_FALSE(w.copy().muted);

  w.click(id::kCall);
  EXPECT_NE(only<Cmd::Call>(w.sent()), nullptr);
  EXPECT_FALSE(w.copy().muted) << "the call starts unmuted";
  EXPECT_TRUE(w.enabled(id::kMute));
  w.click(id::kMute);
  const auto sent = w.sent();
  const auto* mute = only<Cmd::SetMute>(sent);
  ASSERT_NE(mute, nullptr);
  EXPECT_TRUE(mute->muted);
  EXPECT_TRUE(w.copy().muted);
}

TEST(WindowCommands, DeviceTestsRingTestAndDetails) {
  Window w;
  w.ready();
  w.click(id::kTestMicrophone);
  EXPECT_NE(only<Cmd::TestMicrophone>(w.sent()), nullptr);
  EXPECT_EQ(w.copy().status, text::kStartingTest);
  w.view([](voice_call::View& v) { v.busy = false; });
  w.click(id::kTestHeadphones);
  EXPECT_NE(only<Cmd::TestPlayback>(w.sent()), nullptr);

  w.view([](voice_call::View& v) { v.busy = false; });
  choices(w.state.combo(id::kMicrophone), {"Mic One"}, std::nullopt);
  w.click(id::kTestMicrophone);
  EXPECT_TRUE(w.sent().empty());
  ASSERT_FALSE(w.seams->informed.empty());
  EXPECT_EQ(w.seams->informed.back(), "Choose a microphone and playback device first.");

  // Ring volume 0 % saves the choice and says so instead of ringing.
  w.choose(id::kRingVolume, 0);
  w.click(id::kTestRing);
  EXPECT_EQ(w.seams->informed.back(), "Ring volume is zero. Increase it to hear the test.");
  auto saved = ringtone::load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->volume, 0);

  w.view([](voice_call::View& v) {
    v.status = "Failed: x";
    v.detail = "Ringing output unavailable";
  });
  w.click(id::kDetails);
  EXPECT_EQ(w.seams->informed.back(),
            "Failed: x\nRinging output unavailable\n\nBuild: 0.6.9.1 beta / Missed calls candidate 1");
}

TEST(WindowCommands, AudioChoicesSaveOnlyForTheUser) {
  Window w;
  w.ready();
  // Fills from code (reload, recovery) never save.
  EXPECT_FALSE(voice_audio::saved().has_value());
  EXPECT_FALSE(ringtone::has_saved_settings());

  w.choose(id::kRingOutput, 0);
  w.choose(id::kRingVolume, 3);
  auto ring = ringtone::load();
  ASSERT_TRUE(ring);
  EXPECT_EQ(*ring, (ringtone::Settings{std::nullopt, 30}));
  EXPECT_EQ(w.state.message, "Ringer selection saved");

  w.choose(id::kHeadphones, 1);
  const auto saved = voice_audio::saved();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->output.id, "out-2");

  // While a call runs the choice is ignored.
  w.view([](voice_call::View& v) { v.busy = true; });
  w.choose(id::kHeadphones, 0);
  EXPECT_EQ(voice_audio::saved()->output.id, "out-2");

  // A ringing output that vanished leaves 214 without a selection; saving it then fails.
  w.view([](voice_call::View& v) { v.busy = false; });
  w.state.ring = ringtone::Settings{voice_audio::Endpoint{"gone", "Gone"}, 50};
  w.state.fill_devices(voice_audio::Devices{w.state.inputs, w.state.outputs}, voice_audio::saved());
  EXPECT_EQ(w.state.combo(id::kRingOutput)->currentIndex(), -1);
  w.click(id::kTestRing);
  EXPECT_EQ(w.seams->informed.back(), "The saved ringing output is unavailable. Choose a device.");
}

TEST(WindowCommands, SaveAndContinueLeavesTheAudioPage) {
  Window w;
  w.ready();
  w.state.needs_audio_setup = true;
  w.tick();
  EXPECT_EQ(w.state.page(), Page::Audio);
  EXPECT_TRUE(w.shown(id::kSave));
  w.state.combo(id::kRingOutput)->setCurrentIndex(-1);
  w.click(id::kSave);
  EXPECT_EQ(w.state.page(), Page::Audio);
  EXPECT_EQ(w.seams->informed.back(), "The saved ringing output is unavailable. Choose a device.");
  EXPECT_EQ(w.text_of(id::kStatus).rfind("Choose and save all three audio devices before continuing.", 0), 0u);

  w.state.combo(id::kRingOutput)->setCurrentIndex(1);
  w.click(id::kSave);
  EXPECT_EQ(w.state.page(), Page::Main);
  EXPECT_FALSE(w.state.needs_audio_setup);
  EXPECT_TRUE(voice_audio::saved().has_value());
  EXPECT_TRUE(ringtone::has_saved_settings());
}

TEST(WindowPages, NavigationAndTheTimerFollowTheView) {
  Window w;
  w.tick();
  EXPECT_EQ(w.state.page(), Page::Main) << "a worker that is not ready shows Main";
  EXPECT_FALSE(w.enabled(id::kCall));
  w.ready();
  w.click(id::kAudioSettings);
  EXPECT_EQ(w.state.page(), Page::Audio);
  EXPECT_TRUE(w.shown(id::kMicrophone));
  EXPECT_FALSE(w.shown(id::kContactList));
  w.click(id::kBack);
  EXPECT_EQ(w.state.page(), Page::Main);
  w.view([](voice_call::View& v) {
    v.missed = {{"m1", "install-a", 100}};
  });
  w.tick();
  EXPECT_TRUE(w.shown(id::kMissedCalls));
  w.click(id::kMissedCalls);
  EXPECT_EQ(w.state.page(), Page::History);
  EXPECT_TRUE(w.shown(id::kHistoryList));
  EXPECT_TRUE(w.shown(id::kMissedLine));
  EXPECT_FALSE(w.shown(id::kMissedCalls));
  // A ringing call takes over any page and gives it back when it stops.
  w.view([](voice_call::View& v) { v.incoming = true; });
  w.tick();
  EXPECT_TRUE(w.shown(id::kDecline));
  EXPECT_FALSE(w.shown(id::kHistoryList));
  EXPECT_FALSE(w.shown(id::kCheckUpdates)) << "no update bar while a call rings";
  w.view([](voice_call::View& v) { v.incoming = false; });
  w.tick();
  EXPECT_TRUE(w.shown(id::kHistoryList));
}

TEST(WindowPages, LayoutAloneAppliesTheMainPageOverlaps) {
  Window w;
  w.ready();
  w.tick();
  EXPECT_TRUE(w.shown(id::kCall));
  EXPECT_FALSE(w.shown(id::kEndCall));
  // A call started: before the next tick, a resize lays the page out again.
  w.view([](voice_call::View& v) { v.busy = true; });
  proc(w.state, msg::Size{});
  EXPECT_FALSE(w.shown(id::kCall));
  EXPECT_TRUE(w.shown(id::kEndCall));
  EXPECT_TRUE(w.shown(id::kMute));
  w.tick();
  EXPECT_TRUE(w.enabled(id::kEndCall)) << "a call keeps End call and Mute usable";
  EXPECT_TRUE(w.enabled(id::kMute));
  // Missed-call line: shown only while idle, also after a scroll alone.
  w.view([](voice_call::View& v) {
    v.busy = false;
    v.missed = {{"m1", "install-a", 100}};
  });
  w.tick();
  EXPECT_TRUE(w.shown(id::kMissedLine));
  w.view([](voice_call::View& v) { v.busy = true; });
  proc(w.state, msg::Wheel{-120});
  EXPECT_FALSE(w.shown(id::kMissedLine));
}

TEST(WindowPages, WheelAndScrollBar) {
  Window w;
  w.ready();
  w.state.hwnd.frame->resize(900, 500);
  proc(w.state, msg::Size{});
  const int height = w.state.client_height();
  proc(w.state, msg::Wheel{-60});
  EXPECT_EQ(w.state.scroll, 0) << "half a notch does not scroll";
  proc(w.state, msg::Wheel{-60});
  EXPECT_EQ(w.state.scroll, 48);
  proc(w.state, msg::Scroll{ScrollRequest::Thumb, 4000});
  EXPECT_EQ(w.state.scroll, kContentHeight - height);
  EXPECT_EQ(w.state.hwnd.scroll->value(), w.state.scroll);
  EXPECT_EQ(w.state.hwnd.scroll->maximum(), kContentHeight - height);
}

TEST(WindowStatus, SentencesFromTheWorkersTexts) {
  Window w;
  w.ready();
  struct Case {
    std::string status;
    bool busy;
    std::string line;
  };
  const Case cases[] = {
      {"Failed:   Peer disconnected  ", false,
       "Call failed: Peer disconnected. Details has the full message."},
      {"Connecting \u2014 preparing secure call", true, "Preparing your call\u2026"},
      {"Connected", true, "Connected"},
  };
  for (const Case& k : cases) {
    w.view([&](voice_call::View& v) {
      v.status = k.status;
      v.busy = k.busy;
    });
    w.tick();
    EXPECT_EQ(w.text_of(id::kStatus), k.line) << k.status;
  }
  // On the Audio page a running call's tail replaces the sentence.
  w.click(id::kAudioSettings);
  EXPECT_EQ(w.text_of(id::kStatus), text::kAudioBusyTail);
  // A ring failure takes the line until the worker reports something else: a later call
  // and its outcome both show.
  w.click(id::kBack);
  w.view([](voice_call::View& v) {
    v.busy = false;
    v.status = "Ready";
    v.detail = "Ringing output unavailable: X. Choose another ringing output.";
  });
  w.tick();
  EXPECT_EQ(w.text_of(id::kStatus), text::kRingingAttention);
  w.tick();
  EXPECT_EQ(w.text_of(id::kStatus), text::kRingingAttention);
  w.view([](voice_call::View& v) {
    v.busy = true;
    v.status = "Ringing";
  });
  w.tick();
  EXPECT_EQ(w.text_of(id::kStatus), "Ringing");
  w.view([](voice_call::View& v) {
    v.busy = false;
    v.status = "expired: no answer";
  });
  w.tick();
  EXPECT_EQ(w.text_of(id::kStatus), "The call was not answered.");
}

// A window message gives way once a call or test command is sent, so the call's own
// progress is on the line from its first status to its end.
TEST(WindowStatus, TheFirstCallAfterSetupShowsOnTheStatusLine) {
  Window w;
  w.ready();
  w.state.needs_audio_setup = true;
  w.tick();
  ASSERT_EQ(w.state.page(), Page::Audio);
  w.click(id::kSave);
  ASSERT_EQ(w.state.page(), Page::Main);
  EXPECT_EQ(w.text_of(id::kStatus), "Audio choices saved. Choose a contact to start a call.");

  w.click(id::kCall);
  ASSERT_NE(only<Cmd::Call>(w.sent()), nullptr);
  EXPECT_EQ(w.text_of(id::kStatus), text::kPreparingCall);
  for (const char* status : {"Connecting \u2014 preparing secure call", "Ringing", "Connecting", "Connected"}) {
    w.view([status](voice_call::View& v) { v.status = status; });
    w.tick();
    EXPECT_EQ(w.text_of(id::kStatus),
              std::string_view(status).starts_with("Connecting \u2014") ? "Preparing your call\u2026" : status);
  }
  // A message set during the call (the sidetone on the Audio page) joins the busy tail there.
  w.click(id::kAudioSettings);
  w.choose(id::kSidetone, 1);
  EXPECT_EQ(w.text_of(id::kStatus),
            "Sidetone saved. Use a headset to avoid feedback. " + std::string(text::kAudioBusyTail));
  w.view([](voice_call::View& v) {
    v.busy = false;
    v.status = std::string(voice_call::status::kEnded);
  });
  w.tick();
  EXPECT_EQ(w.text_of(id::kStatus), "Sidetone saved. Use a headset to avoid feedback. Ended");

  // A rename's question stays until the user starts a test; then the test shows.
  w.click(id::kBack);
  w.type("Ada Lovelace");
  w.click(id::kRename);
  const std::string asking =
      "Rename Ada to Ada Lovelace? This edits the existing contact. To add someone new, use Add "
      "contact / invite.";
  EXPECT_EQ(w.text_of(id::kStatus), asking + " Ended") << "no second full stop";
  w.view([](voice_call::View& v) { v.status = "Ready"; });
  w.tick();
  EXPECT_EQ(w.text_of(id::kStatus), asking + " Ready");
  w.click(id::kTestHeadphones);
  EXPECT_TRUE(w.state.message.empty());
  EXPECT_EQ(w.text_of(id::kStatus), text::kStartingTest);
}

TEST(WindowLists, RenameTwoPressesAndPlainNames) {
  Window w;
  w.ready();
  window_test::Seat::pair({{"install-a", "<b>x</b>"}, {"install-b", "Bo"}});
  w.tick();
  EXPECT_EQ(w.text_of(id::kNameField), "<b>x</b>");
  EXPECT_EQ(w.state.list(id::kContactList)->item(0)->text(), QStringLiteral("<b>x</b>"));

  w.type("  Ada & Co  ");
  w.click(id::kRename);
  EXPECT_EQ(w.text_of(id::kRename), "Confirm rename");
  const std::string asking =
      "Rename <b>x</b> to Ada & Co? This edits the existing contact. To add someone new, use Add "
      "contact / invite.";
  EXPECT_EQ(w.state.message, asking);
  auto* status = qobject_cast<QLabel*>(w.state.h(id::kStatus));
  EXPECT_EQ(status->textFormat(), Qt::PlainText);
  EXPECT_EQ(w.text_of(id::kStatus).rfind(asking, 0), 0u) << "shown as written";

  w.type("Ada & Cie");
  w.click(id::kRename);
  EXPECT_EQ(w.text_of(id::kRename), "Confirm rename") << "another name asks again";
  w.click(id::kRename);
  EXPECT_EQ(w.text_of(id::kRename), "Rename contact");
  EXPECT_EQ(w.state.message, "Contact name saved");
  auto local = contact_names::local_names();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->at("install-a"), "Ada & Cie");

  w.type("\t");
  w.click(id::kRename);
  EXPECT_EQ(w.seams->informed.back(), contact_names::ENTER_CONTACT_NAME);
}

TEST(WindowLists, RenameWaitsOnlyTheStoreLocksLimit) {
  Window w;
  w.ready();
  // Another process holds the store lock for longer than the rename may wait.
  const std::string lock_file = (w.data.run() / "Hearthline" /
                                 (std::string(pending_contacts_lock_name()) + ".lock")).string();
  std::filesystem::create_directories(std::filesystem::path(lock_file).parent_path());
  auto holder = hl::os::Child::spawn("/usr/bin/flock", {lock_file, "sleep", "8"});
  ASSERT_TRUE(holder);
  for (int i = 0; i < 200 && !lock_taken(lock_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(lock_taken(lock_file));
  w.type("Someone");
  w.click(id::kRename);
  const auto start = std::chrono::steady_clock::now();
  w.click(id::kRename);
  const auto waited = std::chrono::steady_clock::now() - start;
  holder->kill();
  (void)holder->wait_for(std::chrono::seconds(5));
  EXPECT_LT(waited, std::chrono::milliseconds(4500));
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  ASSERT_FALSE(w.seams->informed.empty());
  EXPECT_EQ(w.text_of(id::kRename), "Rename contact");
  EXPECT_NE(w.state.message, "Contact name saved");
}

}  // namespace

namespace {

std::vector<missed_calls::Entry> entries(std::initializer_list<missed_calls::Entry> list) { return list; }

TEST(WindowMissed, RowsFollowTheViewKeepTheSelectionAndCallBack) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Window w;
  w.ready();
  w.view([](voice_call::View& v) {
    v.missed = entries({{"m3", "install-a", 300}, {"m2", "install-gone", 200}, {"m1", "install-b", 100}});
  });
  w.tick();
  EXPECT_EQ(w.text_of(id::kMissedCalls), "Missed calls (2)");
  EXPECT_EQ(w.text_of(id::kMissedLine), "Missed call: Ada \u2014 1970-01-01 00:05");
  w.click(id::kMissedCalls);
  QListWidget* rows = w.state.list(id::kHistoryList);
  ASSERT_EQ(rows->count(), 2);
  w.choose(id::kHistoryList, 1);

  // A rename changes the row texts; the selected entry stays selected.
  window_test::Seat::pair({{"install-a", "Ada"}, {"install-b", "Bobby"}});
  w.tick();
  ASSERT_EQ(rows->count(), 2);
  EXPECT_EQ(rows->item(1)->text().toStdString(), "Bobby \u2014 1970-01-01 00:01");
  EXPECT_EQ(rows->currentRow(), 1);

  w.click(id::kCallBack);
  const auto sent = w.sent();
  const auto* call = only<Cmd::Call>(sent);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->contact, "install-b");
  EXPECT_EQ(w.state.page(), Page::Main);

  // The selected entry vanished: the first row is selected.
  w.view([](voice_call::View& v) {
    v.busy = false;
    v.missed = entries({{"m3", "install-a", 300}, {"m4", "install-b", 50}});
  });
  w.tick();
  EXPECT_EQ(rows->currentRow(), 0);

  // Offline, busy or ringing: call back does nothing.
  w.view([](voice_call::View& v) { v.online = false; });
  w.click(id::kCallBackLatest);
  EXPECT_TRUE(w.sent().empty());
  w.view([](voice_call::View& v) {
    v.online = true;
    v.incoming = true;
  });
  w.click(id::kCallBackLatest);
  EXPECT_TRUE(w.sent().empty());

  std::vector<missed_calls::Entry> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back({"x" + std::to_string(i), "install-a", 10});
  w.view([&](voice_call::View& v) {
    v.incoming = false;
    v.missed = hundred;
    v.truncated = true;
  });
  w.tick();
  EXPECT_EQ(w.text_of(id::kMissedCalls), "Missed calls (100+)");
}

TEST(WindowMissed, ClearAsksAndChangesNothingWhileBusy) {
  Window w;
  w.ready();
  w.view([](voice_call::View& v) { v.missed = entries({{"m1", "install-a", 100}}); });
  w.tick();
  struct Case {
    const char* name;
    bool busy, incoming, refreshing;
    bool cleared;
  };
  const Case cases[] = {{"busy", true, false, false, false},
                        {"ringing", false, true, false, false},
                        {"refreshing", false, false, true, false},
                        {"idle", false, false, false, true}};
  for (const Case& k : cases) {
    w.view([&](voice_call::View& v) {
      v.busy = k.busy;
      v.incoming = k.incoming;
      v.refreshing = k.refreshing;
      v.clear_requested = false;
    });
    w.seams->answers = {true};
    const auto asked = w.seams->asked.size();
    w.click(id::kClearHistory);
    EXPECT_EQ(w.seams->asked.size(), asked + 1) << k.name;
    EXPECT_EQ(w.seams->asked.back(), "Clear your missed-call history? Contacts are kept.");
    EXPECT_EQ(w.copy().clear_requested, k.cleared) << k.name;
  }
  w.view([](voice_call::View& v) { v.clear_requested = false; });
  w.seams->answers = {false};
  w.click(id::kClearHistory);
  EXPECT_FALSE(w.copy().clear_requested);
}

TEST(WindowUpdates, CheckDownloadAndLater) {
  Window w;
  w.ready();
  w.tick();
  EXPECT_TRUE(w.shown(id::kCheckUpdates));
  EXPECT_FALSE(w.shown(id::kDownload));
  // A check whose thread ended without a result.
  w.click(id::kCheckUpdates);
  EXPECT_EQ(w.seams->release_checks, 1);
  w.tick();
  EXPECT_EQ(w.text_of(id::kNotice), "Could not check for updates. Try again later.");
  EXPECT_TRUE(w.shown(id::kNotice));

  auto [sender, receiver] = hl::rt::channel<update_release::Checked>(1);
  const update_release::Release release{"0.6.10", "https://127.0.0.1/downloads/HearthlineSetup-0.6.10.exe"};
  ASSERT_TRUE(w.state.notice.start(true));
  w.state.update_results.emplace(std::move(receiver));
  w.click(id::kCheckUpdates);
  EXPECT_EQ(w.seams->release_checks, 1) << "no second check while one runs";
  (void)sender.try_send(update_release::Checked(std::optional<update_release::Release>(release)));
  w.tick();
  EXPECT_EQ(w.text_of(id::kNotice), "Hearthline 0.6.10 is available.");
  EXPECT_TRUE(w.shown(id::kDownload));
  EXPECT_TRUE(w.shown(id::kLater));

  // While a call runs the download does nothing.
  w.view([](voice_call::View& v) { v.busy = true; });
  w.click(id::kDownload);
  EXPECT_TRUE(w.seams->opened.empty());
  w.view([](voice_call::View& v) { v.busy = false; });

  w.seams->browser_opens = false;
  w.click(id::kDownload);
  EXPECT_EQ(w.text_of(id::kNotice), "Could not open the browser. Try Download update again.");
  EXPECT_TRUE(w.shown(id::kDownload)) << "the release stays on offer";
  w.seams->browser_opens = true;
  w.click(id::kDownload);
  ASSERT_EQ(w.seams->opened.size(), 2u);
  EXPECT_EQ(w.seams->opened.back(), release);
  EXPECT_EQ(w.text_of(id::kNotice), "Download opened in your browser. Install when you are ready.");
  EXPECT_FALSE(w.shown(id::kDownload));
  w.click(id::kLater);
  EXPECT_FALSE(w.shown(id::kNotice));
}

// A playback device of the test's own on the session's sound server.
class OwnSink {
 public:
  OwnSink() : name_(audio_test::unique("hl_window")) { load(); }
  const std::string& name() const { return name_; }
  void load() {
    module_ = std::make_unique<audio_test::Module>("module-null-sink sink_name=" + name_ +
                                                    " sink_properties=device.description=" + name_);
  }
  void unload() { module_.reset(); }
  bool loaded() const { return module_ && module_->loaded(); }

 private:
  std::string name_;
  std::unique_ptr<audio_test::Module> module_;
};

bool wait_for(Window& w, const std::function<bool()>& done) {
  for (int i = 0; i < 150; ++i) {
    w.seams->now += std::chrono::milliseconds(200);
    w.tick();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(WindowDevices, SavedHeadphonesAreFoundAgainWhenTheyReturn) {
  OwnSink sink;
  ASSERT_TRUE(sink.loaded()) << "no sound server in this session";
  Window w;
  w.state.services.devices = [seams = w.seams] {
    ++seams->device_listings;
    return voice_audio::devices();
  };
  w.ready();
  w.click(id::kRefresh);
  const auto phones = endpoint_position(w.state.outputs, sink.name());
  ASSERT_TRUE(phones.has_value());
  ASSERT_FALSE(w.state.inputs.empty());
  w.choose(id::kMicrophone, 0);
  w.choose(id::kHeadphones, static_cast<int>(*phones));
  w.choose(id::kRingOutput, 0);
  ASSERT_TRUE(voice_audio::saved().has_value());
  ASSERT_EQ(voice_audio::saved()->output.id, sink.name());

  sink.unload();
  w.click(id::kRefresh);
  EXPECT_EQ(w.state.combo(id::kHeadphones)->currentIndex(), -1);
  EXPECT_TRUE(w.text_of(id::kStatus).ends_with(text::kConnectHeadset));
  // Probes run every 2 s while the device is missing, and find nothing yet.
  const int before = w.seams->device_listings;
  EXPECT_FALSE(wait_for(w, [&] { return w.seams->device_listings >= before + 2; }) &&
               w.state.selection().has_value());

  sink.load();
  ASSERT_TRUE(wait_for(w, [&] { return w.state.selection().has_value(); }));
  EXPECT_EQ(w.state.selection()->output.id, sink.name());
  EXPECT_EQ(w.state.combo(id::kRingOutput)->currentIndex(), 0);
  // Once complete, no probe runs.
  const int after = w.seams->device_listings;
  w.seams->now += std::chrono::seconds(5);
  w.tick();
  EXPECT_EQ(w.seams->device_listings, after);
}

}  // namespace

namespace {

TEST(WindowLists, StoreChangesReachTheListAtTheNextTick) {
  Window w;
  w.ready();
  // Settled files are not read again while unchanged; a change is read at the next tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  w.tick();
  w.tick();
  ASSERT_EQ(w.state.contacts, (std::vector<std::string>{"install-a", "install-b"}));
  window_test::Seat::pair({{"install-a", "Ada"}, {"install-c", "Bo"}});
  w.tick();
  EXPECT_EQ(w.state.contacts, (std::vector<std::string>{"install-a", "install-c"}));
  EXPECT_EQ(w.state.list(id::kContactList)->count(), 2);
  EXPECT_EQ(w.state.list(id::kContactList)->item(1)->text(), QStringLiteral("Bo"));
}

}  // namespace

namespace {

TEST(WindowLists, AStoredNameOfEightyCharactersOutsideTheBasicPlaneIsShownWhole) {
  Window w;
  std::string name;
  for (int i = 0; i < 80; ++i) name += "\xF0\x9F\x99\x82";  // U+1F642, two UTF-16 units each
  w.ready();
  window_test::Seat::pair({{"install-a", name}, {"install-b", "Bo"}});
  w.tick();
  EXPECT_EQ(w.text_of(id::kNameField), name);
  // Pressing Rename with it unchanged says so instead of renaming to a cut name.
  w.click(id::kRename);
  EXPECT_EQ(w.state.message, "Name unchanged. Use Add contact / invite to add someone new.");
}

}  // namespace

namespace {

TEST(WindowLists, TheTimerReadsEachStoreFileOnlyWhenItChanged) {
  Window w;
  w.ready();
  ASSERT_TRUE(contact_names::set("install-a", "Zed"));
  const auto names_file = *contact_names::path();
  // A relationship record: its seat is a contact as well.
  const auto folder = *inbound_introduction::contacts_directory();
  std::filesystem::create_directories(folder);
  auto record = [](const std::string& other) {
    inbound_introduction::ContactRelationship r;
    r.schema = std::string(inbound_introduction::RELATIONSHIP_SCHEMA);
    r.contact_id = "contact-1";
    r.seat_a_id = window_test::kOwnSeat;
    r.seat_b_id = other;
    r.introducing_seat_id = other;
    r.accepted_by_seat_id = window_test::kOwnSeat;
    r.introducing_seat_entitlement_id = "entitlement";
    r.source_introduction_id = "intro-1";
    r.source_introduction_sha256 = std::string(64, 'a');
    r.accepted_at_unix = 1700000000;
    return inbound_introduction::write_relationship(r);
  };
  std::ofstream(folder / "contact-1.json") << record("install-c");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  w.tick();
  w.tick();
  ASSERT_EQ(w.state.contacts, (std::vector<std::string>{"install-a", "install-b", "install-c"}));
  ASSERT_EQ(w.state.list(id::kContactList)->item(0)->text(), QStringLiteral("Zed"));

  // The record rewritten in place names another seat: the folder's times do not move,
  // the record's do.
  const auto folder_time = std::filesystem::last_write_time(folder);
  { std::ofstream(folder / "contact-1.json", std::ios::trunc) << record("install-dd"); }
  ASSERT_EQ(std::filesystem::last_write_time(folder), folder_time);
  w.tick();
  EXPECT_EQ(w.state.contacts, (std::vector<std::string>{"install-a", "install-b", "install-dd"}));

  // The name store changed behind the timer's back with its size and time kept: the timer
  // does not read it again, while bringing the window to the front does.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  w.tick();
  const auto names_time = std::filesystem::last_write_time(names_file);
  std::string bytes = *hl::os::read_file(names_file);
  const auto at = bytes.find("Zed");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 3, "Yan");
  { std::ofstream(names_file, std::ios::trunc | std::ios::binary) << bytes; }
  std::filesystem::last_write_time(names_file, names_time);
  w.tick();
  EXPECT_EQ(w.state.list(id::kContactList)->item(0)->text(), QStringLiteral("Zed")) << "not read again";
  proc(w.state, msg::Activate{true});
  EXPECT_EQ(w.state.list(id::kContactList)->item(0)->text(), QStringLiteral("Yan"));
}

}  // namespace

namespace {

// Saved headphones that are missing: a probe every 2 s of the window's clock, none before,
// and none once both devices are back.
TEST(WindowDevices, TheProbeRunsEveryTwoSecondsWhileSavedDevicesAreMissing) {
  Window w;
  auto listings = std::make_shared<std::atomic<int>>(0);
  auto back = std::make_shared<std::atomic<bool>>(false);
  w.state.services.devices = [listings, back]() -> ProbeResult {
    ++*listings;
    voice_audio::Devices d{{{"mic-1", "Mic One"}}, {{"out-2", "Out Two"}}};
    if (*back) d.outputs.push_back({"out-1", "Out One"});
    return d;
  };
  w.ready();
  ASSERT_TRUE(voice_audio::save(voice_audio::Selection{{"mic-1", "Mic One"}, {"out-1", "Out One"}}));
  w.state.fill_devices(voice_audio::Devices{{{"mic-1", "Mic One"}}, {{"out-2", "Out Two"}}}, voice_audio::saved());
  ASSERT_FALSE(w.state.selection().has_value());
  const auto start = w.state.probe_started;
  // Ticks until the running probe's result has been taken, on a clock that stands still.
  auto settle = [&w] {
    for (int i = 0; i < 200 && w.state.device_probe; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      w.tick();
    }
    return !w.state.device_probe;
  };
  struct Step {
    int at_ms;     // the window's clock since the last probe's start
    int listings;  // probes started so far
  };
  const Step steps[] = {{0, 0}, {1999, 0}, {2000, 1}, {3000, 1}, {3999, 1}, {4000, 2}, {5999, 2}, {6000, 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    w.seams->now = start + std::chrono::milliseconds(step.at_ms);
    w.tick();
    ASSERT_TRUE(settle());
    EXPECT_EQ(listings->load(), step.listings);
    EXPECT_FALSE(w.state.selection().has_value());
  }
  // The headphones are back: the next probe selects them, and no probe runs after that.
  *back = true;
  w.seams->now = start + std::chrono::milliseconds(8000);
  w.tick();
  ASSERT_TRUE(settle());
  EXPECT_EQ(listings->load(), 4);
  ASSERT_TRUE(w.state.selection().has_value());
  EXPECT_EQ(w.state.selection()->output.id, "out-1");
  w.seams->now += std::chrono::seconds(10);
  w.tick();
  EXPECT_EQ(listings->load(), 4);
  EXPECT_FALSE(w.state.device_probe.has_value());
}

}  // namespace
