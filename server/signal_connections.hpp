// The connections of the HTTPS front. One thread accepts and watches every
// connection while it waits for its client (the TLS handshake, a request's
// bytes, kept-alive idle time); a worker is taken only for a step that does
// not wait: reading what has arrived, or answering a request whose headers and
// body are all in. So a slow or idle client holds no worker, and any number of
// kept-alive connections share the workers in the order their requests come.
// A handshake and each request (from its first byte to its last) must finish
// within a deadline; an idle connection is closed after its idle time.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace signal_connections {

// Where the request that opens `buffered` ends, if all of it has come.
struct Frame {
  enum class Kind {
    incomplete,  // more bytes are needed
    complete,    // header_bytes + body_bytes bytes are one request
    oversized,   // a body above the limit follows the headers: dropped, the headers answered
    malformed,   // no framing we take: answered as it is, then the connection closes
  };
  Kind kind = Kind::incomplete;
  std::size_t header_bytes = 0;  // through the empty line
  std::size_t body_bytes = 0;    // its Content-Length
};
// Pure. Only Content-Length bodies are taken (the program's clients send no other).
Frame frame(std::string_view buffered, std::size_t max_header_bytes, std::size_t max_body_bytes);

struct Limits {
  std::size_t workers = 0;
  std::chrono::milliseconds deadline{0};       // a handshake; a request from its first byte
  std::chrono::milliseconds idle{0};           // between the requests of a kept-alive connection
  std::chrono::milliseconds write_stall{0};    // a reply that the client does not take
  std::size_t requests_per_connection = 0;
  std::size_t max_header_bytes = 0;
  std::size_t max_body_bytes = 0;
};

// Answers one whole request (its bytes) on a worker with the bytes of the reply;
// `close_after` asks for a last reply, `closed` tells that the connection ends.
// An empty reply closes the connection without one.
using Answer = std::function<std::string(std::string_view request, int fd, bool close_after, bool& closed)>;

class Loop {
 public:
  // Binds host:port at once (a port in use fails here) and serves on its threads.
  // `ctx` must outlive the loop.
  static hl::Result<std::unique_ptr<Loop>> start(const std::string& host, std::uint16_t port, SSL_CTX* ctx,
                                                 const Limits& limits, Answer answer);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Stops accepting, lets the steps under way finish, closes every connection.
  void stop();

 private:
  struct Impl;
  explicit Loop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace signal_connections
