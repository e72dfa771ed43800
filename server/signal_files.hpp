// The server's data folder: the names of the files it keeps there, and the
// folder made private (0700, its files 0600), also when it existed before with
// wider modes. Blocking file-system calls.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace signal_files {

inline constexpr std::string_view ISSUER_SEED = "issuer-ed25519.seed";
inline constexpr std::string_view DATABASE = "signal.sqlite3";
inline constexpr std::string_view CA_CERT = "ca.pem";
inline constexpr std::string_view CA_KEY = "ca-key.pem";
inline constexpr std::string_view SERVER_CERT = "server.pem";
inline constexpr std::string_view SERVER_KEY = "server-key.pem";
// Every file the server creates in its folder, SQLite's companions included.
inline constexpr std::array<std::string_view, 9> ALL = {
    ISSUER_SEED, DATABASE, "signal.sqlite3-wal", "signal.sqlite3-shm", "signal.sqlite3-journal",
    CA_CERT,     CA_KEY,   SERVER_CERT,          SERVER_KEY};

// Creates the folder and its missing parents (new ones 0700), sets the folder
// to 0700 and every regular file of ALL that is there to 0600. Links in a
// file's place are left alone; a link as the folder itself is followed.
hl::Status prepare(const std::string& folder);

// folder + "/" + name.
std::string path(const std::string& folder, std::string_view name);

}  // namespace signal_files
