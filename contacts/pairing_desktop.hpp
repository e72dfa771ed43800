// The contacts and invitations window ("contacts-ui" role): people become
// contacts by pairing code. One state record and one procedure `proc` that
// takes small message records from the Qt adapter (contacts/pairing_window);
// server work runs on action threads whose replies are read on the 500 ms
// timer. Everything here runs on the window's thread; run() blocks until the
// window closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/pairing_actions.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/ui/message_box.hpp"

namespace pairing_desktop {

using Reply = pairing_actions::Reply;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view TITLE = "Hearthline - Contacts & invitations - 0.6.9.1 beta / Missed calls candidate 1";
inline constexpr std::string_view MUTEX_NAME = "HearthlinePendingInvitations";
inline constexpr std::string_view ALREADY_OPEN = "The Contacts window is already open. Switch to it to add a person.";
inline constexpr std::string_view ALREADY_OPEN_CAPTION = "Contacts";
inline constexpr std::string_view FIRST_STATUS =
    "Enter the new contact's name, then Add contact. Their pending entry is saved until acceptance or expiry. "
    "Existing contacts are preserved.";
inline constexpr std::string_view MESSAGE_LOOP_FAILED = "CONTACTS_MESSAGE_LOOP_FAILED";
inline constexpr std::chrono::milliseconds TIMER_PERIOD{500};
inline constexpr std::chrono::seconds CHECK_PERIOD{10};
// How long closing waits for action threads to finish their server work and store changes.
inline constexpr std::chrono::seconds CLOSE_WAIT{15};
inline constexpr std::size_t NAME_LIMIT = 80;
inline constexpr std::size_t FIELD_UNITS = 255;

// Control ids.
enum Id : int {
  OWN_NAME = 10,
  CODE = 11,
  RECEIVED = 12,
  NEW_NAME = 13,
  LIST = 14,
  ADD = 301,
  REVIEW = 302,
  COPY = 303,
  RETURN = 304,
  DELETE = 305,
};
// The buttons in the order of the enable rules.
inline constexpr int BUTTONS[5] = {ADD, COPY, REVIEW, RETURN, DELETE};

// Box results (those of hl::ui::message_box).
inline constexpr int ANSWER_YES = 6;

// What the window reaches outside itself; tests replace each.
struct Seams {
  // A Yes/No question (question icon); `no_default` makes No the default button.
  std::function<int(std::string_view caption, std::string_view text, bool no_default)> ask;
  std::function<Clock::time_point()> now;
  // Starts one action thread whose reply goes to `replies`.
  std::function<void(pairing_actions::Action, hl::rt::UnboundedSender<Reply>)> launch;
  std::function<hl::Status(std::string_view)> copy;
};

// Counts the action threads still running, so that closing can wait for them.
class ActionThreads {
 public:
  // Runs the action on a detached thread, counted until its reply is sent.
  void launch(pairing_actions::Action action, hl::rt::UnboundedSender<Reply> replies);
  // True when none runs any more; waits at most `limit`.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_ = make_shared();
  static std::shared_ptr<Shared> make_shared();
};

// The real seams: boxes on the display, the steady clock, the clipboard, threads counted by `threads`.
Seams default_seams(ActionThreads& threads);

struct State {
  explicit State(Seams seams);
  State(Seams seams, std::pair<hl::rt::UnboundedSender<Reply>, hl::rt::Receiver<Reply>> channel);

  Seams seams;
  hl::rt::UnboundedSender<Reply> sender;
  hl::rt::Receiver<Reply> receiver;
  std::vector<hl::json::Value> rows;
  std::string current_code;
  Clock::time_point next_check;
  std::uint64_t check_counter = 0;
  int highlighted = ADD;
  bool busy = false;
  bool checking = false;
  bool success = false;
  bool closed = false;

  // What the controls show. Edit fields hold what the user typed (adapter
  // messages) or what the procedure set; the adapter copies changes to the widgets.
  std::string own_name;
  std::string new_name;
  std::string code_field;
  std::string received;
  std::string status = std::string(FIRST_STATUS);
  std::vector<std::string> lines;  // list rows
  int selection = -1;
  std::uint64_t list_version = 0;  // changes whenever `lines` or `selection` is set by the procedure
  bool enabled[5] = {true, true, true, true, true};

  bool enabled_of(int id) const;
  void enable();
  void refresh();
  void progress(int id, bool ok, std::string_view text);
  std::optional<std::string> selected_code() const;
  void start(std::string_view action, std::string_view code, std::string_view peer, std::string_view name);
};

struct Message {
  enum class Kind {
    Command,  // a button (id) or a list selection by the user (id LIST, index)
    Edit,     // the user changed an edit field (id, text)
    Timer,
    Close,
  };
  Kind kind = Kind::Command;
  int id = 0;
  std::string text;
  int index = -1;

  static Message command(int id, int index = -1) { return {Kind::Command, id, {}, index}; }
  static Message edit(int id, std::string text) { return {Kind::Edit, id, std::move(text), -1}; }
  static Message timer() { return {Kind::Timer, 0, {}, -1}; }
  static Message close() { return {Kind::Close, 0, {}, -1}; }
};

enum class Outcome { Keep, Destroy };

Outcome proc(State& state, const Message& message);

// The text of an edit field as the window reads it: at most 255 UTF-16 units, trimmed.
std::string get(std::string_view text);
// A name typed by another person, fit for a sentence: control characters replaced, at most 80 characters.
std::string shown_name(std::string_view name);

// Voice/pairing-name.txt; nullopt without a product folder.
std::optional<std::string> own_name_file();

hl::Status run();

// How run shows the already-open notice (hl::ui::message_box's shape); tests record it.
using Notice = std::function<void(std::string_view caption, std::string_view text, hl::ui::Buttons, hl::ui::Icon)>;
hl::Status run(const Notice& notice);

}  // namespace pairing_desktop
