// The server's replies to the pairing actions as the pending invitations take
// them: a status or revoke reply applied to its row, the revoke reply that
// forgets a row, and a poll's contact list reconciled with the rows. Each input
// starts from the same stores, made by the program's own writers. The first
// byte picks the action; the rest is the reply, whose "code" names the row
// (the first row's code when it has none).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include "contacts/contact_names.hpp"
#include "contacts/pairing.hpp"
#include "contacts/pending_contacts.hpp"
#include "platform/os/files.hpp"
#include "startup/product_data.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using hl::json::Value;

template <class T>
T must(hl::Result<T> result, const char* what) {
  if (!result) fuzz::broken(what);
  return std::move(*result);
}

std::optional<std::string> contents(const fs::path& path) {
  auto bytes = hl::os::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void restore(const fs::path& path, const std::optional<std::string>& bytes) {
  if (!bytes) {
    fs::remove(path);
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
}

Value contact(std::string_view peer, std::string_view name, std::string_view invitation) {
  return Value{{"invitation_ids", Value::array({std::string(invitation)})},
               {"name", std::string(name)},
               {"peer", std::string(peer)}};
}

// The stores every input starts from: two pending rows that know install-b,
// a paired-contacts cache that also lists install-c, no contact names.
struct Stores {
  std::map<fs::path, std::optional<std::string>> files;

  Stores() {
    fuzz::data_folder();
    const fs::path beta = must(product_data::authority_directory(), "beta");
    fs::create_directories(beta);
    std::ofstream(beta / "installation-id.txt") << fuzz::OWN_SEAT << "\n";
    const std::string own(fuzz::OWN_SEAT);
    Value contacts = Value::array({contact("install-b", "Bob", "invitation-old")});
    if (!pairing::sync(own, Value{{"contacts", contacts}})) fuzz::broken("cache");
    for (const auto& i : fuzz::INVITATIONS)
      if (auto added = pending_contacts::add(i.label, i.code, fuzz::NOW + 86400, i.invitation_id);
          !added) {
        std::fprintf(stderr, "%s\n", added.error().display().c_str());
        fuzz::broken("add");
      }
    contacts.push_back(contact("install-c", "Cat", "invitation-other"));
    if (!pairing::sync(own, Value{{"contacts", contacts}})) fuzz::broken("cache");
    const fs::path pending = must(pending_contacts::path(), "path");
    for (const auto& path :
         {pending, must(pairing::path(), "path"), must(contact_names::path(), "path")})
      files[path] = contents(path);
    if (!files[pending]) fuzz::broken("stores not written");
  }
  void put_back() const {
    for (const auto& [path, bytes] : files) restore(path, bytes);
  }
};

std::string code_of(const Value& reply) {
  if (reply.is_object())
    if (auto code = reply.find("code"); code != reply.end() && code->is_string())
      return code->get<std::string>();
  return std::string(fuzz::INVITATIONS[0].code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Stores stores;
  static const fs::path store_path = must(pending_contacts::path(), "path");
  if (size == 0) return 0;
  auto reply = hl::json::parse(fuzz::text(data + 1, size - 1));
  if (!reply) return 0;
  stores.put_back();
  const auto before = must(pending_contacts::load(), "load before");
  const auto bytes_before = contents(store_path);

  const int action = data[0] % 3;
  const std::string code = code_of(*reply);
  hl::Status done;
  if (action == 0) {
    done = pending_contacts::apply(code, *reply);
  } else if (action == 1) {
    done = pending_contacts::forget_after_revoke(code, *reply);
  } else {
    const auto list = reply->is_object() ? reply->find("contacts") : reply->end();
    done = pending_contacts::reconcile(list != reply->end() ? *list : *reply);
  }

  // A failed apply or forget leaves the store as it was.
  if (!done) {
    if (action != 2 && contents(store_path) != bytes_before)
      fuzz::broken("failed action changed the store");
    return 0;
  }
  const auto after = pending_contacts::load();
  if (!after) fuzz::broken("store unreadable after an action");
  if (after->size() > before.size()) fuzz::broken("an action added a row");
  if (action == 1 && !code.empty())
    for (const auto& row : *after)
      if (row.value("code", Value()) == Value(code)) fuzz::broken("forgotten row still stored");
  for (const auto& row : *after) {
    const auto state = row.value("state", Value());
    if (state != Value("pending") && state != Value("accepted") && state != Value("expired"))
      fuzz::broken("row in an unknown state");
    if (state == Value("accepted") && !row.value("peer", Value()).is_string())
      fuzz::broken("accepted row without a peer");
  }
  // What was stored reads back and writes back the same.
  const auto written = contents(store_path);
  {
    auto lock = must(pending_contacts::StoreLock::acquire(), "lock");
    if (!pending_contacts::save(*after)) fuzz::broken("save");
  }
  if (contents(store_path) != written) fuzz::broken("store does not write back the same");
  return 0;
}
