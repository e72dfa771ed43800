// The server's request envelope. The first byte picks what the rest is: the
// posted body as it arrives, or a payload that is signed here with the seat's
// key first, so that the checks behind the signature are reached too; with
// its second bit, the rest starts with the public-key header and a line break.
#include <cstdint>

#include "server/signal_envelope.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

const std::string CONTEXT = HEARTHLINE_DEFAULT_SIGNING_CONTEXT;

std::string signed_body(std::string_view payload) {
  auto key = hl::crypto::SigningKey::from_seed(fuzz::seat_seed());
  hl::crypto::Bytes message(CONTEXT.begin(), CONTEXT.end());
  message.push_back(0);
  message.insert(message.end(), payload.begin(), payload.end());
  auto signature = key.sign(message);
  return hl::json::compact(hl::json::Value{
      {"payload_b64", hl::crypto::base64_encode(hl::crypto::as_bytes(payload))},
      {"signature_b64", hl::crypto::base64_encode(signature)}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string key_header =
      hl::crypto::base64_encode(hl::crypto::SigningKey::from_seed(fuzz::seat_seed()).public_key());
  std::string_view rest = fuzz::text(data + 1, size - 1);
  std::string_view header = key_header;
  if (data[0] & 2) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return 0;
    header = rest.substr(0, end);
    rest = rest.substr(end + 1);
  }
  const std::string body = (data[0] & 1) ? signed_body(rest) : std::string(rest);
  auto checked = signal_envelope::check(body, header, fuzz::ROUTE, CONTEXT, fuzz::NOW);
  if (auto* request = std::get_if<signal_envelope::Request>(&checked)) {
    if (!signal_envelope::valid_seat_id(request->installation_id) || !request->body.is_object())
      fuzz::broken("accepted an envelope the checks refuse");
    // The seat is bound to the header's text: one key, one text.
    if (request->key_b64 != header || hl::crypto::base64_encode(request->key) != header)
      fuzz::broken("accepted a key header that is not the key's own encoding");
  } else if (std::get<signal_envelope::Refusal>(checked).code.empty()) {
    fuzz::broken("refusal without a code");
  }
  return 0;
}
