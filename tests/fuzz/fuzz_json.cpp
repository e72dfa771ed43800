// The strict JSON reader and the record reader: any bytes are refused or read,
// and what is read survives a round trip through the compact writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = hl::json::parse(text);
  auto tree = hl::json::parse_tree(text);
  // Both readers apply the same rules.
  if (value.ok() != tree.ok()) std::abort();
  if (!value) return 0;
  auto again = hl::json::parse(hl::json::compact(*value));
  if (!again || *again != *value) std::abort();
  if (tree->to_value() != *value) std::abort();
  auto record = hl::json::Record::open(*tree, "Fuzz", {"a", "b"}, {"c"});
  if (record) {
    (void)record->text("a");
    (void)record->u64("b");
    (void)record->optional_text("c");
    (void)record->record("b", "Inner", {"x"});
    (void)record->texts("a");
  }
  return 0;
}
