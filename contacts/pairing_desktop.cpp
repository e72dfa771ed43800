#include "contacts/pairing_desktop.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "contacts/contact_names.hpp"
#include "contacts/pairing.hpp"
#include "contacts/pending_contacts.hpp"
#include "contacts/reply_members.hpp"
#include "platform/os/files.hpp"
#include "platform/text/text.hpp"
#include "startup/local_settings.hpp"
#include "startup/product_data.hpp"

namespace pairing_desktop {

namespace {

constexpr std::string_view NO_PEER_IN_PREVIEW =
    "This code does not say who created it, so it cannot be accepted. Ask the other person for a new code.";

std::string row_label(const hl::json::Value& row, std::string_view fallback) {
  return reply_members::text(row, "label").value_or(std::string(fallback));
}

std::string row_line(const hl::json::Value& row) {
  const std::string state = reply_members::text(row, "state").value_or("");
  const char* status = state == "accepted" ? "Paired" : state == "expired" ? "Invitation expired" : "Invitation pending";
  return row_label(row, "Contact") + " — " + status;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::filesystem::path> own_name_path() {
  auto beta = product_data::authority_directory();
  if (!beta) return std::nullopt;
  return beta->parent_path() / "Voice" / "pairing-name.txt";
}

hl::Status save_own_name(std::string_view name) {
  auto beta = product_data::authority_directory();
  if (!beta) return beta.error();
  return local_settings::write(beta->parent_path() / "Voice" / "pairing-name.txt", name);
}

// Own-name steps of Add and Review; false when the action must not start.
bool own_name_ready(State& s, std::string& name) {
  name = get(s.own_name);
  if (!contact_names::acceptable_name(name)) {
    s.status = "Enter your name above first (1–80 characters).";
    return false;
  }
  if (auto saved = save_own_name(name); !saved) {
    s.status = "Could not save your name: " + saved.error().display();
    return false;
  }
  return true;
}

void add_contact(State& s) {
  const std::string label = get(s.new_name);
  if (!contact_names::acceptable_name(label)) {
    s.status = "Enter the NEW CONTACT'S name above (1–80 characters).";
    return;
  }
  auto rows = pending_contacts::load();
  if (!rows) {
    s.status = "Could not read pending contacts: " + rows.error().display();
    return;
  }
  for (const auto& row : *rows) {
    if (reply_members::text(row, "state") == "pending" &&
        same_ignoring_ascii_case(reply_members::text(row, "label").value_or(""), label)) {
      s.status = "That name already has a pending invitation. Select it below to copy its code.";
      return;
    }
  }
  std::string name;
  if (!own_name_ready(s, name)) return;
  s.start("create", get(s.received), "", name);
}

void review(State& s) {
  std::string name;
  if (!own_name_ready(s, name)) return;
  const std::string code = get(s.received);
  if (code.empty()) {
    s.status = "Paste the code you received, then choose Review and accept.";
    return;
  }
  s.start("preview", code, "", name);
}

void copy_code(State& s) {
  if (s.current_code.empty()) {
    s.status = "Create a pairing code first.";
    return;
  }
  if (auto copied = s.seams.copy(s.current_code); !copied) {
    s.status = "Could not copy code: " + copied.error().display();
    return;
  }
  s.progress(COPY, false,
             "Code copied. Paste it into your email and send it privately. The other person pastes it in their "
             "invitation window. Waiting for acceptance...");
}

void delete_invitation(State& s) {
  const auto code = s.selected_code();
  if (!code) {
    s.status = "Select a saved invitation first.";
    return;
  }
  std::string label = "this person";
  for (const auto& row : s.rows)
    if (reply_members::text(row, "code") == *code) label = row_label(row, "this person");
  s.busy = true;
  s.enable();
  const std::string text = "Delete the invitation for " + label +
                           "?\n\nAn unused code will stop working. This removes the saved invitation entry and keeps "
                           "any existing contact.";
  const int answer = s.seams.ask("Delete invitation?", text, true);
  if (s.closed) return;
  s.busy = false;
  // The code chosen before the box, whatever the list shows now.
  if (answer == ANSWER_YES) {
    s.start("revoke", *code, "", "");
  } else {
    s.enable();
    s.status = "Invitation kept.";
  }
}

void clear_code(State& s) {
  s.current_code.clear();
  s.code_field.clear();
}

void handle_status(State& s, const Reply& reply) {
  s.checking = false;
  s.enable();
  s.next_check = s.seams.now() + CHECK_PERIOD;
  if (const auto* text = std::get_if<std::string>(&reply.result)) {
    s.status = "Invitation check failed; will retry. " + *text;
    return;
  }
  const auto& value = std::get<hl::json::Value>(reply.result);
  s.refresh();
  s.enable();
  if (reply.code != s.current_code) return;
  if (reply_members::is_true(value, "accepted")) {
    clear_code(s);
    s.progress(RETURN, true, "Invitation accepted. Contact saved; existing contacts preserved.");
  } else if (reply_members::is_true(value, "expired")) {
    clear_code(s);
    s.progress(ADD, false, "Invitation expired. Its name remains in the list.");
  }
}

void handle_preview(State& s, const Reply& reply) {
  if (const auto* text = std::get_if<std::string>(&reply.result)) {
    s.busy = false;
    s.enable();
    s.status = *text;
    return;
  }
  const auto& value = std::get<hl::json::Value>(reply.result);
  const std::string name = shown_name(reply_members::text(value, "name").value_or("Unnamed person"));
  const std::string peer = reply_members::text(value, "peer").value_or("");
  // Accepting needs the creator's seat; without one the server could not pair anybody.
  if (!pairing::valid_peer(peer, "")) {
    s.busy = false;
    s.enable();
    s.status = std::string(NO_PEER_IN_PREVIEW);
    return;
  }
  const std::string text = "Connect with " + name +
                           "?\n\nAccept only if this code came from the person you intend to call. Names are "
                           "supplied by users.\n\nAccepting adds each of you to the other's contacts. It does not "
                           "start a call.";
  const int answer = s.seams.ask("Add this person?", text, false);
  if (s.closed) return;
  s.busy = false;
  if (answer == ANSWER_YES) {
    s.start("accept", reply.code, peer, reply.name);
  } else {
    s.status = "Not accepted. No contacts were added.";
    s.enable();
  }
}

void handle_action(State& s, const Reply& reply) {
  s.busy = false;
  s.enable();
  s.next_check = s.seams.now() + CHECK_PERIOD;
  if (const auto* text = std::get_if<std::string>(&reply.result)) {
    s.status = *text;
    return;
  }
  const auto& value = std::get<hl::json::Value>(reply.result);
  if (reply.action == "revoke") {
    s.refresh();
    if (reply.code == s.current_code) clear_code(s);
    s.progress(ADD, true,
               reply_members::is_true(value, "accepted")
                   ? "Invitation entry deleted. It had already been accepted; the contact is preserved."
                   : "Invitation deleted. The unused code can no longer be accepted. Existing contacts are preserved.");
  } else if (reply.action == "create") {
    s.refresh();
    s.current_code = reply_members::text(value, "code").value_or("");
    s.code_field = s.current_code;
    s.progress(COPY, false,
               reply.label + " saved as Invitation pending. Copy this code and send it privately. Valid for 24 hours.");
  } else if (reply.action == "accept") {
    clear_code(s);
    s.progress(RETURN, true,
               "Connected with " + shown_name(reply_members::text(value, "name").value_or("your contact")) +
                   ". Both contacts are saved. Next: Return to calling and choose your contact.");
  }
}

void handle_reply(State& s, const Reply& reply) {
  if (reply.action == "status") {
    handle_status(s, reply);
  } else if (reply.action == "preview") {
    handle_preview(s, reply);
  } else {
    handle_action(s, reply);
  }
}

void timer(State& s) {
  auto got = s.receiver.try_receive();
  if (got.has_value()) handle_reply(s, got.take());
  if (s.closed || s.busy || s.checking || s.seams.now() < s.next_check) return;
  s.refresh();
  std::vector<std::string> codes;
  for (const auto& row : s.rows)
    if (reply_members::text(row, "state") == "pending")
      if (auto code = reply_members::text(row, "code")) codes.push_back(*code);
  s.next_check = s.seams.now() + CHECK_PERIOD;
  if (codes.empty()) return;
  const std::string code = codes[s.check_counter % codes.size()];
  ++s.check_counter;
  s.start("status", code, "", "");
}

void command(State& s, const Message& m) {
  if (m.id == LIST) {
    s.selection = m.index;
    if (m.index >= 0 && static_cast<std::size_t>(m.index) < s.rows.size()) {
      const auto& row = s.rows[static_cast<std::size_t>(m.index)];
      s.current_code =
          reply_members::text(row, "state") == "pending" ? reply_members::text(row, "code").value_or("") : "";
      s.code_field = s.current_code;
    }
    s.enable();
    return;
  }
  if (m.id == DELETE) {
    if (!s.busy && !s.checking) delete_invitation(s);
    return;
  }
  if (s.busy) return;
  switch (m.id) {
    case ADD: add_contact(s); break;
    case REVIEW: review(s); break;
    case COPY: copy_code(s); break;
    default: break;
  }
}

void edit(State& s, const Message& m) {
  switch (m.id) {
    case OWN_NAME: s.own_name = m.text; break;
    case NEW_NAME: s.new_name = m.text; break;
    case RECEIVED:
      s.received = m.text;
      if (s.busy) break;
      s.highlighted = !get(s.received).empty() ? REVIEW : !s.current_code.empty() ? COPY : ADD;
      s.success = false;
      s.enable();
      break;
    default: break;
  }
}

}  // namespace

struct ActionThreads::Shared {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

std::shared_ptr<ActionThreads::Shared> ActionThreads::make_shared() { return std::make_shared<Shared>(); }

void ActionThreads::launch(pairing_actions::Action action, hl::rt::UnboundedSender<Reply> replies) {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->running;
  }
  std::thread([shared = shared_, action = std::move(action), replies = std::move(replies)] {
    replies.send(pairing_actions::run(action));
    std::lock_guard lock(shared->mutex);
    if (--shared->running == 0) shared->idle.notify_all();
  }).detach();
}

bool ActionThreads::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->idle.wait_for(lock, limit, [&] { return shared_->running == 0; });
}

State::State(Seams s) : State(std::move(s), hl::rt::unbounded_channel<Reply>()) {}

State::State(Seams s, std::pair<hl::rt::UnboundedSender<Reply>, hl::rt::Receiver<Reply>> channel)
    : seams(std::move(s)), sender(std::move(channel.first)), receiver(std::move(channel.second)) {
  next_check = seams.now();
}

bool State::enabled_of(int id) const {
  for (int i = 0; i < 5; ++i)
    if (BUTTONS[i] == id) return enabled[i];
  return true;
}

void State::enable() {
  const bool copy = !current_code.empty();
  if (busy) {
    std::fill(std::begin(enabled), std::end(enabled), false);
    return;
  }
  enabled[0] = true;
  enabled[1] = copy;
  enabled[2] = true;
  enabled[3] = true;
  enabled[4] = !checking && selected_code().has_value();
}

void State::refresh() {
  const auto remembered = selected_code();
  auto loaded = pending_contacts::load();
  if (!loaded) {
    status = "Could not load invitation history: " + loaded.error().display();
    return;
  }
  rows = std::move(*loaded);
  lines.clear();
  selection = -1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    lines.push_back(row_line(rows[i]));
    if (remembered && reply_members::text(rows[i], "code") == *remembered) selection = static_cast<int>(i);
  }
  ++list_version;
}

