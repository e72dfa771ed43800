// The seat's device identity: installation identifier, protected Ed25519 device
// key and the binding of the two, and the signed requests to the signalling
// server. prepare() blocks on files and the keyring only (no network); an
// Identity is immutable and safe to share between threads and requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "platform/net/https.hpp"
#include "platform/result/result.hpp"
#include "platform/runtime/task.hpp"

namespace voice_identity {

// Error texts (kind Other).
inline constexpr std::string_view INSTALLATION_IDENTITY_MISSING =
    "Installation identity is missing. Restore the existing profile; setup will not create a "
    "replacement.";
inline constexpr std::string_view INSTALLATION_ID_EMPTY = "INSTALLATION_ID_EMPTY";
inline constexpr std::string_view DEVICE_KEY_MISSING =
    "The saved device key is missing. Restore this Windows user profile; setup will not replace "
    "your identity.";
inline constexpr std::string_view DEVICE_KEY_GENERATION_FAILED = "Device key generation failed";
inline constexpr std::string_view DEVICE_KEY_INVALID = "Device key invalid; recovery required";
inline constexpr std::string_view DEVICE_IDENTITY_MISMATCH =
    "Device identity mismatch. Restore the original installation and key.";
inline constexpr std::string_view SIGNALING_RESPONSE_TOO_LARGE = "Signaling response too large";
inline constexpr std::string_view SERVER_RESPONSE_TOO_LARGE = "Server response too large";
inline constexpr std::string_view SIGNALING_ADDRESS_NOT_HTTPS =
    "The signalling server address must start with https://";
inline constexpr std::string_view PROTECT_INPUT_TOO_LARGE = "Data to protect is 4 GiB or larger";
inline constexpr std::string_view CLOCK_BEFORE_1970 = "System clock is set before 1970";

// Display texts of the ApiError codes that have a sentence.
inline constexpr std::string_view REQUEST_TIME_TEXT =
    "The computer clock differs from the server. Correct Windows date and time, then try again.";
inline constexpr std::string_view KEY_ALREADY_BOUND_TEXT =
    "Calling is bound to another device key. Restore the original Windows profile; your "
    "identity will not be replaced.";

inline constexpr std::string_view INSTALLATION_ID_FILE = "installation-id.txt";
inline constexpr std::string_view DEVICE_KEY_FILE = "device-key.dpapi";
inline constexpr std::string_view DEVICE_BINDING_FILE = "device-binding.json";

// Replies larger than this are refused.
inline constexpr std::uint64_t RESPONSE_LIMIT = 2'000'000;
// Limit on each whole signed request.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{8};

// The installation identifier in the Beta folder, trimmed of white space.
hl::Result<std::string> load_installation_id();

// What the identity files read back are checked by, once read (and the key
// file unprotected): the identifier's text as read from `file`, the device
// key's seed (wiped here), and the binding's text against the binding the
// identifier and key make.
hl::Result<std::string> installation_id_from(std::string_view text, const std::filesystem::path& file);
hl::Result<hl::crypto::SigningKey> device_key_from(hl::crypto::Bytes plain);
hl::Status binding_matches(std::string_view stored, const hl::json::Value& expected);

// Protects (or unprotects) bytes for the current user; plaintext copies made
// on the way are wiped.
hl::Result<hl::crypto::Bytes> crypt(std::span<const std::uint8_t> bytes, bool protect);

// ApiError display text of a server error code.
std::string api_error_text(std::string_view code);
// The error of a reply outside 2xx: kind Api, text() the code, display() its sentence.
hl::Error api_error(std::string code);

class Identity {
 public:
  // Loads or creates the identifier, the device key and the binding, and
  // verifies that they belong together.
  static hl::Result<Identity> prepare();

  const std::string& installation_id() const { return installation_id_; }
  const hl::crypto::PublicKey& public_key() const { return public_key_; }

  // Signs {"body","installation_id","nonce","route","timestamp","version"} and
  // posts it to the server's base address followed by route. The identity must
  // outlive the awaited task.
  hl::rt::Task<hl::Result<hl::json::Value>> request(std::string route,
                                                     hl::json::Value body) const;
  // The same signed request, handing back the reply's status and body as they came,
  // unparsed whatever the status; the time limit and the size limit still hold.
  hl::rt::Task<hl::Result<hl::net::Response>> raw_request(std::string route,
                                                           hl::json::Value body) const;

 private:
  Identity(std::string installation_id, hl::net::Client client, hl::crypto::SigningKey key);

  std::string installation_id_;
  hl::net::Client client_;
  std::shared_ptr<const hl::crypto::SigningKey> key_;
  hl::crypto::PublicKey public_key_{};
};

}  // namespace voice_identity
