// QR encoding of a text on qrcodegen: one segment (numeric, alphanumeric or
// bytes, the narrowest that holds the text), the smallest version 1 to 40,
// error correction at least medium and raised while the version stays the
// same, the mask chosen automatically. Pure; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace hl::qr {

// The error text when the text does not fit version 40.
inline constexpr const char* kDataTooLong = "QR_DATA_TOO_LONG";

class Code {
 public:
  Code(int size, std::vector<bool> modules) : size_(size), modules_(std::move(modules)) {}
  // Modules per side.
  int size() const { return size_; }
  // Row 0 and column 0 at the top left; false outside the code.
  bool dark(int column, int row) const {
    if (column < 0 || row < 0 || column >= size_ || row >= size_) return false;
    return modules_[static_cast<std::size_t>(row) * size_ + column];
  }
  int version() const { return (size_ - 17) / 4; }

 private:
  int size_;
  std::vector<bool> modules_;
};

Result<Code> encode_text(std::string_view text);

}  // namespace hl::qr
