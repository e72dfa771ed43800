#include "window/contact_rename.hpp"

namespace contact_rename {

bool RenameConfirmation::confirm(std::string_view contact, std::string_view name) {
  if (pending_ && pending_->first == contact && pending_->second == name) {
    pending_.reset();
    return true;
  }
  pending_.emplace(std::string(contact), std::string(name));
  return false;
}

}  // namespace contact_rename
