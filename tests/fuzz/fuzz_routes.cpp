// The bodies of the server's routes behind the envelope check: a fresh store
// per input, then one request per line, each led by two bytes (the route, and
// the seat with the seconds the clock moves on first). "@CODE" and "@CALL" in
// a body stand for the last pairing code and call identifier that a reply
// named, so that a sequence can reach ringing, answered and accepted states.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "server/signal_issuer.hpp"
#include "server/signal_service.hpp"
#include "server/signal_store.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using hl::json::Value;

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

std::unique_ptr<signal_store::Store> fresh_store(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  auto store = signal_store::Store::open(file.string());
  if (!store) fuzz::broken("store");
  for (std::string_view seat : fuzz::SEATS)
    if (!(*store)->add_seat(
            {std::string(seat), "key-" + std::string(seat), "entitlement-fuzz", fuzz::NOW}))
      fuzz::broken("seat");
  return std::move(*store);
}

// Every reply is one compact JSON object; a refusal names its code; a
// request the server cannot serve (500) is a fault of the server.
void check(const signal_service::Reply& reply) {
  if (reply.status == 500) fuzz::broken("internal error for a request");
  if (reply.status < 200 || reply.status > 599) fuzz::broken("status out of range");
  auto body = hl::json::parse(reply.body);
  if (!body || !body->is_object()) fuzz::broken("reply not a JSON object");
  if (hl::json::compact(*body) != reply.body) fuzz::broken("reply not written compactly");
  if (reply.status != 200) {
    auto code = body->find("error");
    if (code == body->end() || !code->is_string() || code->get_ref<const std::string&>().empty())
      fuzz::broken("refusal without a code");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folder = [] {
    const fs::path f = fuzz::data_folder() / "routes";
    fs::create_directories(f);
    hl::crypto::Seed seed{};
    seed.fill(9);
    std::FILE* out = std::fopen((f / "issuer.seed").c_str(), "wb");
    if (!out || std::fwrite(seed.data(), 1, seed.size(), out) != seed.size())
      fuzz::broken("issuer seed");
    std::fclose(out);
    return f;
  }();
  static const auto issuer = [] {
    auto loaded = signal_issuer::Issuer::load_or_create((folder / "issuer.seed").string());
    if (!loaded) fuzz::broken("issuer");
    return std::move(*loaded);
  }();
  signal_service::Service service(fresh_store(folder / "state.sqlite3"), *issuer,
                                  {HEARTHLINE_DEFAULT_SIGNING_CONTEXT, {}});
  const auto& routes = fuzz::routes();
  std::string code, call;
  std::int64_t now = fuzz::NOW;
  std::string_view rest = fuzz::text(data, size);
  for (int line = 0; !rest.empty() && line < 32; ++line) {
    const std::size_t end = rest.find('\n');
    std::string_view request = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (request.size() < 2) continue;
    const auto& route = routes[static_cast<std::uint8_t>(request[0]) % routes.size()];
    const auto seat_byte = static_cast<std::uint8_t>(request[1]);
    const std::string seat(fuzz::SEATS[seat_byte % std::size(fuzz::SEATS)]);
    now += seat_byte / std::size(fuzz::SEATS);
    std::string text(request.substr(2));
    replace_all(text, "@CODE", code);
    replace_all(text, "@CALL", call);
    auto body = hl::json::parse(text);
    if (!body) continue;
    const auto reply = service.dispatch(route, seat, *body, now);
    check(reply);
    if (reply.status != 200) continue;
    const Value answer = *hl::json::parse(reply.body);
    if (auto c = answer.find("code"); c != answer.end() && c->is_string())
      code = c->get<std::string>();
    if (auto c = answer.find("call_id"); c != answer.end() && c->is_string())
      call = c->get<std::string>();
  }
  return 0;
}
