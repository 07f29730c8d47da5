/*
 * Builds linked error nodes and searches them. Is and IsKind start at the error itself and follow
 * Cause until it is null.
 */
#include "collector/base/error.hpp"

namespace base {

Error Error::New(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const Node>(Node{std::move(message), kind, nullptr}));
}

Error Error::Wrap(std::string_view phrase, const Error& cause) {
  std::string message(phrase);
  message += "：";
  message += cause.Message();
  return WithCause(std::move(message), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), cause.Kind(), std::make_shared<const Error>(cause)}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Copies of an Error share one node, so this matches a copy but not a second error created
    // separately with equal text.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

bool Error::IsKind(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->Kind == kind) return true;
  }
  return false;
}

}  // namespace base
