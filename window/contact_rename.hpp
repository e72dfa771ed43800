// The two-press rename of the calling window: the first press of "Rename contact" records
// the contact and the new name, the second press with the same pair confirms it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace contact_rename {

class RenameConfirmation {
 public:
  void clear() { pending_.reset(); }
  // True when the same pair was recorded by the previous press (and forgets it); otherwise
  // records this pair and returns false.
  bool confirm(std::string_view contact, std::string_view name);
  bool pending() const { return pending_.has_value(); }

 private:
  std::optional<std::pair<std::string, std::string>> pending_;
};

}  // namespace contact_rename
