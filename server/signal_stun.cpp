#include "server/signal_stun.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace signal_stun {

namespace {

constexpr std::uint16_t BINDING_REQUEST = 0x0001;
constexpr std::uint16_t BINDING_SUCCESS = 0x0101;
constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
constexpr std::uint16_t MAPPED_ADDRESS = 0x0001;
constexpr std::uint16_t XOR_MAPPED_ADDRESS = 0x0020;
constexpr std::uint16_t FINGERPRINT = 0x8028;
constexpr std::uint32_t FINGERPRINT_XOR = 0x5354554E;
constexpr std::size_t HEADER = 20;

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

void address_attribute(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint16_t port,
                       std::uint32_t address) {
  put16(out, type);
  put16(out, 8);
  out.push_back(0);
  out.push_back(0x01);  // IPv4
  put16(out, port);
  put32(out, address);
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> request,
                                                const sockaddr_in& from) {
  if (request.size() < HEADER || (request[0] & 0xC0) != 0) return std::nullopt;
  std::uint16_t length = get16(request, 2);
  if (get16(request, 0) != BINDING_REQUEST || length % 4 != 0 || HEADER + length != request.size())
    return std::nullopt;
  bool rfc5389 = get32(request, 4) == MAGIC_COOKIE;
  // Attributes must tile the body exactly.
  for (std::size_t at = HEADER; at < request.size();) {
    if (at + 4 > request.size()) return std::nullopt;
    std::size_t value = get16(request, at + 2);
    at += 4 + ((value + 3) & ~std::size_t(3));
    if (at > request.size()) return std::nullopt;
  }

  std::uint16_t port = ntohs(from.sin_port);
  std::uint32_t address = ntohl(from.sin_addr.s_addr);
  std::vector<std::uint8_t> out;
  put16(out, BINDING_SUCCESS);
  put16(out, 0);  // length, set below
  out.insert(out.end(), request.begin() + 4, request.begin() + HEADER);  // cookie and transaction
  if (rfc5389) {
    address_attribute(out, XOR_MAPPED_ADDRESS, static_cast<std::uint16_t>(port ^ (MAGIC_COOKIE >> 16)),
                      address ^ MAGIC_COOKIE);
  }
  address_attribute(out, MAPPED_ADDRESS, port, address);
  if (rfc5389) {
    std::size_t body = out.size() - HEADER + 8;
    out[2] = static_cast<std::uint8_t>(body >> 8);
    out[3] = static_cast<std::uint8_t>(body);
    std::uint32_t fingerprint = crc32(out) ^ FINGERPRINT_XOR;
    put16(out, FINGERPRINT);
    put16(out, 4);
    put32(out, fingerprint);
  } else {
    std::size_t body = out.size() - HEADER;
    out[2] = static_cast<std::uint8_t>(body >> 8);
    out[3] = static_cast<std::uint8_t>(body);
  }
  return out;
}

hl::Result<std::unique_ptr<Responder>> Responder::start(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return hl::Error::other("STUN needs an IPv4 listen address: " + host);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return hl::Error::os_from_errno("STUN socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto e = hl::Error::os_from_errno("STUN bind " + host + ":" + std::to_string(port));
    ::close(fd);
    return e;
  }
  std::unique_ptr<Responder> responder(new Responder(fd));
  responder->thread_ = std::thread([r = responder.get()] { r->serve(); });
  return responder;
}

Responder::Responder(int fd) : fd_(fd) {}

Responder::~Responder() {
  stop();
  ::close(fd_);
}

void Responder::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void Responder::serve() {
  std::vector<std::uint8_t> buffer(2048);
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0 || from.sin_family != AF_INET) continue;
    auto reply = answer(std::span(buffer.data(), static_cast<std::size_t>(n)), from);
    if (reply)
      (void)::sendto(fd_, reply->data(), reply->size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                     from_len);
  }
}

}  // namespace signal_stun
