#include "contacts/operator_introduction.hpp"

#include <cstdio>

#include "contacts/contact_files.hpp"
#include "contacts/inbound_introduction.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/ui/message_box.hpp"

namespace operator_introduction {

namespace {

constexpr std::string_view LOCALAPPDATA_NOT_AVAILABLE = "LOCALAPPDATA_NOT_AVAILABLE";

hl::Error fail(std::string_view code) { return hl::Error::other(std::string(code)); }

// An absent standard output (closed or the null device) is skipped silently.
void line(std::string_view key, std::string_view value) {
  std::string text(key);
  text += '=';
  text += value;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::clearerr(stdout);
}

hl::Result<std::filesystem::path> store_payload(std::span<const std::uint8_t> payload) {
  auto data = contact_files::product_data_folder();
  if (!data) return fail(LOCALAPPDATA_NOT_AVAILABLE);
  const auto folder = *data / "Introductions" / "Inbound";
  HL_TRY(contact_files::create_folders(folder));
  auto path = folder / ("scan-" + hl::crypto::uuid_v4() + ".json");
  HL_TRY(contact_files::create_new(path, payload));
  return path;
}

}  // namespace

Consent default_consent() {
  return [](const std::string& text) {
    return hl::ui::message_box(CONSENT_CAPTION, text, hl::ui::Buttons::YesNo, hl::ui::Icon::Question);
  };
}

std::string consent_text(std::string_view from_seat_id, std::string_view introduction_id) {
  std::string text = "Verified Hearthline introduction.\n\nFrom seat:\n";
  text += from_seat_id;
  text += "\n\nIntroduction:\n";
  text += introduction_id;
  text += "\n\nAccept this contact?";
  return text;
}

hl::Status receive_invitation_payload(std::span<const std::uint8_t> payload) {
  return receive_invitation_payload(payload, default_consent());
}

hl::Status receive_invitation_payload(std::span<const std::uint8_t> payload, const Consent& consent) {
  if (payload.size() > PAYLOAD_LIMIT) return fail(QR_PAYLOAD_TOO_LARGE);
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!hl::json::parse(text)) return fail(QR_PAYLOAD_NOT_JSON);
  HL_TRY_ASSIGN(const auto path, store_payload(payload));

  // Every step works on the bytes stored and shown here; the file is not read back.
  HL_TRY_ASSIGN(const auto presented, inbound_introduction::present_bytes(path, payload));
  const auto& statement = presented.introduction.introduction;
  line("REMOTE_INTRODUCTION_VERIFIED", "TRUE");
  line("INTRODUCING_SEAT_ID", statement.from_seat_id);
  line("INTRODUCTION_ID", statement.introduction_id);
  // Before the question: a Yes must not fail for want of the seat's identity.
  HL_TRY(inbound_introduction::prepare_seat());

  const int answer = consent(consent_text(statement.from_seat_id, statement.introduction_id));
  if (answer == hl::ui::RESULT_YES) {
    HL_TRY_ASSIGN(const auto accepted, inbound_introduction::accept_bytes(path, payload));
    const auto& r = accepted.relationship;
    line("CONTACT_ID", r.contact_id);
    line("ACCEPTED_BY_SEAT_ID", r.accepted_by_seat_id);
    line("INTRODUCING_SEAT_ID", r.introducing_seat_id);
    line("RELATIONSHIP_PATH", hl::text::lossy_utf8(accepted.path.string()));
    line("CONTACT_RELATIONSHIP_ESTABLISHED", "TRUE");
    line("SCAN_HEARTHLINE_ACCEPT", "PASS");
    return {};
  }
  if (answer == hl::ui::RESULT_NO) {
    HL_TRY(inbound_introduction::present_bytes(path, payload));
    line("CONTACT_RELATIONSHIP_ESTABLISHED", "FALSE");
    line("INTRODUCTION_DECLINED", "TRUE");
    line("SCAN_HEARTHLINE_DECLINE", "PASS");
    return {};
  }
  return fail(std::string(ACCEPT_DIALOG_RESULT_INVALID) + ":" + std::to_string(answer));
}

}  // namespace operator_introduction
