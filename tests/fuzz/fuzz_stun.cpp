// STUN datagrams at the server's responder: any datagram is answered with a
// well-formed binding response or dropped.
#include <arpa/inet.h>

#include <cstdint>

#include "server/signal_stun.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(40000);
  from.sin_addr.s_addr = htonl(0x7F000001);
  auto reply = signal_stun::answer(std::span(data, size), from);
  if (!reply) return 0;
  // A response: 20-byte header, success class, the request's transaction id.
  if (reply->size() < 20 || size < 20 || (*reply)[0] != 0x01 || (*reply)[1] != 0x01 ||
      !std::equal(data + 8, data + 20, reply->begin() + 8))
    fuzz::broken("malformed response");
  const std::size_t length = (static_cast<std::size_t>((*reply)[2]) << 8) | (*reply)[3];
  if (length + 20 != reply->size()) fuzz::broken("response length");
  return 0;
}
