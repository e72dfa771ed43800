#include "contacts/desktop.hpp"

#include <algorithm>
#include <map>

#include "contacts/contact_files.hpp"
#include "contacts/contact_names.hpp"
#include "contacts/inbound_introduction.hpp"
#include "contacts/invitation_clipboard.hpp"
#include "contacts/invitation_text.hpp"
#include "contacts/pairing.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/os/files.hpp"
#include "platform/text/text.hpp"
#include "startup/voice_identity.hpp"

namespace desktop {

namespace {

hl::Error fail(std::string_view code) { return hl::Error::other(std::string(code)); }

const std::map<int, std::string_view>& problems() {
  static const std::map<int, std::string_view> texts = {
      {20, "The invitation box is empty. Paste invitation text or open an invitation file."},
      {21, "This is not invitation text. It must begin HEARTHLINE-INVITATION-V1:. QR images cannot be imported here."},
      {22, "The invitation text is damaged or the file is not text. Ask the sender to save and send an .hearthline "
           "file."},
      {23, "The invitation is empty or too large. Open a single invitation file from the sender."},
      {24, "This invitation has expired. Ask the sender to create a new invitation."},
      {25, "This invitation belongs to this PC. Use an invitation created on the other PC."},
      {26, "The invitation failed signature or validity checks. Ask the sender for a fresh invitation; check this "
           "PC's date and time."},
      {27, "The clipboard contains no text. Copy invitation text, or open the saved invitation file."},
      {28, "Another app is using the clipboard. Try again, or use Open invitation."},
      {29, "Drop one invitation file at a time."},
      {30, "A record already exists. Refresh saved contacts before retrying."},
      {31, "Windows denied file access. Choose a folder you can read or write."},
  };
  return texts;
}

struct Started {
  std::string_view role;
  std::string_view message;
};
constexpr Started STARTED[] = {
    {"add-hearthline", "Close the QR window or use Cancel action before starting another action."},
    {"scan-hearthline", "Scanning with the first camera. Cancel stops scanning."},
    {"create-invitation-file", "Creating your invitation..."},
    {"review-invitation-file", "Verifying invitation. If valid, an Accept/Decline prompt will appear."},
};

std::string_view started_message(std::string_view role) {
  for (const auto& s : STARTED)
    if (s.role == role) return s.message;
  return STARTED[0].message;
}

constexpr std::string_view FINISHED =
    "Action finished. If you accepted the invitation, the contact is now listed above. Return to Voice calling to "
    "call them.";

void remove_job(std::optional<std::filesystem::path>& job) {
  if (job) (void)hl::os::remove_file(*job);
  job.reset();
}

// The contact of one relationship record in the folder, or nullopt for a problem.
std::optional<std::string> contact_of(const std::filesystem::path& file, std::string_view own) {
  // Not through a link, checked on the open file, at most one byte over the limit read.
  const auto bytes = contact_files::read(
      file, {.limit = RECORD_LIMIT, .follow_links = false, .not_a_file = "not a file", .too_large = "too large"});
  if (!bytes) return std::nullopt;
  const auto record = inbound_introduction::read_relationship(*bytes);
  if (!record || record->schema != inbound_introduction::RELATIONSHIP_SCHEMA || record->seat_a_id == record->seat_b_id)
    return std::nullopt;
  std::string contact;
  if (record->seat_b_id == own) {
    contact = record->seat_a_id;
  } else if (record->seat_a_id == own) {
    contact = record->seat_b_id;
  } else {
    return std::nullopt;
  }
  if (!pairing::valid_peer(contact, "")) return std::nullopt;
  return contact;
}

void dropped(State& s, const std::vector<std::string>& paths) {
  if (paths.size() != 1) return s.problem(invitation_clipboard::fail(invitation_clipboard::DROP_ONE_INVITATION));
  const std::size_t units = hl::text::to_utf16(paths[0]).size();
  if (units == 0 || units >= PATH_UNITS) return s.problem(fail(FILE_PATH_INVALID));
  s.load_file(paths[0]);
}

void open_file(State& s) {
  auto chosen = s.seams.choose(false);
  if (s.closed) return;
  if (!chosen) return s.problem(chosen.error());
  if (*chosen) s.load_file(**chosen);
}

void save_file(State& s) {
  auto chosen = s.seams.choose(true);
  if (s.closed) return;
  if (!chosen) return s.problem(chosen.error());
  if (!*chosen) return;
  auto text = s.editor_text();
  if (!text) return s.problem(text.error());
  if (auto saved = save_invitation(**chosen, *text); !saved) return s.problem(saved.error());
  s.message = "Invitation saved. Send the file; the recipient can open or drag it into Hearthline.";
}

void voice_calling(State& s) {
  if (!s.seams.start_detached({"voice-ui"})) s.message = "Could not open voice calling.";
}

void command(State& s, int id) {
  switch (id) {
    case REFRESH: s.refresh(); return;
    case CANCEL:
      if (s.cancel()) {
        s.message = "Action stopped. Any contact already accepted remains saved.";
        s.refresh();
      }
      return;
    case HELP: s.seams.inform(HELP_CAPTION, HELP_TEXT); return;
    default: break;
  }
  if (!s.idle()) return;
  switch (id) {
    case OPEN: open_file(s); break;
    case SAVE: save_file(s); break;
    case SHOW_QR: s.start("add-hearthline"); break;
    case SCAN_QR: s.start("scan-hearthline"); break;
    case CREATE: s.start("create-invitation-file"); break;
    case REVIEW: s.start("review-invitation-file"); break;
    case PASTE: s.paste_text(); break;
    case COPY: s.copy_text(); break;
    case CLEAR:
      s.buffer.clear();
      s.message = "Invitation box cleared.";
      s.update();
      break;
    case VOICE: voice_calling(s); break;
    default: break;
  }
}

}  // namespace

std::string problem_text(const hl::Error& error) { return exit_text(invitation_clipboard::error_code(error)); }

std::string exit_text(int code) {
  const auto found = problems().find(code);
  return std::string(found != problems().end() ? found->second : GENERAL_PROBLEM);
}

bool State::enabled(int id) const {
  switch (id) {
    case SHOW_QR:
    case SCAN_QR:
    case CREATE:
    case OPEN:
    case VOICE: return can_start;
    case CANCEL: return can_cancel;
    case REVIEW:
    case SAVE: return can_use_text;
    default: return true;
  }
}

void State::update() {
  can_start = idle();
  can_cancel = !idle();
  const auto text = editor_text();
  can_use_text = idle() && text && invitation_text::decode(*text).ok();
}

void State::problem(const hl::Error& error) { message = problem_text(error); }

hl::Result<std::string> State::editor_text() const {
  if (hl::text::to_utf16(buffer).size() > BUFFER_LIMIT) return fail(invitation_text::INVITATION_TOO_LARGE);
  if (!hl::text::valid_utf8(buffer)) return fail(invitation_text::INVITATION_FILE_ENCODING);
  return buffer;
}

void State::load_file(const std::filesystem::path& path) {
  if (!idle()) {
    message = "Finish or cancel the current action before opening an invitation.";
    return;
  }
  auto text = invitation_text::read_file(path);
  if (!text) return problem(text.error());
  load_text(std::move(*text));
}

void State::load_text(std::string text) {
  buffer = std::move(text);
  message = "Contact invitation loaded. Choose Review and accept to check it before adding this person.";
  update();
  focus_review = true;
}

void State::paste_text() {
  auto text = seams.read_clipboard();
  if (!text) return problem(text.error());
  if (text->size() > BUFFER_LIMIT) return problem(fail(invitation_text::INVITATION_TOO_LARGE));
  load_text(std::move(*text));
}

void State::copy_text() {
  auto text = editor_text();
  if (!text) return problem(text.error());
  if (auto decoded = invitation_text::decode(*text); !decoded) return problem(decoded.error());
  if (auto written = seams.write_clipboard(*text); !written) return problem(written.error());
  message = "Invitation text copied. Paste it into your message to the other person.";
}

void State::refresh() {
  lines.clear();
  std::vector<std::string> ids;
  std::size_t problems_seen = 0;
  auto folder = inbound_introduction::contacts_directory();
  auto own = voice_identity::load_installation_id();
  if (folder && own) {
    auto names = hl::os::list_folder(*folder);
    if (!names) {
      if (!names.error().not_found()) ++problems_seen;
    } else {
      const std::size_t count = std::min(names->size(), ENTRY_LIMIT);
      for (std::size_t i = 0; i < count; ++i) {
        const std::filesystem::path file = *folder / (*names)[i];
        if (file.extension() != ".json") continue;
        if (auto contact = contact_of(file, *own)) {
          ids.push_back(std::move(*contact));
        } else {
          ++problems_seen;
        }
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto names = contact_names::load();
  for (const auto& id : ids) lines.push_back(contact_names::display(names ? *names : contact_names::NameMap{}, id));
  contact_rows = lines.size();
  if (lines.empty()) lines.emplace_back(NO_CONTACTS);
  if (problems_seen > 0) lines.emplace_back(SOME_UNREADABLE);
  update();
}

hl::Result<std::filesystem::path> State::prepare_job_file(const std::optional<std::string>& text) const {
  const auto data = hl::os::product_data_folder();
  if (!data) return fail(LOCALAPPDATA_UNAVAILABLE);
  const auto folder = *data / "Introductions" / "DesktopJobs";
  HL_TRY(contact_files::create_folders(folder));
  const auto path = folder / (hl::crypto::uuid_v4() + ".hearthline");
  if (!text) return path;
  if (auto created = contact_files::create_new(path, *text); !created) {
    (void)hl::os::remove_file(path);
    return created.error();
  }
  return path;
}

void State::start(std::string_view role) {
  if (!idle()) return update();
  std::optional<std::filesystem::path> job;
  if (role == "review-invitation-file") {
    auto text = editor_text();
    if (!text) return problem(text.error());
    if (auto decoded = invitation_text::decode(*text); !decoded) return problem(decoded.error());
    auto prepared = prepare_job_file(*text);
    if (!prepared) return problem(prepared.error());
    job = *prepared;
  } else if (role == "create-invitation-file") {
    auto prepared = prepare_job_file(std::nullopt);
    if (!prepared) return problem(prepared.error());
    job = *prepared;
  }
  std::vector<std::string> args{std::string(role)};
  if (job) args.push_back(job->string());
  auto started = seams.start_child(args);
  if (!started) {
    remove_job(job);
    problem(started.error());
    return update();
  }
  child = std::move(*started);
  job_file = std::move(job);
  action = std::string(role);
  message = std::string(started_message(role));
  update();
}

bool State::cancel() {
  if (child) {
    const auto ended = child->poll();
    if (!ended || !*ended) {
      const auto stopped = child->stop();
      if (!stopped || !*stopped) {
        message = "Could not stop the action. Close its QR or acceptance window and retry.";
        return false;
      }
    }
  }
  child.reset();
  remove_job(job_file);
  update();
  return true;
}

void State::poll() {
  if (!child) return update();
  const auto ended = child->poll();
  if (!ended) {
    message = "Could not check the current action. Use Cancel and retry.";
    return update();
  }
  if (!*ended) return update();
  const int code = **ended;
  child.reset();
  if (code == 0 && action == "create-invitation-file") {
    if (!job_file) {
      problem(fail(INVITATION_OUTPUT_MISSING));
    } else if (auto text = invitation_text::read_file(*job_file); !text) {
      problem(text.error());
    } else {
      load_text(std::move(*text));
      message = "Your contact invitation is ready. Choose Save invitation, then attach the saved file to your message.";
    }
  } else if (code == 0) {
    message = std::string(FINISHED);
  } else {
    message = exit_text(code);
  }
  remove_job(job_file);
  refresh();
}

Outcome proc(State& s, const Message& m) {
  if (s.closed) return Outcome::Destroy;
  switch (m.kind) {
    case Message::Kind::Command: command(s, m.id); break;
    case Message::Kind::Timer: s.poll(); break;
    case Message::Kind::Drop: dropped(s, m.paths); break;
    case Message::Kind::Close:
      // A child that cannot be stopped keeps the window open.
      if (!s.cancel()) return Outcome::Keep;
      s.closed = true;
      break;
  }
  return s.closed ? Outcome::Destroy : Outcome::Keep;
}

std::filesystem::path save_temporary(const std::filesystem::path& target) {
  return target.parent_path() / (".hearthline-" + hl::crypto::uuid_v4() + ".tmp");
}

hl::Status save_invitation(const std::filesystem::path& path, std::string_view text) {
  HL_TRY_ASSIGN(const auto decoded, invitation_text::decode(text));
  (void)decoded;
  if (!path.has_parent_path() || path.filename().empty()) return fail(FILE_PATH_INVALID);
  // Meant to be handed on: the user's default mode, as "create-invitation-file" gives it.
  return hl::os::replace_file(path, text, hl::os::SHARED_FILE_MODE, save_temporary(path));
}

}  // namespace desktop
