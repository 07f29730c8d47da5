#include <string>

#include "collector/platform/process.hpp"

namespace platform {
namespace {

// Names as the POSIX shells and Go print them; numbers are stable on the
// platforms this program ships for.
const char* signalName(int sig) {
  switch (sig) {
    case 1:
      return "hangup";
    case 2:
      return "interrupt";
    case 3:
      return "quit";
    case 4:
      return "illegal instruction";
    case 6:
      return "aborted";
    case 8:
      return "floating point exception";
    case 9:
      return "killed";
    case 11:
      return "segmentation fault";
    case 13:
      return "broken pipe";
    case 14:
      return "alarm clock";
    case 15:
      return "terminated";
    default:
      return nullptr;
  }
}

}  // namespace

std::string ExitStatus::String() const {
  if (Signal != 0) {
    const char* name = signalName(Signal);
    return name ? std::string("signal: ") + name : "signal: " + std::to_string(Signal);
  }
  if (Code == 0) return "";
  return "exit status " + std::to_string(Code);
}

base::Error ExitStatus::AsError() const {
  return base::Error::New(String());
}

}  // namespace platform
