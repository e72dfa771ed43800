// The STUN responder: binding requests answered with the sender's address,
// malformed datagrams dropped without stopping it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>

#include <stun/stunagent.h>
#include <stun/usages/bind.h>

#include "server/signal_stun.hpp"
#include "tests/server/signal_harness.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes binding_request(const std::array<std::uint8_t, 12>& transaction, bool cookie = true) {
  Bytes b = {0x00, 0x01, 0x00, 0x00};
  if (cookie) b.insert(b.end(), {0x21, 0x12, 0xA4, 0x42});
  else b.insert(b.end(), {1, 2, 3, 4});
  b.insert(b.end(), transaction.begin(), transaction.end());
  return b;
}

std::uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct Mapped {
  std::uint32_t address;
  std::uint16_t port;
};

// The XOR-MAPPED-ADDRESS of a response, after checking its frame and FINGERPRINT.
std::optional<Mapped> xor_mapped(const Bytes& r) {
  if (r.size() < 20 || u16(r, 0) != 0x0101 || u16(r, 2) + 20u != r.size()) return std::nullopt;
  std::optional<Mapped> mapped;
  bool fingerprint_ok = false;
  for (std::size_t at = 20; at + 4 <= r.size();) {
    std::uint16_t type = u16(r, at), len = u16(r, at + 2);
    if (type == 0x0020 && len == 8 && r[at + 5] == 0x01)
      mapped = Mapped{u32(r, at + 8) ^ 0x2112A442u, static_cast<std::uint16_t>(u16(r, at + 6) ^ 0x2112)};
    if (type == 0x8028 && len == 4)
      fingerprint_ok = (signal_stun::crc32(std::span(r.data(), at)) ^ 0x5354554Eu) == u32(r, at + 4);
    at += 4 + ((len + 3u) & ~3u);
  }
  return fingerprint_ok ? mapped : std::nullopt;
}

class StunClient {
 public:
  StunClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
  }
  ~StunClient() { ::close(fd_); }
  const sockaddr_in& local() const { return local_; }

  std::optional<Bytes> exchange(const std::string& host, const Bytes& request, int wait_ms = 5000) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(19302);
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    Bytes buffer(1500);
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_;
  sockaddr_in local_{};
};

TEST(Stun, AnswersABindingRequestWithTheMappedAddress) {
  signal_harness::Server server;
  server.start();
  StunClient client;
  std::array<std::uint8_t, 12> transaction = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto response = client.exchange(server.host(), binding_request(transaction));
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(std::equal(transaction.begin(), transaction.end(), response->begin() + 8));
  auto mapped = xor_mapped(*response);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->address, ntohl(client.local().sin_addr.s_addr));
  EXPECT_EQ(mapped->port, ntohs(client.local().sin_port));
}

// The ICE library's own STUN agent, set up as its candidate discovery sets it
// up, accepts the answer and reads the mapped address from it.
TEST(Stun, TheIceLibraryAcceptsTheAnswer) {
  signal_harness::Server server;
  server.start();
  for (auto flags : {StunAgentUsageFlags(0), STUN_AGENT_USAGE_USE_FINGERPRINT}) {
    StunAgent agent;
    stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389, flags);
    StunMessage request;
    Bytes buffer(STUN_MAX_MESSAGE_SIZE);
    std::size_t length = stun_usage_bind_create(&agent, &request, buffer.data(), buffer.size());
    ASSERT_GT(length, 0u);
    buffer.resize(length);
    StunClient client;
    auto response = client.exchange(server.host(), buffer);
    ASSERT_TRUE(response.has_value()) << flags;
    StunMessage message;
    ASSERT_EQ(stun_agent_validate(&agent, &message, response->data(), response->size(), nullptr, nullptr),
              STUN_VALIDATION_SUCCESS)
        << flags;
    sockaddr_storage mapped{}, alternate{};
    socklen_t mapped_len = sizeof mapped, alternate_len = sizeof alternate;
    ASSERT_EQ(stun_usage_bind_process(&message, reinterpret_cast<sockaddr*>(&mapped), &mapped_len,
                                      reinterpret_cast<sockaddr*>(&alternate), &alternate_len),
              STUN_USAGE_BIND_RETURN_SUCCESS)
        << flags;
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(mapped);
    EXPECT_EQ(v4.sin_addr.s_addr, client.local().sin_addr.s_addr);
    EXPECT_EQ(v4.sin_port, client.local().sin_port);
  }
}

TEST(Stun, DropsMalformedDatagramsAndKeepsAnswering) {
  signal_harness::Server server;
  server.start();
  StunClient client;
  std::array<std::uint8_t, 12> transaction{};
  Bytes wrong_length = binding_request(transaction);
  wrong_length[3] = 8;
  Bytes attribute_overrun = binding_request(transaction);
  attribute_overrun[3] = 4;
  attribute_overrun.insert(attribute_overrun.end(), {0x80, 0x22, 0x00, 0x40});
  Bytes not_a_request = binding_request(transaction);
  not_a_request[1] = 0x11;
  for (const Bytes& junk : {Bytes{0x16, 0x03, 0x01}, wrong_length, attribute_overrun, not_a_request})
    EXPECT_FALSE(client.exchange(server.host(), junk, 200).has_value());
  EXPECT_TRUE(client.exchange(server.host(), binding_request(transaction)).has_value());
}

TEST(Stun, OlderClientsWithoutTheCookieGetAMappedAddress) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(4242);
  from.sin_addr.s_addr = htonl(0x7F000005);
  auto response = signal_stun::answer(binding_request({}, false), from);
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->size(), 32u);
  EXPECT_EQ(u16(*response, 20), 0x0001);  // MAPPED-ADDRESS
  EXPECT_EQ(u16(*response, 26), 4242);
  EXPECT_EQ(u32(*response, 28), 0x7F000005u);
}

}  // namespace
