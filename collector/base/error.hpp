// Errors as values. An Error carries its whole message (the chain already
// joined, "讀 config 失敗：open …: no such file"), a kind for callers that
// must branch on the sort of failure, and the error it wraps, so a
// process-wide error value stays recognisable through any number of wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind {
  Other,
  NotExist,    // file or directory missing
  Exist,       // already exists
  Permission,  // refused by the operating system
  Timeout,     // a deadline passed
  Canceled,
  Parse,    // malformed input
  Network,  // could not reach or talk to a peer
};

class Error {
 public:
  // A new error with no cause.
  static Error New(std::string message, ErrorKind kind = ErrorKind::Other);
  // phrase + "：" + cause's text; keeps the cause and its kind.
  static Error Wrap(std::string_view phrase, const Error& cause);
  // An error whose text is `message` and whose cause is `cause` (for
  // messages that place the cause's text themselves, as "%w" does).
  static Error WithCause(std::string message, const Error& cause);

  const std::string& Message() const { return node_->Message; }
  ErrorKind Kind() const { return node_->Kind; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->Cause.get(); }

  // True when this error or any error it wraps is `target` itself (the same
  // value, not merely the same text).
  bool Is(const Error& target) const;
  // True when this error or any it wraps has `kind`.
  bool IsKind(ErrorKind kind) const;

 private:
  struct Node {
    std::string Message;
    ErrorKind Kind;
    std::shared_ptr<const Error> Cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error that kept it from being made. The standard type is
// not [[nodiscard]] in every library this builds with, so this thin wrapper
// adds it: dropping a result needs `std::ignore = …` and a reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error::New(std::move(message), kind));
}
inline Status Ok() {
  return {};
}

}  // namespace base

#define OSTREL_CONCAT_INNER(a, b) a##b
#define OSTREL_CONCAT(a, b) OSTREL_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                            \
  do {                                                                   \
    auto&& ostrel_result_ = (expr);                                      \
    if (!ostrel_result_) return std::unexpected(ostrel_result_.error()); \
  } while (0)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(OSTREL_CONCAT(ostrel_r_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
