// The routes of the signalling server stand-in: verifies each signed request
// (envelope, key bound to the seat on first use, nonce not seen before), then
// answers it from the store. Thread-safe: one request at a time holds the
// store, waiting at most a few seconds for it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "server/signal_issuer.hpp"
#include "server/signal_store.hpp"

namespace signal_service {

struct Reply {
  int status = 200;
  std::string body;  // JSON text
};

Reply error_reply(int status, std::string_view code);

// One version for every platform of the feed, each at its own download address.
struct Release {
  std::string version;
  std::string downloads_base;  // the addresses the feed names are under it
  std::string sha256;          // lower-case hex of the setup file
};

struct Config {
  std::string signing_context;
  std::optional<Release> release;
};

class Service {
 public:
  // The issuer must outlive the service.
  Service(std::unique_ptr<signal_store::Store> store, const signal_issuer::Issuer& issuer, Config config);

  // A POST to `route` with its body and the public-key header; now in Unix seconds.
  Reply post(std::string_view route, std::string_view body, std::string_view key_header,
             std::int64_t now);
  // The release feed document.
  Reply feed() const;
  // True for the routes that take a signed request.
  static bool signed_route(std::string_view route);

  // The work of an authenticated request from `seat` (the seat is already
  // known to the store); for tests that need their own clock.
  Reply dispatch(std::string_view route, const std::string& seat, const hl::json::Value& body,
                 std::int64_t now);

 private:
  hl::Result<Reply> run(std::string_view route, const std::string& seat, const hl::json::Value& body,
                        std::int64_t now);
  hl::Status sweep(std::int64_t now);
  hl::Result<Reply> poll(const std::string& seat, std::int64_t now);
  hl::Result<Reply> call(const std::string& seat, const hl::json::Value& body, std::int64_t now);
  hl::Result<Reply> change_call(std::string_view route, const std::string& seat,
                                const hl::json::Value& body, std::int64_t now);
  hl::Result<Reply> missed(const std::string& seat, std::int64_t now);
  hl::Result<Reply> missed_clear(const std::string& seat);
  hl::Result<Reply> pair(std::string_view action, const std::string& seat, const hl::json::Value& body,
                         std::int64_t now);
  hl::Result<Reply> pair_create(const std::string& seat, const hl::json::Value& body, std::int64_t now);
  hl::Result<Reply> pair_lookup(bool accept, const std::string& seat, const hl::json::Value& body,
                                std::int64_t now);
  hl::Result<Reply> pair_owned(bool revoke, const std::string& seat, const hl::json::Value& body,
                               std::int64_t now);
  hl::Result<Reply> introduction(const std::string& seat, std::int64_t now);
  hl::Result<hl::json::Value> contacts_json(const std::string& seat);

  std::unique_ptr<signal_store::Store> store_;
  const signal_issuer::Issuer& issuer_;
  Config config_;
  std::timed_mutex mutex_;
  // The second of the last sweep: its changes depend only on that second, and a
  // sweep on every poll was most of a poll's store work. Dropped on a rollback.
  std::optional<std::int64_t> swept_at_;
};

}  // namespace signal_service