void State::progress(int id, bool ok, std::string_view text) {
  highlighted = id;
  success = ok;
  status = std::string(text);
  enable();
}

std::optional<std::string> State::selected_code() const {
  if (selection < 0 || static_cast<std::size_t>(selection) >= rows.size()) return std::nullopt;
  return reply_members::text(rows[static_cast<std::size_t>(selection)], "code");
}

void State::start(std::string_view action, std::string_view code, std::string_view peer, std::string_view name) {
  if (busy) return;
  if (action == "status") {
    checking = true;
    enable();
  } else {
    busy = true;
    success = false;
    enable();
    status = action == "accept"   ? "Connecting both contacts..."
             : action == "revoke" ? "Deleting invitation securely..."
                                  : "Checking securely...";
  }
  seams.launch({std::string(action), std::string(code), std::string(name), std::string(peer), get(new_name)}, sender);
}

Outcome proc(State& state, const Message& message) {
  if (state.closed) return Outcome::Destroy;
  switch (message.kind) {
    case Message::Kind::Command:
      if (message.id == RETURN) {
        state.closed = true;
        return Outcome::Destroy;
      }
      command(state, message);
      break;
    case Message::Kind::Edit: edit(state, message); break;
    case Message::Kind::Timer: timer(state); break;
    case Message::Kind::Close: state.closed = true; return Outcome::Destroy;
  }
  return state.closed ? Outcome::Destroy : Outcome::Keep;
}

