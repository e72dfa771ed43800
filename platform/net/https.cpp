#include "platform/net/https.hpp"

#include <algorithm>
#include <cctype>

namespace hl::net {

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return &h.value;
  }
  return nullptr;
}

struct Client::Impl {
  ClientOptions options;
};

Result<Client> Client::create(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  return Client(std::move(impl));
}

rt::Task<Result<Response>> Client::send(Request request) const {
  co_return Error::http("HTTPS client not built yet");
}

rt::Task<Result<Response>> Client::get(std::string url, Headers headers,
                                       std::optional<BodyLimit> limit) const {
  return send(Request{"GET", std::move(url), std::move(headers), {}, std::move(limit)});
}

rt::Task<Result<Response>> Client::post(std::string url, Headers headers, std::string body,
                                        std::optional<BodyLimit> limit) const {
  return send(Request{"POST", std::move(url), std::move(headers), std::move(body), std::move(limit)});
}

}  // namespace hl::net
