// Invitation text and invitation files: decoding any text, reading any file's
// bytes (UTF-8 or UTF-16 with its mark) and mapping every failure to an exit code.
#include <cstdint>
#include <fstream>

#include "contacts/invitation_clipboard.hpp"
#include "contacts/invitation_text.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  auto decoded = invitation_text::decode(text);
  if (decoded) {
    auto encoded = invitation_text::encode(*decoded);
    if (!encoded) fuzz::broken("a decoded payload does not encode");
    auto again = invitation_text::decode(*encoded);
    if (!again || *again != *decoded) fuzz::broken("invitation round trip");
  } else if (int code = invitation_clipboard::error_code(decoded.error()); code < 20 || code > 32) {
    fuzz::broken("exit code out of range");
  }

  const auto file = fuzz::data_folder() / "fuzz.hearthline";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto read = invitation_text::read_file(file);
  if (read) {
    if (!invitation_text::decode(*read)) fuzz::broken("read_file returned text that does not decode");
  } else if (int code = invitation_clipboard::error_code(read.error()); code < 20 || code > 32) {
    fuzz::broken("exit code out of range");
  }
  return 0;
}
