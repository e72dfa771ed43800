// The command line of hearthline-signal and the client settings it prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result/result.hpp"

namespace signal_options {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8443;
  std::string data_dir;  // empty: default_data_dir()
  std::uint16_t stun_port = 19302;
  std::optional<std::string> release_version;
  std::optional<std::string> release_file;
  std::optional<std::string> downloads_url;
  std::string cert_file, key_file, ca_file;
  bool print_settings = false;
  bool help = false;
};

hl::Result<Options> parse(const std::vector<std::string>& args);
std::string usage();

// XDG_DATA_HOME, else HOME/.local/share, joined with "hearthline-signal".
hl::Result<std::string> default_data_dir();

// "https://HOST:PORT".
std::string server_url(const Options& options);
std::string downloads_url(const Options& options);

// 3 or 4 dot-separated parts of 1 to 5 digits, no leading zero: the form the
// program's release check accepts.
bool valid_release_version(const std::string& version);

// The request-signing context from HEARTHLINE_SIGNING_CONTEXT, else the
// built-in default; 25 printable ASCII bytes.
hl::Result<std::string> signing_context();

struct Settings {
  std::string server_url, ca_file, issuer_public_key, signing_context, stun_host, downloads_url;
};
// NAME='value' lines, one a line, quoted for a POSIX shell.
std::string settings_text(const Settings& settings);

}  // namespace signal_options
