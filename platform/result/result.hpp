// Error values that keep their kind and their cause, and Result<T> that carries
// either a value or an Error. Errors must be looked at; wrapping keeps the inner error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace hl {

class Error {
 public:
  enum class Kind {
    Other,    // a code or sentence text
    Os,       // a system call failed; keeps errno
    Json,     // the JSON reader's error (message with position)
    Http,     // the HTTPS client's error
    Api,      // the server answered outside 2xx; keeps its error code
    Protect,  // data protection refused the blob
  };

  static Error other(std::string text);
  // errnum is an errno value; context (a path or an operation) is kept for diagnostics only.
  static Error os(int errnum, std::string context = {});
  static Error os_from_errno(std::string context = {});
  static Error json(std::string message);
  static Error http(std::string message);
  // display is what users see (some codes have sentences); code is what callers test.
  static Error api(std::string code, std::string display);
  static Error protect(std::string message);
  // An Other error with this text whose cause is `inner`.
  static Error wrap(std::string text, Error inner);

  Kind kind() const { return kind_; }
  // The code text (Other), message (Json, Http, Protect), API code (Api) or system message (Os).
  const std::string& text() const { return text_; }
  int os_code() const { return os_code_; }
  bool not_found() const;
  bool already_exists() const;
  bool access_denied() const;
  const Error* inner() const { return inner_.get(); }

  // The text shown to users.
  std::string display() const;
  // The rendering used after "Error: " by the process entry, for example
  // Custom { kind: Other, error: "ROLE_REQUIRED" } or
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }.
  std::string diagnostic() const;

  bool is(Kind k, std::string_view text) const { return kind_ == k && text_ == text; }

 private:
  Kind kind_ = Kind::Other;
  std::string text_;
  std::string display_;  // Api only
  std::string context_;  // Os only
  int os_code_ = 0;
  std::shared_ptr<const Error> inner_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace hl

#define HL_CONCAT_INNER(a, b) a##b
#define HL_CONCAT(a, b) HL_CONCAT_INNER(a, b)

// HL_TRY(expr): return the error of a failed Status/Result.
#define HL_TRY(expr)                            \
  do {                                          \
    auto&& hl_try_result_ = (expr);             \
    if (!hl_try_result_) return hl_try_result_.error(); \
  } while (0)

// HL_TRY_ASSIGN(lhs, expr): lhs = value of expr, or return its error.
#define HL_TRY_ASSIGN(lhs, expr) HL_TRY_ASSIGN_IMPL(HL_CONCAT(hl_try_, __LINE__), lhs, expr)
#define HL_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                       \
  if (!tmp) return tmp.error();            \
  lhs = std::move(*tmp)

// Coroutine forms.
#define HL_CO_TRY(expr)                         \
  do {                                          \
    auto&& hl_try_result_ = (expr);             \
    if (!hl_try_result_) co_return hl_try_result_.error(); \
  } while (0)
#define HL_CO_TRY_ASSIGN(lhs, expr) HL_CO_TRY_ASSIGN_IMPL(HL_CONCAT(hl_try_, __LINE__), lhs, expr)
#define HL_CO_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp) co_return tmp.error();            \
  lhs = std::move(*tmp)
