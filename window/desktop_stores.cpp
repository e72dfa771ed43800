#include "window/desktop_stores.hpp"

#include <chrono>
#include <system_error>

#include "calls/callable_seats.hpp"
#include "contacts/inbound_introduction.hpp"
#include "contacts/pairing.hpp"
#include "contacts/pending_contacts.hpp"
#include "platform/os/files.hpp"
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
  return stamps;
}

Stamps names_stamps() {
  Stamps stamps = identity_stamps();
  add(stamps, pairing::path());
  add(stamps, contact_names::path());
  return stamps;
}

// File times are coarse: two writes of the same size within one clock step look alike.
// A key is kept only once its files are older than this, as racy-change checks do.
constexpr std::chrono::milliseconds kSettled{100};

std::int64_t settled_before() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - kSettled).count();
}

bool settled(const Stamps& stamps) {
  const std::int64_t limit = settled_before();
  for (const FileStamp& s : stamps) {
    if (s.exists && s.modified > limit) return false;
  }
  return true;
}

bool settled(const hl::os::FolderStamps& records) {
  const std::int64_t limit = settled_before();
  for (const auto& [name, s] : records) {
    if (s.exists && s.modified > limit) return false;
  }
  return true;
}

}  // namespace

FileStamp stamp(const std::filesystem::path& path) {
  const hl::os::Stamp s = hl::os::stamp(path);
  return {path.string(), s.exists, s.size, s.modified};
}

const std::vector<std::string>& StoreReads::callable() {
  Stamps key = callable_stamps();
  // Each record on its own: one rewritten in place moves no time of the folder.
  const auto folder = inbound_introduction::contacts_directory();
  // With no change notice since the last look, the records are as that look left them.
  const bool unchanged =
      callable_key_ && *callable_key_ == key &&
      (folder ? !records_watch_.changed(*folder) || hl::os::same_folder_stamps(*folder, records_key_)
              : records_key_.empty());
  if (!unchanged) {
    hl::os::FolderStamps records = folder ? hl::os::folder_stamps(*folder) : hl::os::FolderStamps{};
    callable_ = voice_call::contacts();
    if (settled(key) && settled(records)) {
      callable_key_ = std::move(key);
      records_key_ = std::move(records);
    } else {
      callable_key_.reset();
    }
  }
  return callable_;
}

const hl::Result<contact_names::NameMap>& StoreReads::names(bool* read) {
  Stamps key = names_stamps();
  const bool again = !names_key_ || *names_key_ != key;
  if (again) {
    names_ = contact_names::load();
    if (names_ && settled(key)) {
      names_key_ = std::move(key);
    } else {
      names_key_.reset();
    }
  }
  if (read != nullptr) *read = again;
  return names_;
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
  names_key_.reset();
  summary_key_.reset();
}

}  // namespace voice_desktop
