// The settings files and stores the program reads back: the audio selection,
// sidetone level, ring settings, contact names, paired-contacts cache and
// pending invitations. The first byte picks the file, the rest is its content.
#include <cstdint>
#include <fstream>

#include "audio/ringtone.hpp"
#include "audio/voice_audio.hpp"
#include "contacts/contact_names.hpp"
#include "contacts/pairing.hpp"
#include "contacts/pending_contacts.hpp"
#include "startup/product_data.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using fuzz::OWN_SEAT;

std::filesystem::path must(hl::Result<std::filesystem::path> path) {
  if (!path) fuzz::broken("store path");
  return *path;
}

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = [] {
    fuzz::data_folder();
    write(must(product_data::authority_directory()) / "installation-id.txt", std::string(OWN_SEAT) + "\n");
    return true;
  }();
  (void)prepared;
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      write(must(voice_audio::selection_path()), bytes);
      (void)voice_audio::saved();
      break;
    case 1: {
      write(must(voice_audio::selection_path()).parent_path() / "sidetone.json", bytes);
      auto level = voice_audio::load_sidetone();
      if (level && *level > voice_audio::kMaxSidetone) fuzz::broken("sidetone above its limit");
      break;
    }
    case 2:
      write(must(ringtone::path()), bytes);
      (void)ringtone::load();
      break;
    case 3:
      write(must(contact_names::path()), bytes);
      (void)contact_names::local_names();
      break;
    case 4:
      write(must(pairing::path()), bytes);
      (void)pairing::names();
      break;
    case 5:
      write(must(pending_contacts::path()), bytes);
      (void)pending_contacts::load();
      break;
  }
  return 0;
}
