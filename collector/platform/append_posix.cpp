/*
 * Appends through a fresh descriptor per call, looping until the data is written or an error other
 * than EINTR ends it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "collector/platform/append.hpp"
#include "collector/platform/fs.hpp"

namespace platform {

base::Status AppendFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  base::Status result;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(PathError("write", path, errno));
      break;
    }
    // write may take fewer bytes than asked; the rest goes out on the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

}  // namespace platform
