#include "collector/convert/command.hpp"

#include <cstdio>

#include "collector/convert/convert.hpp"
#include "collector/platform/fs.hpp"

namespace collector {

int RunConvertCommand(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty()) {
    std::fputs("用法: collector convert <檔案>\n", stderr);
    return 2;
  }
  const std::string& path = args[0];
  auto bytes = platform::ReadFile(path);
  if (!bytes) {
    std::fprintf(stderr, "collector: %s\n", bytes.error().message().c_str());
    return 1;
  }
  auto text = ConvertToText(path, *bytes);
  if (!text) {
    std::fprintf(stderr, "collector: %s\n", text.error().message().c_str());
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace collector
