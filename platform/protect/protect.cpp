#include "platform/protect/protect.hpp"

#include <libsecret/secret.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/os/lock.hpp"
#include "platform/runtime/channel.hpp"

namespace hl::protect {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kMagic[4] = {'H', 'L', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kIdSize = 16;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kHeaderSize = sizeof kMagic + 1 + kIdSize + kNonceSize;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr auto kCallLimit = 10s;
constexpr auto kCreationLockWait = 15s;
constexpr std::string_view kCreationLock = "hearthline-data-protection";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema value{};
    value.name = "org.hearthline.DataProtection";
    value.flags = SECRET_SCHEMA_NONE;
    value.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return value;
  }();
  return &s;
}

Error protect_error(std::string_view text) {
  return Error::protect(std::string(text));
}

std::array<std::uint8_t, kIdSize> key_id(const WrappingKey& key) {
  crypto::Bytes input = {'h', 'l', '-', 'd', 'p', '-', 'i', 'd'};
  input.insert(input.end(), key.begin(), key.end());
  const auto digest = crypto::sha256(input);
  crypto::wipe(input);
  std::array<std::uint8_t, kIdSize> id;
  std::memcpy(id.data(), digest.data(), kIdSize);
  return id;
}

// Cancels the D-Bus calls made with it once the time limit has passed.
class Deadline {
 public:
  explicit Deadline(std::chrono::steady_clock::duration limit)
      : Deadline(limit, rt::oneshot<Done>()) {}
  ~Deadline() {
    done_.reset();  // ends the watcher's wait
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  struct Done {};
  Deadline(std::chrono::steady_clock::duration limit,
           std::pair<rt::Promise<Done>, rt::Future<Done>> done)
      : cancellable_(g_cancellable_new()),
        done_(std::move(done.first)),
        watcher_([this, limit, done = std::move(done.second)]() mutable {
          if (done.get_for(limit).is_empty()) g_cancellable_cancel(cancellable_);
        }) {}

  GCancellable* cancellable_;
  std::optional<rt::Promise<Done>> done_;
  std::thread watcher_;
};

Error keyring_error(GError* error, const Deadline& deadline) {
  std::string text(KEYRING_UNAVAILABLE);
  if (deadline.expired()) {
    text += ": no answer in time";
  } else if (error) {
    text += ": ";
    text += error->message;
  }
  if (error) g_error_free(error);
  return Error::protect(text);
}

// Refuses a locked or missing default collection, where storing or reading would prompt.
Status require_unlocked_default(const Deadline& deadline) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.get(), &error);
  if (!service) return keyring_error(error, deadline);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &error);
  g_object_unref(service);
  if (!collection) {
    if (error) return keyring_error(error, deadline);
    return protect_error(std::string(KEYRING_UNAVAILABLE) + ": no default collection");
  }
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) return protect_error(KEYRING_LOCKED);
  return {};
}

std::string user_attribute() {
  return std::to_string(::getuid());
}

// The stored key, or nullopt when there is none.
Result<std::optional<WrappingKey>> lookup_key() {
  Deadline deadline(kCallLimit);
  HL_TRY(require_unlocked_default(deadline));
  GError* error = nullptr;
  const std::string user = user_attribute();
  gchar* text =
      secret_password_lookup_sync(schema(), deadline.get(), &error, "user", user.c_str(), nullptr);
  if (error) {
    if (text) secret_password_free(text);
    return keyring_error(error, deadline);
  }
  if (!text) return std::optional<WrappingKey>();
  auto decoded = crypto::base64_decode(text);
  secret_password_free(text);  // wipes
  if (!decoded.ok() || decoded->size() != 32) {
    if (decoded.ok()) crypto::wipe(*decoded);
    return protect_error("the keyring holds an unusable data-protection key");
  }
  WrappingKey key;
  std::memcpy(key.data(), decoded->data(), key.size());
  crypto::wipe(*decoded);
  return std::optional<WrappingKey>(key);
}

