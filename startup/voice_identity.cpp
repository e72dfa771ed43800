#include "startup/voice_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "platform/os/files.hpp"
#include "platform/protect/protect.hpp"
#include "platform/text/text.hpp"
#include "startup/product_data.hpp"
#include "startup/settings.hpp"
#include "startup/signal_routes.hpp"

namespace voice_identity {

namespace {

using Path = std::filesystem::path;

hl::Error fail(std::string_view text) { return hl::Error::other(std::string(text)); }

std::string_view as_text(const hl::crypto::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct Folders {
  Path beta;
  Path voice;
};

hl::Result<Folders> folders() {
  HL_TRY_ASSIGN(Path beta, product_data::authority_directory());
  Path parent = beta.parent_path();
  if (parent.empty()) return fail(product_data::STATE_DIRECTORY_MISSING);
  return Folders{beta, parent / "Voice"};
}

// Plaintext seed of the device key, wiped however it goes out of scope.
struct WipedSeed {
  hl::crypto::Seed bytes{};
  ~WipedSeed() { hl::crypto::wipe(bytes); }
};

// Publishes a newly generated, protected seed as the key file. The file is only
// ever created, never replaced: when another process published first, its key is
// the one loaded afterwards.
hl::Status create_device_key(const Path& key_path) {
  hl::crypto::Bytes blob;
  {
    WipedSeed seed;
    if (!hl::crypto::random_bytes(seed.bytes)) return fail(DEVICE_KEY_GENERATION_FAILED);
    HL_TRY_ASSIGN(blob, crypt(seed.bytes, true));
  }
  const Path temporary = key_path.parent_path() / (hl::crypto::uuid_v4() + ".tmp");
  HL_TRY(hl::os::create_once(key_path, as_text(blob), temporary));
  return {};
}

hl::Result<hl::crypto::SigningKey> load_device_key(const Path& key_path) {
  HL_TRY_ASSIGN(std::string blob, hl::os::read_file(key_path));
  HL_TRY_ASSIGN(hl::crypto::Bytes plain, crypt(hl::crypto::as_bytes(blob), false));
  return device_key_from(std::move(plain));
}

hl::Status check_binding(const Path& binding_path, const hl::json::Value& expected) {
  HL_TRY_ASSIGN(bool present, hl::os::exists(binding_path));
  if (!present) {
    return product_data::publish_new(binding_path, hl::json::compact(expected));
  }
  HL_TRY_ASSIGN(std::string stored, hl::os::read_file(binding_path));
  return binding_matches(stored, expected);
}

hl::Result<std::int64_t> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail(CLOCK_BEFORE_1970);
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

hl::Result<std::string> load_installation_id() {
  HL_TRY_ASSIGN(Path beta, product_data::authority_directory());
  const Path file = beta / INSTALLATION_ID_FILE;
  HL_TRY_ASSIGN(std::string text, hl::os::read_file(file));
  return installation_id_from(text, file);
}

hl::Result<std::string> installation_id_from(std::string_view text, const std::filesystem::path& file) {
  // Read as text: bytes that are not UTF-8 fail the read rather than give an
  // identifier that never matches its binding.
  if (!hl::text::valid_utf8(text)) return hl::Error::os(EILSEQ, "read " + file.string());
  std::string trimmed(hl::text::trim(text));
  if (trimmed.empty()) return fail(INSTALLATION_ID_EMPTY);
  return trimmed;
}

hl::Result<hl::crypto::SigningKey> device_key_from(hl::crypto::Bytes plain) {
  if (plain.size() != hl::crypto::Seed{}.size()) {
    hl::crypto::wipe(plain);
    return fail(DEVICE_KEY_INVALID);
  }
  WipedSeed seed;
  std::copy(plain.begin(), plain.end(), seed.bytes.begin());
  hl::crypto::wipe(plain);
  return hl::crypto::SigningKey::from_seed(seed.bytes);
}

hl::Status binding_matches(std::string_view stored, const hl::json::Value& expected) {
  HL_TRY_ASSIGN(hl::json::Value parsed, hl::json::parse(stored));
  if (parsed != expected) return fail(DEVICE_IDENTITY_MISMATCH);
  return {};
}

hl::Result<hl::crypto::Bytes> crypt(std::span<const std::uint8_t> bytes, bool protect) {
  if (bytes.size() >= (std::uint64_t{1} << 32)) return fail(PROTECT_INPUT_TOO_LARGE);
  return protect ? hl::protect::protect(bytes) : hl::protect::unprotect(bytes);
}

std::string api_error_text(std::string_view code) {
  if (code == signal_routes::ERROR_REQUEST_TIME) return std::string(REQUEST_TIME_TEXT);
  if (code == signal_routes::ERROR_KEY_ALREADY_BOUND) return std::string(KEY_ALREADY_BOUND_TEXT);
  return std::string(code);
}

hl::Error api_error(std::string code) {
  std::string display = api_error_text(code);
  return hl::Error::api(std::move(code), std::move(display));
}

Identity::Identity(std::string installation_id, hl::net::Client client,
                   hl::crypto::SigningKey key)
    : installation_id_(std::move(installation_id)),
      client_(std::move(client)),
      key_(std::make_shared<const hl::crypto::SigningKey>(std::move(key))),
      public_key_(key_->public_key()) {}

hl::Result<Identity> Identity::prepare() {
  HL_TRY_ASSIGN(Folders dirs, folders());
  const Path id_path = dirs.beta / INSTALLATION_ID_FILE;
  const Path key_path = dirs.voice / DEVICE_KEY_FILE;
  const Path binding_path = dirs.voice / DEVICE_BINDING_FILE;

  HL_TRY_ASSIGN(bool have_id, hl::os::exists(id_path));
  if (!have_id) {
    HL_TRY_ASSIGN(bool have_key, hl::os::exists(key_path));
    HL_TRY_ASSIGN(bool have_binding, hl::os::exists(binding_path));
    // A seat that lost only its identifier must not get a new one silently.
    if (have_key || have_binding) return fail(INSTALLATION_IDENTITY_MISSING);
    const std::string fresh = "install-" + hl::crypto::uuid_v4() + "\n";
    HL_TRY(product_data::publish_new(id_path, fresh));
  }
  HL_TRY_ASSIGN(std::string installation_id, load_installation_id());

  HL_TRY(hl::os::create_folders(dirs.voice));
  HL_TRY_ASSIGN(bool have_key, hl::os::exists(key_path));
  if (!have_key) {
    HL_TRY_ASSIGN(bool have_binding, hl::os::exists(binding_path));
    if (have_binding) return fail(DEVICE_KEY_MISSING);
    HL_TRY(create_device_key(key_path));
  }
  HL_TRY_ASSIGN(hl::crypto::SigningKey key, load_device_key(key_path));

  const hl::json::Value expected = {
      {"installation_id", installation_id},
      {"public_key_b64", hl::crypto::base64_encode(key.public_key())},
  };
  HL_TRY(check_binding(binding_path, expected));

  hl::net::ClientOptions options;
  options.request_timeout = REQUEST_TIMEOUT;
  options.extra_ca_file = settings::ca_file();
  HL_TRY_ASSIGN(hl::net::Client client, hl::net::Client::create(options));
  return Identity(std::move(installation_id), std::move(client), std::move(key));
}

hl::rt::Task<hl::Result<hl::net::Response>> Identity::raw_request(std::string route,
                                                                  hl::json::Value body) const {
  const std::string base = settings::server_url();
  // The envelope proves the seat; it must never travel in the clear.
  if (!is_https(base)) co_return fail(SIGNALING_ADDRESS_NOT_HTTPS);
  HL_CO_TRY_ASSIGN(std::int64_t timestamp, unix_now());

  const hl::json::Value envelope = {
      {"body", std::move(body)},
      {"installation_id", installation_id_},
      {"nonce", hl::crypto::uuid_v4()},
      {"route", route},
      {"timestamp", timestamp},
      {"version", signal_routes::ENVELOPE_VERSION},
  };
  const std::string payload = hl::json::compact(envelope);
  std::string message = settings::signing_context();
  message.push_back('\0');
  message += payload;
  const hl::crypto::Signature signature = key_->sign(hl::crypto::as_bytes(message));

  const hl::json::Value posted = {
      {"payload_b64", hl::crypto::base64_encode(hl::crypto::as_bytes(payload))},
      {"signature_b64", hl::crypto::base64_encode(signature)},
  };
  hl::net::Headers headers{
      {"Content-Type", "application/json"},
      {std::string(signal_routes::PUBLIC_KEY_HEADER), hl::crypto::base64_encode(public_key_)},
  };
  hl::net::BodyLimit limit{RESPONSE_LIMIT, std::string(SIGNALING_RESPONSE_TOO_LARGE),
                           std::string(SERVER_RESPONSE_TOO_LARGE)};
  co_return co_await client_.post(base + route, std::move(headers), hl::json::compact(posted),
                                  std::move(limit));
}

hl::rt::Task<hl::Result<hl::json::Value>> Identity::request(std::string route,
                                                            hl::json::Value body) const {
  HL_CO_TRY_ASSIGN(hl::net::Response reply, co_await raw_request(std::move(route), std::move(body)));
  HL_CO_TRY_ASSIGN(hl::json::Value parsed, hl::json::parse(reply.body));
  if (reply.status >= 200 && reply.status <= 299) co_return parsed;
  const auto found = parsed.is_object() ? parsed.find("error") : parsed.end();
  if (found != parsed.end() && found->is_string()) co_return api_error(found->get<std::string>());
  co_return api_error(std::string(signal_routes::ERROR_REQUEST_FAILED));
}

}  // namespace voice_identity
