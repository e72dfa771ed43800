// The poll reply ("/v2/poll"): its call entries with the descriptions they
// carry, and the paired contacts checked for the cache.
#include <cstdint>

#include "calls/voice_call.hpp"
#include "contacts/pairing.hpp"
#include "platform/rtc/description.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = hl::json::parse(fuzz::text(data, size));
  if (!reply || !reply->is_object()) return 0;
  if (auto calls = reply->find("calls"); calls != reply->end() && calls->is_array()) {
    for (const auto& entry : *calls) {
      (void)voice_call::active(entry);
      if (!entry.is_object()) continue;
      for (const char* name : {"offer", "answer"}) {
        auto described = entry.find(name);
        if (described != entry.end() && described->is_string())
          if (auto d = hl::rtc::parse_description_json(described->get_ref<const std::string&>()))
            (void)hl::rtc::sdp::parse(d->sdp);
      }
    }
  }
  if (auto contacts = reply->find("contacts"); contacts != reply->end()) {
    if (auto checked = pairing::checked(*contacts, "install-own")) {
      if (checked->size() > pairing::CONTACT_LIMIT) fuzz::broken("contact limit");
      if (checked->contains("install-own")) fuzz::broken("own seat kept as a contact");
    }
  }
  return 0;
}
