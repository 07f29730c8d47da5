// A fresh directory per test, removed afterwards unless the test failed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes `content` to rel (parents created) and returns the full path.
  std::filesystem::path Write(const std::string& rel, const std::string& content) const;
  // Sets the modification time of rel to `unix_seconds`.
  void SetMtime(const std::string& rel, int64_t unix_seconds) const;
  std::string Read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
