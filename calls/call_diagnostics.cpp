#include "calls/call_diagnostics.hpp"

#include "platform/json/json.hpp"
#include "platform/os/files.hpp"

namespace voice_call {

namespace {

hl::json::Value base_record(std::string_view call_id) {
  hl::json::Value record = hl::json::Value::object();
  record["audio_recording_saved"] = false;
  record["build"] = std::string(BUILD_LABEL);
  record["call_id"] = std::string(call_id);
  return record;
}

void write_record(std::string_view call_id, std::string_view suffix,
                  const hl::json::Value& record) {
  if (!usable_call_id(call_id)) return;
  auto folder = diagnostics_directory();
  if (!folder) return;
  // A folder that cannot be made fails the write below, which is ignored as well.
  (void)hl::os::create_folders(*folder);
  std::string bytes;
  try {
    bytes = hl::json::pretty(record);
  } catch (...) {
    return;
  }
  std::string name(call_id);
  name.append(suffix);
  // Whole or absent: a writer killed mid-write leaves the old record and a
  // temporary file, which a later write of any record removes.
  hl::os::remove_stale_temporaries(*folder);
  (void)hl::os::replace_file(*folder / name, bytes);
}

}  // namespace

std::optional<std::filesystem::path> diagnostics_directory() {
  auto data = hl::os::product_data_folder();
  if (!data) return std::nullopt;
  return *data / "Voice" / "Diagnostics";
}

bool usable_call_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // Separators of either platform, drive and device prefixes, and bytes no file name holds.
  for (char c : id) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

void write_call_exit(std::string_view call_id, std::string_view exit_kind,
                     const std::optional<std::string>& error, std::string_view connection_state) {
  auto record = base_record(call_id);
  record["connection_state"] = std::string(connection_state);
  record["error"] = error ? hl::json::Value(*error) : hl::json::Value(nullptr);
  record["exit_kind"] = std::string(exit_kind);
  write_record(call_id, "-exit.json", record);
}

void write_diagnostic(std::string_view call_id, const Counts& c) {
  auto record = base_record(call_id);
  record["counters"] = {
      {"capture_expired", c.capture_expired},
      {"concealed", c.concealed},
      {"decoded_samples", c.decoded_samples},
      {"duplicates_or_late", c.duplicates_or_late},
      {"max_capture_age_ms", c.max_capture_age_ms},
      {"max_send_wait_ms", c.max_send_wait_ms},
      {"nonzero_samples", c.nonzero_samples},
      {"received", c.received},
      {"send_cancelled", c.send_cancelled},
      {"send_expired", c.send_expired},
      {"sent", c.sent},
  };
  record["owner_observed_speech"] = "NOT_RECORDED";
  write_record(call_id, ".json", record);
}

void write_call_result(std::string_view call_id, std::string_view state, std::string_view reason) {
  auto record = base_record(call_id);
  record["reason"] = std::string(reason);
  record["state"] = std::string(state);
  write_record(call_id, "-result.json", record);
}

Diagnostic::Diagnostic(std::string call_id, CountsHandle counts)
    : call_id_(std::move(call_id)), counts_(std::move(counts)) {}

Diagnostic::~Diagnostic() {
  if (!counts_) return;
  std::lock_guard lock(counts_->mutex);
  write_diagnostic(call_id_, counts_->counts);
}

}  // namespace voice_call
