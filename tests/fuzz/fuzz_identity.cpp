// The identity files as the program reads them back: the installation
// identifier's text, the device binding and the device-key file (unprotected
// with a fixed wrapping key, the user's key being the keyring's). The first
// byte picks the file, the rest is its content. What is accepted, written the
// way the program writes it, reads back the same.
#include <cstdint>

#include "platform/protect/protect.hpp"
#include "platform/text/text.hpp"
#include "startup/voice_identity.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using hl::json::Value;

hl::protect::WrappingKey wrapping_key() {
  hl::protect::WrappingKey key{};
  key.fill(fuzz::WRAPPING_KEY_BYTE);
  return key;
}

Value expected_binding() {
  return Value{
      {"installation_id", std::string(fuzz::OWN_SEAT)},
      {"public_key_b64", hl::crypto::base64_encode(
                             hl::crypto::SigningKey::from_seed(fuzz::seat_seed()).public_key())}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const hl::protect::WrappingKey key = wrapping_key();
  static const Value binding = expected_binding();
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto id = voice_identity::installation_id_from(bytes, voice_identity::INSTALLATION_ID_FILE);
      if (!id) break;
      if (id->empty() || hl::text::trim(*id) != *id) fuzz::broken("identifier not trimmed");
      auto again =
          voice_identity::installation_id_from(*id + "\n", voice_identity::INSTALLATION_ID_FILE);
      if (!again || *again != *id) fuzz::broken("identifier does not read back the same");
      break;
    }
    case 1: {
      if (!voice_identity::binding_matches(bytes, binding)) break;
      if (*hl::json::parse(bytes) != binding) fuzz::broken("accepted another binding");
      if (!voice_identity::binding_matches(hl::json::compact(binding), binding))
        fuzz::broken("binding does not read back the same");
      break;
    }
    case 2: {
      auto plain = hl::protect::unprotect_with(key, hl::crypto::as_bytes(bytes));
      if (!plain) break;
      const hl::crypto::Bytes seed = *plain;
      auto device_key = voice_identity::device_key_from(std::move(*plain));
      if (!device_key) break;
      auto blob = hl::protect::protect_with(key, seed);
      if (!blob) fuzz::broken("protect");
      auto reread = hl::protect::unprotect_with(key, *blob);
      if (!reread || *reread != seed) fuzz::broken("device key does not read back the same");
      auto reloaded = voice_identity::device_key_from(std::move(*reread));
      if (!reloaded || reloaded->public_key() != device_key->public_key())
        fuzz::broken("device key changed");
      break;
    }
  }
  return 0;
}
