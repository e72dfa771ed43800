// The window procedure: messages, button and list commands, and the 200 ms timer.
#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>

#include "window/desktop_state.hpp"

namespace voice_desktop {

namespace {

constexpr std::uint64_t kReviewBlocked[] = {201, 202, 203, 204, 205, 206, 208, 211,
                                            212, 214, 215, 216, 217, 218, 221};

bool review_blocked(std::uint64_t control) {
  return std::find(std::begin(kReviewBlocked), std::end(kReviewBlocked), control) !=
         std::end(kReviewBlocked);
}

void audio_choice(State& s, std::uint64_t control) {
  const voice_call::View copy = voice_call::copy(*s.view);
  if (copy.busy || copy.incoming) return;
  hl::Status saved;
  if (control == id::kMicrophone || control == id::kHeadphones) {
    if (!s.selection()) {
      s.message = "Choose both Microphone and Headphones to save your audio choices.";
      s.update();
      return;
    }
    saved = s.save_speech();
  } else {
    saved = s.save_ring();
  }
  if (!saved) {
    s.message = "Could not save this selection. Select it again to retry.";
    s.inform(saved.error().display());
  }
  s.update();
}

void sidetone_choice(State& s) {
  if (s.review) {
    s.update();
    return;
  }
  const int index = s.combo(id::kSidetone)->currentIndex();
  if (index < 0) {
    s.update();
    return;
  }
  const std::uint8_t level = static_cast<std::uint8_t>(std::min(index, 3) * 10);
  if (hl::Status saved = voice_audio::save_sidetone(level); !saved) {
    s.inform(saved.error().display());
  } else {
    s.message = "Sidetone saved. Use a headset to avoid feedback.";
  }
  s.update();
}

void selection_changed(State& s, std::uint64_t control) {
  if (control == id::kContactList) {
    s.name_field();
    s.layout_key.clear();
    s.update();
    return;
  }
  if (s.review && review_blocked(control)) return;
  switch (control) {
    case id::kMicrophone:
    case id::kHeadphones:
    case id::kRingOutput:
    case id::kRingVolume: audio_choice(s, control); return;
    case id::kSidetone: sidetone_choice(s); return;
    default: return;
  }
}

void rename(State& s) {
  const std::optional<std::string> contact = s.current();
  if (!contact) {
    s.update();
    return;
  }
  const std::string typed = brand::value(s.h(id::kNameField));
  const std::string current = contact_names::display(s.names, *contact);
  std::string name;
  switch (check_rename(typed, current, name)) {
    case RenameCheck::Invalid: s.inform(contact_names::ENTER_CONTACT_NAME); return;
    case RenameCheck::Unchanged:
      s.rename.clear();
      brand::text(s.h(id::kRename), text::kRenameContact);
      s.message = "Name unchanged. Use Add contact / invite to add someone new.";
      break;
    case RenameCheck::Changed:
      if (!s.rename.confirm(*contact, name)) {
        brand::text(s.h(id::kRename), text::kConfirmRename);
        s.message = "Rename " + current + " to " + name +
                    "? This edits the existing contact. To add someone new, use Add contact / "
                    "invite.";
      } else {
        brand::text(s.h(id::kRename), text::kRenameContact);
        // Waits at most the store lock's own limit.
        if (hl::Status saved = contact_names::set(*contact, name); !saved) {
          s.inform(saved.error().display());
        } else {
          s.message = "Contact name saved";
          s.reload();
        }
      }
      break;
  }
  s.update();
}

void save_and_continue(State& s) {
  if (!s.review) {
    hl::Status saved = s.save_speech();
    if (saved) saved = s.save_ring();
    if (!saved) {
      s.message = "Choose and save all three audio devices before continuing.";
      s.inform(saved.error().display());
      s.update();
      return;
    }
  }
  s.needs_audio_setup = false;
  s.message = "Audio choices saved";
  s.base_page = Page::Main;
  s.scroll = 0;
  s.layout_key.clear();
  s.update();
}

void clear_history(State& s) {
  if (s.services.ask(s.hwnd.frame, "Clear missed calls",
                     "Clear your missed-call history? Contacts are kept.")) {
    std::lock_guard lock(s.view->mutex);
    voice_call::View& v = s.view->view;
    if (!s.review && !v.busy && !v.incoming && !v.refreshing) v.clear_requested = true;
  }
  s.update();
}

void download_update(State& s) {
  const voice_call::View copy = voice_call::copy(*s.view);
  if (copy.busy || copy.incoming || !s.notice.release) return;
  if (s.services.open_release(*s.notice.release)) {
    s.notice.later();
    s.notice.text = "Download opened in your browser. Install when you are ready.";
  } else {
    s.notice.text = "Could not open the browser. Try Download update again.";
  }
}

void open_contacts(State& s) {
  auto started = s.services.start_self({"contacts-ui"});
  if (!started) {
    s.inform("Could not open Contacts.\n\n" + started.error().display());
    return;
  }
  s.children.push_back(std::move(*started));
}

void device_test(State& s, std::uint64_t control) {
  const auto devices = s.selection();
  if (!devices) {
    s.inform("Choose a microphone and playback device first.");
    return;
  }
  pending(*s.view, text::kStartingTest);
  if (control == id::kTestMicrophone) {
    s.send(voice_call::Command::TestMicrophone{*devices});
  } else {
    s.send(voice_call::Command::TestPlayback{*devices});
  }
}

void clicked(State& s, std::uint64_t control) {
  if (s.review && review_blocked(control)) {
    s.inform(text::kReviewOnly);
    return;
  }
  switch (control) {
    case id::kCall: {
      const auto contact = s.current();
      const auto devices = s.selection();
      if (contact && devices) {
        pending(*s.view, text::kPreparingCall);
        s.send(voice_call::Command::Call{*contact, *devices});
      }
      break;
    }
    case id::kAnswer:
      if (const auto devices = s.selection()) {
        // A quick redial may ring in place of the call the user saw: that one is not answered.
        if (pending_answer(*s.view, s.shown_ring)) {
          s.stop_ring();
          s.send(voice_call::Command::Answer{*devices});
        }
      }
      break;
    case id::kDecline:
      if (still_ringing(*s.view, s.shown_ring)) {
        s.stop_ring();
        s.send(voice_call::Command::Decline{});
      }
      break;
    case id::kEndCall: s.send(voice_call::Command::Hangup{}); break;
    case id::kMute: {
      // The idle worker ignores SetMute and a test has no call to mute: a press then would
      // only leave the view muted for the next call.
      std::optional<bool> muted;
      {
        std::lock_guard lock(s.view->mutex);
        voice_call::View& v = s.view->view;
        if (v.busy && !s.testing) muted = v.muted = !v.muted;
      }
      if (muted) s.send(voice_call::Command::SetMute{*muted});
      break;
    }
    case id::kRefresh: s.reload(); break;
    case id::kContactsWindow: open_contacts(s); break;
    case id::kTestRing:
      if (hl::Status saved = s.save_ring(); !saved) {
        s.inform(saved.error().display());
      } else if (s.ring.volume == 0) {
        s.inform("Ring volume is zero. Increase it to hear the test.");
      } else if (s.ringer) {
        s.ringer->test();
      }
      break;
    case id::kTestMicrophone:
    case id::kTestHeadphones: device_test(s, control); break;
    case id::kRename: rename(s); return;
    case id::kAudioSettings:
      s.base_page = Page::Audio;
      s.scroll = 0;
      s.layout_key.clear();
      break;
    case id::kSave: save_and_continue(s); return;
    case id::kDetails: {
      const voice_call::View copy = voice_call::copy(*s.view);
      s.inform(details_text(copy.status, copy.detail));
      break;
    }
    case id::kCheckUpdates: s.check_updates(); break;
    case id::kDownload: download_update(s); break;
    case id::kLater: s.notice.later(); break;
    case id::kMissedCalls:
      s.base_page = Page::History;
      s.layout_key.clear();
      break;
    case id::kCallBackLatest: s.history_callback(true); break;
    case id::kClearHistory: clear_history(s); return;
    case id::kCallBack: s.history_callback(false); break;
    case id::kBack:
      s.base_page = Page::Main;
      s.layout_key.clear();
      break;
    default: break;
  }
  s.update();
}

void reap_children(State& s) {
  std::erase_if(s.children, [](hl::os::Child& child) {
    auto code = child.wait_for(std::chrono::milliseconds(0));
    return !code || code->has_value();
  });
}

void timer(State& s) {
  const voice_call::View copy = voice_call::copy(*s.view);
  s.recover_startup_audio(copy);
  reap_children(s);
  if (!s.review) {
    if (auto summary = s.stores.summary()) brand::text(s.h(id::kSummary), *summary);
    const std::vector<std::string>& ids = s.stores.callable();
    bool read = false;
    const auto& loaded = s.stores.names(&read);
    // Names that were not read again are the ones the list already shows.
    if (ids != s.contacts || (read && loaded && *loaded != s.names)) s.reload_contacts();
  }
  s.update();
}

}  // namespace

void State::send(voice_call::Command::Variant command) {
  using C = voice_call::Command;
  if (std::holds_alternative<C::TestMicrophone>(command) ||
      std::holds_alternative<C::TestPlayback>(command)) {
    testing = true;
  } else if (std::holds_alternative<C::Call>(command) || std::holds_alternative<C::Answer>(command)) {
    testing = false;
  }
  // A window message gives way to the call or test the user starts or steers now.
  if (!std::holds_alternative<C::Quit>(command)) message.clear();
  if (commands) (void)commands->send(voice_call::Command{std::move(command)});
}

void State::inform(std::string_view text) { services.inform(hwnd.frame, text); }

int proc(State& s, const Message& message) {
  return std::visit(
      [&s](const auto& m) -> int {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::Command>) {
          if (m.code == 1) selection_changed(s, m.id);
          if (m.code == 0) clicked(s, m.id);
        } else if constexpr (std::is_same_v<M, msg::Timer>) {
          timer(s);
        } else if constexpr (std::is_same_v<M, msg::Paint>) {
          if (m.painter != nullptr) s.paint(*m.painter);
        } else if constexpr (std::is_same_v<M, msg::Size>) {
          s.layout();
        } else if constexpr (std::is_same_v<M, msg::Scroll>) {
          s.scroll = scroll_after(s.scroll, m.request, m.track);
          s.layout();
        } else if constexpr (std::is_same_v<M, msg::Wheel>) {
          const int units = s.wheel.turn(m.delta);
          if (units != 0) {
            s.scroll -= units;
            s.layout();
          }
        } else if constexpr (std::is_same_v<M, msg::Close>) {
          s.send(voice_call::Command::Quit{});
          s.closing = true;
        } else if constexpr (std::is_same_v<M, msg::Destroy>) {
          s.closing = true;
        } else if constexpr (std::is_same_v<M, msg::Activate>) {
          if (m.active && !s.review) {
            s.stores.clear();  // the user came back: read everything afresh
            s.reload_contacts();
            s.update();
          }
        } else if constexpr (std::is_same_v<M, msg::DpiChanged>) {
          // Qt scales widgets itself: the kit stays at 96 and only the layout runs again.
          s.layout();
        }
        return 0;
      },
      message);
}

}  // namespace voice_desktop
