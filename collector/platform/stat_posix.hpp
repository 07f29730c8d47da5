// The file layer's view of a stat result, shared by the POSIX units.
#pragma once

#include <sys/stat.h>

#include "collector/platform/fs.hpp"

namespace platform {

inline FileInfo FileInfoOfStat(const struct stat& st) {
  FileInfo info;
  info.Size = st.st_size;
#if defined(__APPLE__)
  const struct timespec& mtime = st.st_mtimespec;  // macOS spells it so
  const struct timespec& ctime = st.st_ctimespec;
#else
  const struct timespec& mtime = st.st_mtim;
  const struct timespec& ctime = st.st_ctim;
#endif
  info.MtimeSec = mtime.tv_sec;
  info.MtimeNsec = static_cast<int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
  info.Mode = st.st_mode & 07777;
  info.IsDir = S_ISDIR(st.st_mode);
  info.IsRegular = S_ISREG(st.st_mode);
  info.IsSymlink = S_ISLNK(st.st_mode);
  info.Device = static_cast<uint64_t>(st.st_dev);
  info.Inode = static_cast<uint64_t>(st.st_ino);
  info.CtimeNsec = static_cast<int64_t>(ctime.tv_sec) * 1000000000 + ctime.tv_nsec;
  return info;
}

}  // namespace platform
