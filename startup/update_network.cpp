#include "startup/update_network.hpp"

#include <exception>
#include <thread>

#include "platform/net/https.hpp"
#include "platform/runtime/task.hpp"
#include "platform/ui/shell_open.hpp"
#include "startup/settings.hpp"

namespace update_network {

namespace {

using update_release::Checked;

// Built outside the coroutine: braced initialisers inside it trip the compiler.
hl::net::ClientOptions client_options() {
  hl::net::ClientOptions options;
  options.connect_timeout = CONNECT_LIMIT;
  options.request_timeout = REQUEST_LIMIT;
  options.extra_ca_file = settings::ca_file();
  return options;
}
hl::net::Headers no_cache() { return {{"Cache-Control", "no-cache"}}; }
hl::net::BodyLimit feed_limit() {
  const std::string text(update_release::TOO_LARGE);
  return {update_release::FEED_LIMIT, text, text};
}

hl::rt::Task<Checked> fetch() {
  HL_CO_TRY_ASSIGN(hl::net::Client client, hl::net::Client::create(client_options()));
  HL_CO_TRY_ASSIGN(hl::net::Response response,
                   co_await client.get(update_release::feed_address(settings::downloads_url()), no_cache(),
                                       feed_limit()));
  if (response.status != 200) co_return hl::Error::other(std::string(update_release::SERVICE_UNAVAILABLE));
  co_return update_release::parse(response.body, update_release::CURRENT_VERSION);
}

Checked check() {
  auto runtime = hl::rt::Runtime::create(1);
  if (!runtime) return runtime.error();
  try {
    Checked result = (*runtime)->block_on(fetch());
    (*runtime)->shutdown();
    return result;
  } catch (const std::exception& e) {
    return hl::Error::other(e.what());
  }
}

}  // namespace

hl::rt::Receiver<Checked> start() {
  auto [sender, receiver] = hl::rt::channel<Checked>(1);
  std::thread([sender = std::move(sender)]() mutable { (void)sender.try_send(check()); }).detach();
  return std::move(receiver);
}

bool open(const update_release::Release& release) {
  // Only a web address may reach the opener: anything else could name a file or program.
  if (!release.url.starts_with("https://")) return false;
  return hl::ui::open_address(release.url);
}

}  // namespace update_network
