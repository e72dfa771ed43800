// hearthline-signal: the signalling server stand-in, its release feed and a
// STUN responder. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "server/signal_files.hpp"
#include "server/signal_http.hpp"
#include "server/signal_issuer.hpp"
#include "server/signal_options.hpp"
#include "server/signal_protocol.hpp"
#include "server/signal_service.hpp"
#include "server/signal_store.hpp"
#include "server/signal_stun.hpp"
#include "server/signal_tls.hpp"
#include "startup/update_release.hpp"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "hearthline-signal: %s\n", text.c_str());
  return 1;
}

hl::Result<std::string> file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return hl::Error::other("Cannot read " + path);
  return hl::crypto::hex_lower(hl::crypto::sha256(hl::crypto::as_bytes(bytes.str())));
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = signal_options::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "hearthline-signal: %s\n%s", parsed.error().display().c_str(),
                 signal_options::usage().c_str());
    return 2;
  }
  signal_options::Options options = *parsed;
  if (options.help) {
    std::fputs(signal_options::usage().c_str(), stdout);
    return 0;
  }
  auto context = signal_options::signing_context();
  if (!context) return fail(context.error().display());
  if (options.data_dir.empty()) {
    auto folder = signal_options::default_data_dir();
    if (!folder) return fail(folder.error().display());
    options.data_dir = *folder;
  }
  if (auto made = signal_files::prepare(options.data_dir); !made) return fail(made.error().display());

  auto issuer = signal_issuer::Issuer::load_or_create(signal_files::path(options.data_dir, signal_files::ISSUER_SEED));
  if (!issuer) return fail(issuer.error().display());
  auto tls = options.cert_file.empty()
                 ? signal_tls::prepare(options.data_dir, options.host)
                 : signal_tls::given(options.cert_file, options.key_file, options.ca_file);
  if (!tls) return fail(tls.error().display());

  if (options.print_settings) {
    std::fputs(signal_options::settings_text({signal_options::server_url(options), tls->ca_file,
                                              (*issuer)->public_key_b64(), *context, options.host,
                                              signal_options::downloads_url(options)})
                   .c_str(),
               stdout);
    return 0;
  }

  signal_service::Config config{*context, std::nullopt};
  std::optional<signal_http::Download> download;
  if (options.release_version) {
    std::string sha256 = hl::crypto::hex_lower(hl::crypto::sha256({}));
    if (options.release_file) {
      auto digest = file_sha256(*options.release_file);
      if (!digest) return fail(digest.error().display());
      sha256 = *digest;
      if (!options.downloads_url) {
        // The one file stands in for every platform's download.
        download = signal_http::Download{{}, *options.release_file};
        for (const update_release::Platform& platform : update_release::PLATFORMS)
          download->paths.push_back(
              update_release::download_address(signal_protocol::DOWNLOADS_PATH, *options.release_version, platform));
      }
    }
    config.release = signal_service::Release{*options.release_version, signal_options::downloads_url(options), sha256};
  }

  auto store = signal_store::Store::open(signal_files::path(options.data_dir, signal_files::DATABASE));
  if (!store) return fail(store.error().display());
  signal_service::Service service(std::move(*store), **issuer, config);

  // Signals are taken by sigtimedwait below, so every thread started from here blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto stun = signal_stun::Responder::start(options.host, options.stun_port);
  if (!stun) return fail(stun.error().display());
  auto front = signal_http::Front::start(
      options.host, options.port, *tls, service,
      std::string(signal_protocol::DOWNLOADS_PATH) + std::string(signal_protocol::FEED_NAME), download);
  if (!front) return fail(front.error().display());
  std::printf("hearthline-signal listening on %s (STUN udp %s:%u, data %s)\n",
              signal_options::server_url(options).c_str(), options.host.c_str(), options.stun_port,
              options.data_dir.c_str());
  std::fflush(stdout);

  while (true) {
    timespec second{1, 0};
    int sig = sigtimedwait(&stop_signals, nullptr, &second);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  (*front)->stop();
  (*stun)->stop();
  return 0;
}
