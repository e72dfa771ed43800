// The release feed as the update check reads it, against the program's own
// version and versions around it. A release on offer names the address the
// program expects, and the feed the server writes for it reads back the same.
#include <cstdint>

#include "platform/json/json.hpp"
#include "startup/settings.hpp"
#include "startup/update_release.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using hl::json::Value;

// The feed document as the server stand-in writes it.
std::string feed(const update_release::Release& release, std::string_view sha256) {
  return hl::json::compact(Value{
      {"channel", "beta"},
      {"releases",
       {{std::string(update_release::OWN_PLATFORM.member),
         {{"sha256", std::string(sha256)}, {"url", release.url}, {"version", release.version}}}}},
      {"schema", 1}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string base = settings::downloads_url();
  const std::string_view body = fuzz::text(data, size);
  for (std::string_view current : {update_release::CURRENT_VERSION, std::string_view("0.0.0"),
                                   std::string_view("99999.99999.99999.99999")}) {
    auto checked = update_release::parse(body, current, base);
    if (!checked) {
      if (checked.error().display().empty()) fuzz::broken("refusal without a text");
      continue;
    }
    if (!*checked) continue;
    const update_release::Release& release = **checked;
    auto offered = update_release::version(release.version);
    auto own = update_release::version(current);
    if (!offered || !own || !(*offered > *own)) fuzz::broken("offered a release that is not newer");
    if (release.url != update_release::download_address(base, release.version))
      fuzz::broken("offered an address the program does not expect");
    const std::string again = feed(release, std::string(64, 'a'));
    auto reread = update_release::parse(again, current, base);
    if (!reread || !*reread || **reread != release)
      fuzz::broken("release does not read back the same");
    auto same = update_release::parse(again, release.version, base);
    if (!same || *same) fuzz::broken("a release offered over itself");
  }
  return 0;
}
