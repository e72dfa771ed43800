// audio.json and sidetone.json in the Voice folder of the product data folder.
#include <algorithm>

#include "audio/voice_audio.hpp"
#include "platform/os/files.hpp"
#include "startup/local_settings.hpp"

namespace voice_audio {

namespace {

hl::Result<std::filesystem::path> voice_file(const char* name) {
  auto folder = hl::os::product_data_folder();
  if (!folder) return hl::Error::other(std::string(text::kLocalAppDataMissing));
  return *folder / "Voice" / name;
}

hl::Result<Selection> read_selection() {
  HL_TRY_ASSIGN(auto path, selection_path());
  HL_TRY_ASSIGN(std::string bytes, hl::os::read_file(path));
  HL_TRY_ASSIGN(hl::json::Node tree, hl::json::parse_tree(bytes));
  HL_TRY_ASSIGN(auto record, hl::json::Record::open(tree, "Selection", {"input", "output"}));
  Selection out;
  HL_TRY_ASSIGN(out.input, endpoint_from(*record.node("input")));
  HL_TRY_ASSIGN(out.output, endpoint_from(*record.node("output")));
  return out;
}

}  // namespace

hl::json::Value to_json(const Endpoint& endpoint) {
  return hl::json::Value{{"id", endpoint.id}, {"name", endpoint.name}};
}

hl::Result<Endpoint> endpoint_from(const hl::json::Node& node) {
  HL_TRY_ASSIGN(auto record, hl::json::Record::open(node, "Endpoint", {"id", "name"}));
  Endpoint out;
  HL_TRY_ASSIGN(out.id, record.text("id"));
  HL_TRY_ASSIGN(out.name, record.text("name"));
  return out;
}

hl::Result<std::filesystem::path> selection_path() { return voice_file("audio.json"); }

hl::Status save(const Selection& selection) {
  HL_TRY_ASSIGN(auto path, selection_path());
  hl::json::Value value{{"input", to_json(selection.input)}, {"output", to_json(selection.output)}};
  return local_settings::write(path, hl::json::pretty(value));
}

std::optional<Selection> saved() {
  auto selection = read_selection();
  if (!selection) return std::nullopt;
  return std::move(*selection);
}

hl::Result<std::uint8_t> load_sidetone() {
  HL_TRY_ASSIGN(auto path, voice_file("sidetone.json"));
  auto bytes = hl::os::read_file(path);
  if (!bytes && bytes.error().not_found()) {
    SIDETONE.store(0, std::memory_order_relaxed);
    return std::uint8_t{0};
  }
  if (!bytes) return bytes.error();
  HL_TRY_ASSIGN(hl::json::Node tree, hl::json::parse_tree(*bytes));
  HL_TRY_ASSIGN(std::uint8_t value, hl::json::read_u8(tree));
  const std::uint8_t level = std::min(value, kMaxSidetone);
  SIDETONE.store(level, std::memory_order_relaxed);
  return level;
}

hl::Status save_sidetone(std::uint8_t level) {
  level = std::min(level, kMaxSidetone);
  HL_TRY_ASSIGN(auto path, voice_file("sidetone.json"));
  HL_TRY(local_settings::write(path, std::to_string(level)));
  SIDETONE.store(level, std::memory_order_relaxed);
  return {};
}

}  // namespace voice_audio
