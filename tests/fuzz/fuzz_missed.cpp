// The missed-call history reply ("/v2/missed") and its clear reply.
#include <cstdint>

#include "calls/missed_calls.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = hl::json::parse(fuzz::text(data, size));
  if (!reply) return 0;
  static const std::vector<std::string> callable = {"install-a", "install-b", "install-c"};
  if (auto history = missed_calls::parse(*reply, callable)) {
    if (history->entries.size() > missed_calls::kMaxListed) fuzz::broken("too many entries kept");
    for (const auto& entry : history->entries) {
      if (entry.id.empty() || entry.id.size() > missed_calls::kMaxIdBytes) fuzz::broken("entry id");
      if (!std::binary_search(callable.begin(), callable.end(), entry.caller)) fuzz::broken("caller kept");
    }
  }
  (void)missed_calls::clear_confirmed(*reply);
  return 0;
}
