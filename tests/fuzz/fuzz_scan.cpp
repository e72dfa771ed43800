// What a camera scan reads: QR codes decoded from a greyscale picture, and the
// path the first payload takes, the introduction intake, with the user's answer
// picked by the input (yes, no, or a box that could not be shown). The first
// byte picks the answer and whether the rest is a picture (two bytes of width,
// then the pixels) or a payload as the decoder hands it on.
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "contacts/operator_introduction.hpp"
#include "contacts/scan_hearthline.hpp"
#include "platform/os/files.hpp"
#include "platform/ui/message_box.hpp"
#include "startup/product_data.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int ANSWERS[] = {hl::ui::RESULT_YES, hl::ui::RESULT_NO, 0};

// Everything the intake stores is gone before the next input.
void forget_stored() {
  std::error_code ignored;
  fs::remove_all(fuzz::data_folder() / hl::os::PRODUCT_FOLDER / "Introductions", ignored);
  fs::remove_all(fuzz::data_folder() / hl::os::PRODUCT_FOLDER / "Contacts", ignored);
}

// True when a scanned payload file in the inbound folder holds exactly these bytes.
bool stored_as_given(const hl::qr::Payload& payload) {
  std::error_code ec;
  const std::string_view wanted(reinterpret_cast<const char*>(payload.data()), payload.size());
  for (fs::directory_iterator
           it(fuzz::data_folder() / hl::os::PRODUCT_FOLDER / "Introductions" / "Inbound", ec),
       end;
       !ec && it != end; it.increment(ec)) {
    auto bytes = hl::os::read_file(it->path());
    if (it->path().filename().string().starts_with("scan-") && bytes && *bytes == wanted)
      return true;
  }
  return false;
}

bool prepare() {
  fuzz::data_folder();
  const auto beta = product_data::authority_directory();
  if (!beta) fuzz::broken("beta");
  fs::create_directories(*beta);
  std::FILE* id = std::fopen((*beta / "installation-id.txt").c_str(), "w");
  if (!id) fuzz::broken("installation id");
  std::fprintf(id, "%s\n", std::string(fuzz::OWN_SEAT).c_str());
  std::fclose(id);
  // The corpus's issuer; the intake prints its lines, which the fuzzer need not see.
  hl::crypto::Seed seed{};
  seed.fill(9);
  const std::string key =
      hl::crypto::base64_encode(hl::crypto::SigningKey::from_seed(seed).public_key());
  ::setenv("HEARTHLINE_ISSUER_PUBLIC_KEY", key.c_str(), 1);
  if (!std::freopen("/dev/null", "w", stdout)) fuzz::broken("stdout");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = prepare();
  (void)prepared;
  if (size == 0) return 0;
  const int answer = ANSWERS[(data[0] >> 1) % std::size(ANSWERS)];
  std::optional<hl::qr::Payload> payload;
  if (data[0] & 1) {
    payload.emplace(data + 1, data + size);
  } else {
    if (size < 3) return 0;
    hl::camera::GreyImage image;
    image.width = ((data[1] << 8) | data[2]) % 1024 + 1;
    image.height = static_cast<int>((size - 3) / image.width);
    if (image.height == 0) return 0;
    image.pixels.assign(data + 3, data + 3 + static_cast<std::size_t>(image.width) * image.height);
    payload = operator_introduction::first_payload(image);
    if (!payload) return 0;
    if (payload->empty()) fuzz::broken("empty payload handed on");
  }
  int asked = 0;
  auto done =
      operator_introduction::receive_invitation_payload(*payload, [&](const std::string& text) {
        if (text.empty()) fuzz::broken("empty consent text");
        ++asked;
        return answer;
      });
  // Only a payload that the intake stored and verified is put to the user, once.
  if (asked > 1) fuzz::broken("asked more than once");
  if (done && asked != 1) fuzz::broken("succeeded without asking");
  if (done && answer == 0) fuzz::broken("a box that was not shown accepted or declined");
  // The payload is stored as it came.
  if (asked == 1 && !stored_as_given(*payload))
    fuzz::broken("presented payload not stored as it came");
  forget_stored();
  return 0;
}
