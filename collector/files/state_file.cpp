#include "collector/files/state_file.hpp"

#include <cstdio>

#include "collector/base/strfmt.hpp"
#include "collector/platform/fs.hpp"

namespace collector {

base::Status SetAsideStateFile(const std::filesystem::path& path, const base::Error& why) {
  auto aside = path;
  aside += ".bad";
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    const std::string text = base::Sprintf("%s 無法讀取（%s），也無法移開：%s", platform::Utf8FromPath(path),
                                           why.Message(), ec.message());
    std::fprintf(stderr, "%s\n", text.c_str());
    return base::Fail(text);
  }
  std::fprintf(stderr, "%s\n",
               base::Sprintf("%s 無法讀取，已移到 %s，將重建：%s", platform::Utf8FromPath(path),
                             platform::Utf8FromPath(aside), why.Message())
                   .c_str());
  return {};
}

}  // namespace collector
