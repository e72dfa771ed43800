#include "server/signal_options.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

#include "server/signal_protocol.hpp"

#ifndef HEARTHLINE_DEFAULT_SIGNING_CONTEXT
#error "HEARTHLINE_DEFAULT_SIGNING_CONTEXT must come from the build"
#endif

namespace signal_options {

namespace {

std::optional<std::uint16_t> port_number(const std::string& text, bool allow_zero) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535 ||
      (value == 0 && !allow_zero))
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string shell_quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string usage() {
  return "Usage: hearthline-signal [--listen ADDRESS:PORT] [--data FOLDER] [--stun-port N]\n"
         "                         [--release-version V] [--release-file SETUP]\n"
         "                         [--downloads-url URL] [--cert PEM --key PEM [--ca PEM]]\n"
         "                         [--print-settings]\n"
         "  --listen ADDRESS:PORT  HTTPS address (default 127.0.0.1:8443); STUN answers on\n"
         "                         the same address\n"
         "  --data FOLDER          state, keys and certificates (default\n"
         "                         $XDG_DATA_HOME/hearthline-signal)\n"
         "  --stun-port N          UDP port of the STUN responder (default 19302)\n"
         "  --release-version V    version the release feed offers (no feed without it)\n"
         "  --release-file SETUP   setup file whose SHA-256 the feed gives and that is\n"
         "                         served at every platform's download address\n"
         "  --downloads-url URL    downloads base address (default https://ADDRESS:PORT/downloads)\n"
         "  --cert, --key, --ca    use these PEM files instead of the generated CA\n"
         "  --print-settings       print the client settings as NAME='value' lines and exit\n";
}

hl::Result<Options> parse(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> hl::Result<std::string> {
      if (i + 1 >= args.size()) return hl::Error::other("Missing value after " + arg);
      return args[++i];
    };
    if (arg == "--print-settings") {
      o.print_settings = true;
    } else if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--listen") {
      HL_TRY_ASSIGN(std::string v, value());
      auto colon = v.rfind(':');
      if (colon == std::string::npos || colon == 0) return hl::Error::other("--listen needs ADDRESS:PORT");
      o.host = v.substr(0, colon);
      auto port = port_number(v.substr(colon + 1), false);
      in_addr addr{};
      if (o.host == "localhost") o.host = "127.0.0.1";
      if (!port || inet_pton(AF_INET, o.host.c_str(), &addr) != 1)
        return hl::Error::other("--listen needs an IPv4 ADDRESS:PORT, not " + v);
      o.port = *port;
    } else if (arg == "--data") {
      HL_TRY_ASSIGN(o.data_dir, value());
    } else if (arg == "--stun-port") {
      HL_TRY_ASSIGN(std::string v, value());
      auto port = port_number(v, false);
      if (!port) return hl::Error::other("--stun-port needs a port number, not " + v);
      o.stun_port = *port;
    } else if (arg == "--release-version") {
      HL_TRY_ASSIGN(std::string v, value());
      if (!valid_release_version(v)) return hl::Error::other("Invalid release version " + v);
      o.release_version = v;
    } else if (arg == "--release-file") {
      HL_TRY_ASSIGN(std::string v, value());
      o.release_file = v;
    } else if (arg == "--downloads-url") {
      HL_TRY_ASSIGN(std::string v, value());
      if (!v.starts_with("https://") || v.ends_with("/"))
        return hl::Error::other("--downloads-url needs an https address without a trailing slash");
      o.downloads_url = v;
    } else if (arg == "--cert") {
      HL_TRY_ASSIGN(o.cert_file, value());
    } else if (arg == "--key") {
      HL_TRY_ASSIGN(o.key_file, value());
    } else if (arg == "--ca") {
      HL_TRY_ASSIGN(o.ca_file, value());
    } else {
      return hl::Error::other("Unknown argument " + arg);
    }
  }
  if (o.cert_file.empty() != o.key_file.empty()) return hl::Error::other("--cert and --key go together");
  if (!o.ca_file.empty() && o.cert_file.empty()) return hl::Error::other("--ca needs --cert and --key");
  if (o.release_file && !o.release_version) return hl::Error::other("--release-file needs --release-version");
  return o;
}

hl::Result<std::string> default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/hearthline-signal";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::string(home) + "/.local/share/hearthline-signal";
  return hl::Error::other("No data folder: set --data, XDG_DATA_HOME or HOME");
}

std::string server_url(const Options& o) { return "https://" + o.host + ":" + std::to_string(o.port); }

std::string downloads_url(const Options& o) {
  return o.downloads_url ? *o.downloads_url : server_url(o) + std::string(signal_protocol::DOWNLOADS_PATH);
}

bool valid_release_version(const std::string& version) {
  std::size_t parts = 0, start = 0;
  while (true) {
    std::size_t dot = version.find('.', start);
    std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 5 || (part.size() > 1 && part[0] == '0')) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 3 || parts == 4;
}

hl::Result<std::string> signing_context() {
  const char* overridden = std::getenv("HEARTHLINE_SIGNING_CONTEXT");
  std::string context = overridden != nullptr && *overridden != '\0' ? overridden
                                                                     : HEARTHLINE_DEFAULT_SIGNING_CONTEXT;
  bool printable = true;
  for (char c : context) printable = printable && c >= 0x20 && c < 0x7F;
  if (context.size() != signal_protocol::SIGNING_CONTEXT_LENGTH || !printable)
    return hl::Error::other("HEARTHLINE_SIGNING_CONTEXT must be 25 printable ASCII characters");
  return context;
}

std::string settings_text(const Settings& s) {
  std::string out;
  auto line = [&](const char* name, const std::string& value) {
    out += std::string(name) + "=" + shell_quoted(value) + "\n";
  };
  line("HEARTHLINE_SERVER_URL", s.server_url);
  line("HEARTHLINE_CA_FILE", s.ca_file);
  line("HEARTHLINE_ISSUER_PUBLIC_KEY", s.issuer_public_key);
  line("HEARTHLINE_SIGNING_CONTEXT", s.signing_context);
  line("HEARTHLINE_STUN_HOST", s.stun_host);
  line("HEARTHLINE_DOWNLOADS_URL", s.downloads_url);
  return out;
}

}  // namespace signal_options
