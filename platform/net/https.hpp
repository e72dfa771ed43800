// The HTTPS client. Transfers run on a thread of the client's own (libcurl multi), so no
// runtime worker ever blocks; an aborted task abandons its transfer at once. Only https
// addresses are accepted, redirects are never followed, proxies come from the environment,
// and trust is the system CA store plus the PEM file named by HEARTHLINE_CA_FILE (or the
// built-in setting of that name). A Client is a shared handle: copies share one connection
// pool and one transfer thread, and it is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/runtime/task.hpp"

namespace hl::net {

// Words that the client's errors (Error::Kind::Http) contain, for callers that look.
inline constexpr const char* kTimedOut = "timed out";
inline constexpr const char* kHttpsOnly = "only https addresses are allowed";

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Size rule for a reply body: a declared Content-Length above `max_bytes` fails with
// Error::other(declared_error) before the body is read; a body that would grow past
// `max_bytes` fails with Error::other(streamed_error). Exactly max_bytes is accepted.
struct BodyLimit {
  std::uint64_t max_bytes = 0;
  std::string declared_error;
  std::string streamed_error;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  Headers headers;
  std::string body;                // sent for POST
  std::optional<BodyLimit> limit;  // none: no size limit
};

struct Response {
  long status = 0;
  Headers headers;  // of the final reply, in arrival order
  std::optional<std::uint64_t> content_length;  // as declared by the server
  std::string body;

  // First header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct ClientOptions {
  // Limit on each whole request, from connecting until the body has been read; none: no limit.
  std::optional<std::chrono::milliseconds> request_timeout = std::chrono::seconds(8);
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: curl's default (300 s)
  std::string extra_ca_file;  // extra trust anchors (PEM file); "" for none
};

class Client {
 public:
  // Fails when the extra trust anchors cannot be read or hold no certificate.
  static Result<Client> create(ClientOptions options = {});

  // Any status is a response; transport failures are Error::Kind::Http.
  rt::Task<Result<Response>> send(Request request) const;
  rt::Task<Result<Response>> get(std::string url, Headers headers,
                                 std::optional<BodyLimit> limit) const;
  rt::Task<Result<Response>> post(std::string url, Headers headers, std::string body,
                                  std::optional<BodyLimit> limit) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace hl::net
