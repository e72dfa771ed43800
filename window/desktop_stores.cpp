#include "window/desktop_stores.hpp"

#include <chrono>
#include <system_error>

#include "calls/callable_seats.hpp"
#include "contacts/inbound_introduction.hpp"
#include "contacts/pairing.hpp"
#include "contacts/pending_contacts.hpp"
#include "startup/product_data.hpp"
#include "startup/voice_identity.hpp"

namespace voice_desktop {

namespace {

void add(Stamps& stamps, const hl::Result<std::filesystem::path>& path) {
  if (path) stamps.push_back(stamp(*path));
}

Stamps identity_stamps() {
  Stamps stamps;
  if (auto beta = product_data::authority_directory()) {
    stamps.push_back(stamp(*beta / voice_identity::INSTALLATION_ID_FILE));
  }
  return stamps;
}

Stamps callable_stamps() {
  Stamps stamps = identity_stamps();
  add(stamps, pairing::path());
  // Relationship records are created once and never rewritten, so any change to the set
  // (a record added, removed or renamed) moves the folder's own modification time.
  add(stamps, inbound_introduction::contacts_directory());
  return stamps;
}

// File times are coarse: two writes of the same size within one clock step look alike.
// A key is kept only once its files are older than this, as racy-change checks do.
constexpr std::chrono::milliseconds kSettled{100};

bool settled(const Stamps& stamps) {
  const auto now = std::filesystem::file_time_type::clock::now().time_since_epoch();
  const auto limit = std::chrono::duration_cast<std::filesystem::file_time_type::duration>(now - kSettled);
  for (const FileStamp& s : stamps) {
    if (s.exists && s.modified > limit.count()) return false;
  }
  return true;
}

}  // namespace

FileStamp stamp(const std::filesystem::path& path) {
  FileStamp s;
  s.path = path.string();
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return s;
  s.exists = true;
  if (std::filesystem::is_regular_file(status)) s.size = std::filesystem::file_size(path, ec);
  const auto written = std::filesystem::last_write_time(path, ec);
  if (!ec) s.modified = written.time_since_epoch().count();
  return s;
}

const std::vector<std::string>& StoreReads::callable() {
  Stamps key = callable_stamps();
  if (!callable_key_ || *callable_key_ != key) {
    callable_ = voice_call::contacts();
    if (settled(key)) {
      callable_key_ = std::move(key);
    } else {
      callable_key_.reset();
    }
  }
  return callable_;
}

hl::Result<std::string> StoreReads::summary() {
  Stamps key = identity_stamps();
  add(key, pending_contacts::path());
  if (summary_key_ && *summary_key_ == key) return summary_;
  HL_TRY_ASSIGN(std::string text, pending_contacts::summary());
  summary_ = text;
  if (settled(key)) {
    summary_key_ = std::move(key);
  } else {
    summary_key_.reset();
  }
  return text;
}

void StoreReads::clear() {
  callable_key_.reset();
  summary_key_.reset();
}

}  // namespace voice_desktop
