#include "startup/entry.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/crypto/crypto.hpp"
#include "platform/os/files.hpp"
#include "platform/os/streams.hpp"
#include "platform/text/text.hpp"
#include "platform/ui/application.hpp"
#include "contacts/desktop.hpp"
#include "contacts/inbound_introduction.hpp"
#include "contacts/introduction_client.hpp"
#include "contacts/invitation_clipboard.hpp"
#include "contacts/invitation_text.hpp"
#include "contacts/operator_introduction.hpp"
#include "contacts/pairing_desktop.hpp"
#include "startup/settings.hpp"
#include "window/voice_desktop.hpp"

namespace entry {

namespace {

using Path = std::filesystem::path;

enum class Role {
  VoiceUi,
  ContactsUi,
  LegacyContactsUi,
  AddHearthline,
  ScanHearthline,
  Introduction,
  Present,
  Accept,
  Decline,
  CopyInvitation,
  PasteInvitation,
  CreateInvitationFile,
  ReviewInvitationFile,
};

enum class Arguments { Ignored, None, Path };

struct RoleEntry {
  std::string_view word;
  Role role;
  Arguments arguments;
  std::string_view missing_path;  // code when the path argument is absent
  bool window = false;            // shows a window: needs a display before any step
};

constexpr std::array<RoleEntry, 13> ROLES{{
    {"voice-ui", Role::VoiceUi, Arguments::Ignored, {}, true},
    {"contacts-ui", Role::ContactsUi, Arguments::Ignored, {}, true},
    {"legacy-contacts-ui", Role::LegacyContactsUi, Arguments::Ignored, {}, true},
    {"add-hearthline", Role::AddHearthline, Arguments::None, {}, true},
    {"scan-hearthline", Role::ScanHearthline, Arguments::None, {}},
    {"introduction", Role::Introduction, Arguments::None, {}},
    {"present", Role::Present, Arguments::Path, INTRODUCTION_FILE_REQUIRED},
    {"accept", Role::Accept, Arguments::Path, INTRODUCTION_FILE_REQUIRED},
    {"decline", Role::Decline, Arguments::Path, INTRODUCTION_FILE_REQUIRED},
    {"copy-invitation", Role::CopyInvitation, Arguments::None, {}},
    {"paste-invitation", Role::PasteInvitation, Arguments::None, {}},
    {"create-invitation-file", Role::CreateInvitationFile, Arguments::Path, INVITATION_FILE_REQUIRED},
    {"review-invitation-file", Role::ReviewInvitationFile, Arguments::Path, INVITATION_FILE_REQUIRED},
}};

constexpr std::string_view VISUAL_REVIEW = "--visual-review";

constexpr std::array<std::string_view, 7> USAGE{{
    "USAGE:",
    "  hearthline-z2v-q4m-f-seat-contact.exe add-hearthline",
    "  hearthline-z2v-q4m-f-seat-contact.exe scan-hearthline",
    "  hearthline-z2v-q4m-f-seat-contact.exe introduction",
    "  hearthline-z2v-q4m-f-seat-contact.exe present <INTRODUCTION_JSON>",
    "  hearthline-z2v-q4m-f-seat-contact.exe accept <INTRODUCTION_JSON>",
    "  hearthline-z2v-q4m-f-seat-contact.exe decline <INTRODUCTION_JSON>",
}};

void out(std::string_view line) { hl::os::write_stdout(std::string(line) + "\n"); }
void err(std::string_view line) { hl::os::write_stderr(std::string(line) + "\n"); }

void out(std::string_view key, std::string_view value) {
  std::string line(key);
  line += '=';
  line += value;
  out(line);
}

void out(std::string_view key, std::uint64_t value) { out(key, std::to_string(value)); }

std::string shown(const Path& path) { return hl::text::lossy_utf8(path.string()); }

void print_banner() {
  out("HEARTHLINE_Z2V_R3_Q4M_F_SEAT_CONTACT=RUNNING");
  out("IMPLEMENTATION_STATE=EXPERIMENTAL");
  out("REAL_AUDIO_ENDPOINT_USED=FALSE");
  out("TURN_CONFIGURED=FALSE");
  out("STUN_SERVER", settings::stun_host() + ":" + std::to_string(settings::STUN_PORT));
  out("");
}

void print_usage() {
  for (std::string_view line : USAGE) err(line);
}

const RoleEntry* find_role(std::string_view argument) {
  const std::string word = hl::text::to_lower(argument);
  for (const RoleEntry& entry : ROLES) {
    if (entry.word == word) return &entry;
  }
  return nullptr;
}

hl::Error code(std::string_view text) { return hl::Error::other(std::string(text)); }

Outcome failed(hl::Error error) { return Outcome{std::move(error), std::nullopt}; }
Outcome finished(hl::Status status) { return Outcome{std::move(status), std::nullopt}; }

// Steps shared by the copy and create roles: a fresh introduction, verified again
// from its stored file, as invitation text.
hl::rt::Task<hl::Result<std::string>> fresh_invitation_text() {
  HL_CO_TRY_ASSIGN(auto persisted, co_await introduction_client::request_secure_introduction());
  HL_CO_TRY(inbound_introduction::present_introduction(persisted.json_path));
  HL_CO_TRY_ASSIGN(std::string bytes, hl::os::read_file(persisted.json_path));
  co_return invitation_text::encode(hl::crypto::as_bytes(bytes));
}

hl::rt::Task<hl::Status> run_role(const RoleEntry& entry, const Path& path) {
  switch (entry.role) {
    case Role::VoiceUi: co_return voice_desktop::run({});
    case Role::ContactsUi: co_return pairing_desktop::run();
    case Role::LegacyContactsUi: co_return desktop::run();

    case Role::AddHearthline: {
      out("ROLE=add-hearthline");
      out("ADD_HEARTHLINE=START");
      HL_CO_TRY_ASSIGN(auto persisted, co_await introduction_client::request_secure_introduction());
      const auto& statement = persisted.introduction.introduction;
      out("INTRODUCTION_ID", statement.introduction_id);
      out("FROM_SEAT_ID", statement.from_seat_id);
      out("INTRODUCTION_EXPIRES_AT_UNIX", statement.expires_at_unix);
      HL_CO_TRY(operator_introduction::display_qr_native(persisted.json_path));
      out("HEARTHLINE_QR_DISPLAYED=PASS");
      out("ADD_HEARTHLINE=PASS");
      co_return hl::Status{};
    }

    case Role::ScanHearthline: {
      out("ROLE=scan-hearthline");
      co_return operator_introduction::scan_hearthline();
    }

    case Role::Introduction: {
      out("ROLE=introduction");
      HL_CO_TRY_ASSIGN(auto persisted, co_await introduction_client::request_secure_introduction());
      const auto& signed_introduction = persisted.introduction;
      const auto& statement = signed_introduction.introduction;
      out("INTRODUCTION_ID", statement.introduction_id);
      out("FROM_SEAT_ID", statement.from_seat_id);
      out("SEAT_ENTITLEMENT_ID", signed_introduction.seat_entitlement_id);
      out("INTRODUCTION_EXPIRES_AT_UNIX", statement.expires_at_unix);
      out("KYR_ISSUER_ID", signed_introduction.kyr_issuer_id);
      out("INTRODUCTION_JSON_PATH", shown(persisted.json_path));
      out("INTRODUCTION_QR_PATH", shown(persisted.svg_path));
      out("SIGNED_INTRODUCTION_PERSISTED=PASS");
      out("HEARTHLINE_QR_GENERATED=PASS");
      out("KYR_NETWORK_INTRODUCTION_CLIENT=PASS");
      co_return hl::Status{};
    }

    case Role::Present: {
      HL_CO_TRY_ASSIGN(auto presented, inbound_introduction::present_introduction(path));
      const auto& signed_introduction = presented.introduction;
      const auto& statement = signed_introduction.introduction;
      out("ROLE=present");
      out("REMOTE_INTRODUCTION_VERIFIED=TRUE");
      out("INTRODUCTION_ID", statement.introduction_id);
      out("INTRODUCING_SEAT_ID", statement.from_seat_id);
      out("REMOTE_SEAT_ENTITLEMENT_ID", signed_introduction.seat_entitlement_id);
      out("INTRODUCTION_EXPIRES_AT_UNIX", statement.expires_at_unix);
      out("INTRODUCTION_SHA256", presented.sha256);
      out("CONTACT_RELATIONSHIP_ESTABLISHED=FALSE");
      co_return hl::Status{};
    }

    case Role::Accept: {
      out("ROLE=accept");
      HL_CO_TRY(inbound_introduction::prepare_seat());
      HL_CO_TRY_ASSIGN(auto accepted, inbound_introduction::accept_introduction(path));
      const auto& relationship = accepted.relationship;
      out("CONTACT_ID", relationship.contact_id);
      out("ACCEPTED_BY_SEAT_ID", relationship.accepted_by_seat_id);
      out("INTRODUCING_SEAT_ID", relationship.introducing_seat_id);
      out("SOURCE_INTRODUCTION_ID", relationship.source_introduction_id);
      out("RELATIONSHIP_PATH", shown(accepted.path));
      out("CONTACT_RELATIONSHIP_ESTABLISHED=TRUE");
      co_return hl::Status{};
    }

    case Role::Decline: {
      out("ROLE=decline");
      HL_CO_TRY_ASSIGN(auto presented, inbound_introduction::present_introduction(path));
      const auto& statement = presented.introduction.introduction;
      out("INTRODUCTION_ID", statement.introduction_id);
      out("INTRODUCING_SEAT_ID", statement.from_seat_id);
      out("REMOTE_INTRODUCTION_VERIFIED=TRUE");
      out("CONTACT_RELATIONSHIP_ESTABLISHED=FALSE");
      out("INTRODUCTION_DECLINED=TRUE");
      co_return hl::Status{};
    }

    case Role::CopyInvitation: {
      HL_CO_TRY_ASSIGN(auto text, co_await fresh_invitation_text());
      co_return invitation_clipboard::write_text(text);
    }

    case Role::PasteInvitation: {
      co_return invitation_clipboard::paste_invitation();
    }

    case Role::CreateInvitationFile: {
      HL_CO_TRY_ASSIGN(auto text, co_await fresh_invitation_text());
      // Meant to be handed on: the user's default mode, not the stores' 0600.
      co_return hl::os::create_new(path, text, hl::os::SHARED_FILE_MODE);
    }

    case Role::ReviewInvitationFile: {
      co_return invitation_clipboard::review_file(path);
    }
  }
  co_return code(ROLE_REQUIRED);
}

// What a failed role step does to the process.
Outcome role_failure(Role role, hl::Error error) {
  switch (role) {
    case Role::CopyInvitation:
      invitation_clipboard::show_error(true);
      break;
    case Role::PasteInvitation:
      invitation_clipboard::show_error(false);
      break;
    case Role::CreateInvitationFile:
    case Role::ReviewInvitationFile:
      return Outcome{hl::Status{}, invitation_clipboard::error_code(error)};
    default:
      break;
  }
  return failed(std::move(error));
}

}  // namespace

hl::rt::Task<Outcome> dispatch(std::vector<std::string> arguments) {
  if (arguments.empty() || arguments.front() == VISUAL_REVIEW) {
    if (auto display = hl::ui::open_display(); !display) co_return failed(display.error());
    co_return finished(voice_desktop::run(arguments));
  }
  print_banner();

  const RoleEntry* entry = find_role(arguments.front());
  if (entry == nullptr) {
    print_usage();
    co_return failed(code(ROLE_REQUIRED));
  }

  Path path;
  if (entry->arguments != Arguments::Ignored) {
    std::size_t taken = 1;
    if (entry->arguments == Arguments::Path) {
      if (arguments.size() < 2) co_return failed(code(entry->missing_path));
      path = Path(arguments[1]);
      taken = 2;
    }
    if (arguments.size() > taken) co_return failed(code(TOO_MANY_ARGUMENTS));
  }
  // Before any lock, request or stored file: a window nobody sees would hold them for ever.
  if (entry->window) {
    if (auto display = hl::ui::open_display(); !display) co_return failed(display.error());
  }

  hl::Status status = co_await run_role(*entry, path);
  if (!status) co_return role_failure(entry->role, status.error());
  co_return finished(hl::Status{});
}

int run(int argc, char** argv) {
  hl::os::guard_standard_streams();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

  auto runtime = hl::rt::Runtime::create();
  if (!runtime) {
    err("Failed building the Runtime: " + runtime.error().diagnostic());
    return 101;
  }
  Outcome outcome = (*runtime)->block_on(dispatch(std::move(arguments)));
  if (outcome.exit_code) {
    // The role decided the process's end; nothing the runtime still holds matters.
    std::_Exit(*outcome.exit_code);
  }
  if (!outcome.status) {
    err("Error: " + outcome.status.error().diagnostic());
    return 1;
  }
  return 0;
}

}  // namespace entry