Status store_key(const WrappingKey& key) {
  Deadline deadline(kCallLimit);
  HL_TRY(require_unlocked_default(deadline));
  std::string text = crypto::base64_encode(key);
  GError* error = nullptr;
  const std::string user = user_attribute();
  const gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, "Hearthline data protection key", text.c_str(),
      deadline.get(), &error, "user", user.c_str(), nullptr);
  crypto::wipe(text);
  if (!stored) return keyring_error(error, deadline);
  return {};
}

std::mutex key_mutex;
std::optional<WrappingKey> cached_key;

// The user's key, created on first use. Creation is serialised across
// processes so that two first starts never store two different keys.
Result<WrappingKey> user_key(bool create) {
  std::lock_guard guard(key_mutex);
  if (cached_key) return *cached_key;
  HL_TRY_ASSIGN(auto found, lookup_key());
  if (!found && create) {
    HL_TRY_ASSIGN(auto lock,
                  os::NamedLock::acquire(
                      kCreationLock,
                      std::chrono::duration_cast<std::chrono::milliseconds>(kCreationLockWait)));
    if (!lock) return protect_error("the data-protection key is being created by another process");
    HL_TRY_ASSIGN(found, lookup_key());
    if (!found) {
      WrappingKey fresh;
      HL_TRY(crypto::random_bytes(fresh));
      HL_TRY(store_key(fresh));
      HL_TRY_ASSIGN(found, lookup_key());  // read back what the keyring holds
      crypto::wipe(fresh);
      if (!found) return protect_error("the keyring did not keep the data-protection key");
    }
  }
  if (!found) return protect_error(OTHER_USER);  // no key of ours can have made it
  cached_key = *found;
  return *found;
}

}  // namespace

Result<crypto::Bytes> protect_with(const WrappingKey& key, std::span<const std::uint8_t> data) {
  crypto::Bytes blob(kHeaderSize + data.size() + kTagSize);
  std::memcpy(blob.data(), kMagic, sizeof kMagic);
  blob[4] = kVersion;
  const auto id = key_id(key);
  std::memcpy(blob.data() + 5, id.data(), kIdSize);
  HL_TRY(crypto::random_bytes(std::span(blob.data() + 5 + kIdSize, kNonceSize)));
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kHeaderSize, &written, data.data(),
                                             data.size(), blob.data(), kHeaderSize, nullptr,
                                             blob.data() + 5 + kIdSize, key.data());
  blob.resize(kHeaderSize + written);
  return blob;
}

Result<crypto::Bytes> unprotect_with(const WrappingKey& key, std::span<const std::uint8_t> blob) {
  if (blob.size() < kHeaderSize + kTagSize ||
      std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) {
    return protect_error(NOT_A_BLOB);
  }
  if (blob[4] != kVersion) return protect_error(NOT_A_BLOB);
  const auto id = key_id(key);
  if (std::memcmp(blob.data() + 5, id.data(), kIdSize) != 0) return protect_error(OTHER_USER);
  crypto::Bytes plain(blob.size() - kHeaderSize - kTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &written, nullptr, blob.data() + kHeaderSize, blob.size() - kHeaderSize,
          blob.data(), kHeaderSize, blob.data() + 5 + kIdSize, key.data()) != 0) {
    return protect_error(DAMAGED);
  }
  plain.resize(written);
  return plain;
}

Result<crypto::Bytes> protect(std::span<const std::uint8_t> data) {
  HL_TRY_ASSIGN(WrappingKey key, user_key(true));
  auto blob = protect_with(key, data);
  crypto::wipe(key);
  return blob;
}

Result<crypto::Bytes> unprotect(std::span<const std::uint8_t> blob) {
  // Header checks first: a foreign or damaged blob needs no keyring.
  if (blob.size() < kHeaderSize + kTagSize ||
      std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0 || blob[4] != kVersion) {
    return protect_error(NOT_A_BLOB);
  }
  HL_TRY_ASSIGN(WrappingKey key, user_key(false));
  auto plain = unprotect_with(key, blob);
  crypto::wipe(key);
  return plain;
}

}  // namespace hl::protect
