#include "platform/result/result.hpp"

#include <cerrno>
#include <cstring>

namespace hl {

namespace {

std::string system_message(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the message pointer.
  return ::strerror_r(errnum, buffer, sizeof buffer);
}

const char* os_kind_name(int errnum) {
  switch (errnum) {
    case ENOENT: return "NotFound";
    case EEXIST: return "AlreadyExists";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EINTR: return "Interrupted";
    case ETIMEDOUT: return "TimedOut";
    case EINVAL: return "InvalidInput";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EPIPE: return "BrokenPipe";
    case ECONNREFUSED: return "ConnectionRefused";
    case EILSEQ: return "InvalidData";
    default: return "Uncategorized";
  }
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Error Error::other(std::string text) {
  Error e;
  e.kind_ = Kind::Other;
  e.text_ = std::move(text);
  return e;
}

Error Error::os(int errnum, std::string context) {
  Error e;
  e.kind_ = Kind::Os;
  e.os_code_ = errnum;
  e.text_ = system_message(errnum);
  e.context_ = std::move(context);
  return e;
}

Error Error::os_from_errno(std::string context) { return os(errno, std::move(context)); }

Error Error::json(std::string message) {
  Error e;
  e.kind_ = Kind::Json;
  e.text_ = std::move(message);
  return e;
}

Error Error::http(std::string message) {
  Error e;
  e.kind_ = Kind::Http;
  e.text_ = std::move(message);
  return e;
}

Error Error::api(std::string code, std::string display) {
  Error e;
  e.kind_ = Kind::Api;
  e.text_ = std::move(code);
  e.display_ = std::move(display);
  return e;
}

Error Error::protect(std::string message) {
  Error e;
  e.kind_ = Kind::Protect;
  e.text_ = std::move(message);
  return e;
}

Error Error::wrap(std::string text, Error inner) {
  Error e = other(std::move(text));
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

bool Error::not_found() const { return kind_ == Kind::Os && os_code_ == ENOENT; }
bool Error::already_exists() const { return kind_ == Kind::Os && os_code_ == EEXIST; }
bool Error::access_denied() const {
  return kind_ == Kind::Os && (os_code_ == EACCES || os_code_ == EPERM);
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Os: return text_ + " (os error " + std::to_string(os_code_) + ")";
    case Kind::Api: return display_.empty() ? text_ : display_;
    case Kind::Other:
      if (inner_ && text_.empty()) return inner_->display();
      return text_;
    default: return text_;
  }
}

std::string Error::diagnostic() const {
  switch (kind_) {
    case Kind::Other:
      if (inner_) return inner_->diagnostic();
      return "Custom { kind: Other, error: " + quoted(text_) + " }";
    case Kind::Os:
      return "Os { code: " + std::to_string(os_code_) + ", kind: " + os_kind_name(os_code_) +
             ", message: " + quoted(text_) + " }";
    case Kind::Json: return "Json(Error(" + quoted(text_) + "))";
    case Kind::Http: return "Http(" + quoted(text_) + ")";
    case Kind::Api: return "ApiError { code: " + quoted(text_) + " }";
    case Kind::Protect: return "DataProtection(" + quoted(text_) + ")";
  }
  return quoted(text_);
}

}  // namespace hl
