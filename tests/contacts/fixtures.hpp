// Signed introductions and throw-away data folders for the contact tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "contacts/kyr_introduction.hpp"
#include "platform/crypto/crypto.hpp"

namespace fixtures {

inline hl::crypto::SigningKey issuer_key(std::uint8_t fill = 7) {
  hl::crypto::Seed seed;
  seed.fill(fill);
  return hl::crypto::SigningKey::from_seed(seed);
}

inline std::string issuer_public_b64(std::uint8_t fill = 7) {
  return hl::crypto::base64_encode(issuer_key(fill).public_key());
}

inline kyr_introduction::KyrAuthorizedIntroduction unsigned_introduction(
    std::string seat = "install-seat-a", std::uint64_t issued = 100, std::uint64_t expires = 4000000000) {
  kyr_introduction::KyrAuthorizedIntroduction in;
  in.introduction = {"hearthline-introduction-v1", "intro-1", std::move(seat), "establish-contact",
                     issued, expires, "n1"};
  in.kyr_issuer_id = "issuer-1";
  in.seat_entitlement_id = "ent-1";
  return in;
}

inline void sign(kyr_introduction::KyrAuthorizedIntroduction& in, std::uint8_t fill = 7) {
  auto payload = kyr_introduction::canonical_payload(in);
  EXPECT_TRUE(payload.ok());
  in.signature_b64 = hl::crypto::base64_encode(issuer_key(fill).sign(hl::crypto::as_bytes(*payload)));
}

inline kyr_introduction::KyrAuthorizedIntroduction signed_introduction(
    std::string seat = "install-seat-a", std::uint64_t issued = 100, std::uint64_t expires = 4000000000) {
  auto in = unsigned_introduction(std::move(seat), issued, expires);
  sign(in);
  return in;
}

// The file text the server would send: members sorted, compact.
inline std::string file_text(const kyr_introduction::KyrAuthorizedIntroduction& in) {
  const auto& s = in.introduction;
  nlohmann::json j = {
      {"introduction",
       {{"schema", s.schema}, {"introduction_id", s.introduction_id}, {"from_seat_id", s.from_seat_id},
        {"purpose", s.purpose}, {"issued_at_unix", s.issued_at_unix},
        {"expires_at_unix", s.expires_at_unix}, {"nonce", s.nonce}}},
      {"kyr_issuer_id", in.kyr_issuer_id},
      {"seat_entitlement_id", in.seat_entitlement_id},
      {"signature_b64", in.signature_b64}};
  return j.dump();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh LOCALAPPDATA with an installation identifier and the test issuer key.
class Seat {
 public:
  explicit Seat(std::string seat_id = "install-seat-b") : seat_id_(std::move(seat_id)) {
    root_ = std::filesystem::temp_directory_path() / ("hl-contacts-" + hl::crypto::uuid_v4());
    std::filesystem::create_directories(root_);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    // Named locks live in the runtime folder; a test of its own keeps parallel tests apart.
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("HEARTHLINE_ISSUER_PUBLIC_KEY", issuer_public_b64().c_str(), 1);
    if (!seat_id_.empty()) write_file(root_ / "Hearthline" / "Beta" / "installation-id.txt", seat_id_ + "\n");
  }
  ~Seat() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "Hearthline"; }
  const std::string& id() const { return seat_id_; }

 private:
  std::string seat_id_;
  std::filesystem::path root_;
};

}  // namespace fixtures
