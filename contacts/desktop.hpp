// The legacy invitations window ("legacy-contacts-ui" role): contacts made by
// introductions, the invitation text of a file opened, dropped or pasted, and
// every network or camera step as a child process of the same executable,
// polled once a second. One state record and one procedure `proc` fed by the Qt
// adapter (contacts/desktop_window); window thread only. run() blocks until
// the window closes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace desktop {

inline constexpr std::string_view TITLE = "Hearthline - Legacy invitations - 0.6.9.1 beta / Missed calls candidate 1";
inline constexpr std::string_view FIRST_MESSAGE = "Choose whether to invite someone or accept their invitation.";
inline constexpr std::string_view NO_CONTACTS = "No contacts yet. Send or accept a contact invitation below.";
inline constexpr std::string_view SOME_UNREADABLE = "Some contact records could not be read";
inline constexpr std::string_view GENERAL_PROBLEM = "The action failed. No call was started.";
inline constexpr std::string_view HELP_CAPTION = "Hearthline";
inline constexpr std::string_view HELP_TEXT =
    "Adding a contact\n\nA contact invitation connects you with another person.\n\nTo invite someone: Create "
    "invitation, Save invitation, then send the file in your own email or message.\n\nTo accept: save their "
    "invitation attachment, choose Open invitation, then Review and accept. Check the invitation before accepting "
    "it.\n\nYou can also show or scan a QR code when together.";

inline constexpr std::string_view LOCALAPPDATA_UNAVAILABLE = "LOCALAPPDATA_UNAVAILABLE";
inline constexpr std::string_view INVITATION_OUTPUT_MISSING = "INVITATION_OUTPUT_MISSING";
inline constexpr std::string_view FILE_DIALOG_FAILED = "FILE_DIALOG_FAILED";
inline constexpr std::string_view FILE_PATH_INVALID = "FILE_PATH_INVALID";
inline constexpr std::string_view INVITATION_READ_FAILED = "INVITATION_READ_FAILED";
inline constexpr std::string_view DESKTOP_MESSAGE_LOOP_FAILED = "DESKTOP_MESSAGE_LOOP_FAILED";

inline constexpr std::chrono::milliseconds TIMER_PERIOD{1000};
// How long a stopped child may take to end before the window says it could not be stopped.
inline constexpr std::chrono::milliseconds STOP_WAIT{3000};
inline constexpr std::size_t RECORD_LIMIT = 65536;
inline constexpr std::size_t ENTRY_LIMIT = 1000;
inline constexpr std::size_t PATH_UNITS = 32768;
inline constexpr std::size_t BUFFER_LIMIT = 90000;

// Control ids. The hidden buffer (120) and its hidden buttons (108 Paste text,
// 112 Copy text, 113 Clear) have no widget; their commands still act.
enum Id : int {
  LIST = 100,
  SHOW_QR = 101,
  SCAN_QR = 102,
  REFRESH = 103,
  CANCEL = 104,
  HELP = 106,
  CREATE = 107,
  PASTE = 108,
  REVIEW = 109,
  OPEN = 110,
  SAVE = 111,
  COPY = 112,
  CLEAR = 113,
  VOICE = 114,
};

// A running action's child process.
struct Running {
  // The exit code once it has ended, nullopt while it runs.
  std::function<hl::Result<std::optional<int>>()> poll;
  // Ends it and waits (bounded): true once it has ended.
  std::function<hl::Result<bool>()> stop;
};

// What the window reaches outside itself; tests replace each.
struct Seams {
  // The own executable with these arguments, standard streams on the null device.
  std::function<hl::Result<Running>(const std::vector<std::string>& args)> start_child;
  // The own executable, not waited for.
  std::function<hl::Status(const std::vector<std::string>& args)> start_detached;
  // The open or save dialog: a path, nothing when cancelled, or an error.
  std::function<hl::Result<std::optional<std::filesystem::path>>(bool save)> choose;
  std::function<void(std::string_view caption, std::string_view text)> inform;
  std::function<hl::Result<std::string>()> read_clipboard;
  std::function<hl::Status(std::string_view text)> write_clipboard;
};

// The real seams (child processes through platform/os, Qt dialogs and clipboard).
Seams default_seams();

struct State {
  explicit State(Seams seams) : seams(std::move(seams)) {}

  Seams seams;
  std::optional<Running> child;
  std::optional<std::filesystem::path> job_file;
  std::string action;
  std::vector<std::string> lines;  // contacts list rows
  std::size_t contact_rows = 0;    // the first rows of `lines` are contacts; those after them are notices
  std::string message = std::string(FIRST_MESSAGE);
  std::string buffer;  // the invitation text
  bool can_start = true;    // 101, 102, 107, 110, 114 (and the hidden 108, 112, 113)
  bool can_cancel = false;  // 104
  bool can_use_text = false;  // 109, 111
  bool focus_review = false;  // set when a loaded invitation moves the focus to "Review and accept"
  bool closed = false;

  bool idle() const { return !child.has_value(); }
  bool enabled(int id) const;
  void refresh();
  void update();
  void problem(const hl::Error& error);
  hl::Result<std::string> editor_text() const;
  void load_file(const std::filesystem::path& path);
  void load_text(std::string text);
  void paste_text();
  void copy_text();
  void start(std::string_view role);
  bool cancel();
  hl::Result<std::filesystem::path> prepare_job_file(const std::optional<std::string>& text) const;
  void poll();
};

struct Message {
  enum class Kind { Command, Timer, Close, Drop };
  Kind kind = Kind::Command;
  int id = 0;
  std::vector<std::string> paths;  // dropped files

  static Message command(int id) { return {Kind::Command, id, {}}; }
  static Message timer() { return {Kind::Timer, 0, {}}; }
  static Message close() { return {Kind::Close, 0, {}}; }
  static Message drop(std::vector<std::string> paths) { return {Kind::Drop, 0, std::move(paths)}; }
};

enum class Outcome { Keep, Destroy };

Outcome proc(State& state, const Message& message);

// The problem text shown for an error (by its exit code, 20 to 31, else the general text).
std::string problem_text(const hl::Error& error);
// The problem text of a child's exit code.
std::string exit_text(int code);
// A new hidden temporary sibling of a saved invitation: ".hearthline-{uuid}.tmp".
std::filesystem::path save_temporary(const std::filesystem::path& target);
// Writes the invitation text to path through a temporary sibling moved into place.
hl::Status save_invitation(const std::filesystem::path& path, std::string_view text);

hl::Status run();

}  // namespace desktop
