#include "collector/folder/document.hpp"

#include "collector/base/out_of_memory.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/platform/inside.hpp"

namespace collector {

base::Result<std::string> ReadDocument(const std::filesystem::path& root, std::string_view rel) {
  return base::FailOnOutOfMemory([&]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(platform::RegularFile file, platform::OpenRegularBelow(root, rel));
    if (file.Info().Size > kMaxDocumentBytes) {
      return base::Fail(base::Sprintf("檔案太大（%d 位元組，上限 %d MiB），不讀也不萃取", file.Info().Size,
                                      kMaxDocumentBytes >> 20));
    }
    std::string out;
    out.reserve(static_cast<size_t>(file.Info().Size));
    char buf[1 << 16];
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, file.Read(buf, sizeof buf));
      if (n == 0) break;
      // A file that grows while it is read is held to the same limit.
      if (static_cast<int64_t>(out.size() + n) > kMaxDocumentBytes) {
        return base::Fail(
            base::Sprintf("檔案太大（超過上限 %d MiB），不讀也不萃取", kMaxDocumentBytes >> 20));
      }
      out.append(buf, n);
    }
    return out;
  });
}

}  // namespace collector
