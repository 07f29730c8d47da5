// The file layer's view of a stat result, shared by the POSIX units.
#pragma once

#include <sys/stat.h>

#include "collector/platform/fs.hpp"

namespace platform {

inline FileInfo FileInfoOfStat(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
#if defined(__APPLE__)
  const struct timespec& mtime = st.st_mtimespec;  // macOS spells it so
#else
  const struct timespec& mtime = st.st_mtim;
#endif
  info.mtime_sec = mtime.tv_sec;
  info.mtime_nsec = static_cast<int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
  info.mode = st.st_mode & 07777;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  return info;
}

}  // namespace platform
