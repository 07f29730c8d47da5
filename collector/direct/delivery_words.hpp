// What a failed exchange with a knowledge base means, in words a person
// can act on, instead of the transfer library's text.
#pragma once

#include <string>

#include "collector/base/error.hpp"

namespace collector {

// `http_status` is the answer's status, 0 when none came. A refused key
// (401, 403), an untrusted certificate, a name that does not resolve, a
// refused connection and a time-out each say so; any other answer keeps its
// own text ("HTTP 500：…"), any other network failure says the knowledge base
// cannot be reached and why.
std::string PlainDeliveryError(int http_status, const base::Error& error);

// The key was refused: posting more of the account's documents is futile.
inline bool KeyRefused(int http_status) {
  return http_status == 401 || http_status == 403;
}

}  // namespace collector