std::string get(std::string_view text) {
  std::u16string units = hl::text::to_utf16(text);
  if (units.size() > FIELD_UNITS) units.resize(FIELD_UNITS);
  // A cut between the halves of a pair leaves a lone surrogate, which becomes U+FFFD.
  return std::string(hl::text::trim(hl::text::from_utf16(units)));
}

std::string shown_name(std::string_view name) {
  const std::string valid = hl::text::lossy_utf8(name);
  std::u32string chars;
  for (std::size_t i = 0; i < valid.size();) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    const std::size_t len = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? byte : len == 2 ? byte & 0x1F : len == 3 ? byte & 0x0F : byte & 0x07;
    for (std::size_t k = 1; k < len && i + k < valid.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += len;
    chars.push_back(cp);
  }
  std::string out;
  std::size_t count = 0;
  for (char32_t cp : chars) {
    if (count == NAME_LIMIT) break;
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    hl::text::append_utf8(out, control ? U'\uFFFD' : cp);
    ++count;
  }
  return out;
}

std::optional<std::string> own_name_file() {
  const auto file = own_name_path();
  if (!file) return std::nullopt;
  auto bytes = hl::os::read_file(*file);
  if (!bytes || !hl::text::valid_utf8(*bytes)) return std::nullopt;
  return std::string(hl::text::trim(*bytes));
}

}  // namespace pairing_desktop
