/*
 * Creates a uniquely named directory for a test and offers helpers to fill, date and read files in
 * it. The destructor asks gtest whether the current test has failed: if so it prints the path and
 * keeps the files, otherwise it deletes them.
 */
#include "tests/support/temp_dir.hpp"

#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer.
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  // Symbolic links are resolved, so Path() matches paths that tested code has made canonical.
  path_ = std::filesystem::canonical(made);
}

TempDir::~TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info != nullptr && info->result()->Failed()) {
    std::fprintf(stderr, "kept test directory %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // Without owner rights on the directory, its entries could not be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

void TempDir::SetMtime(const std::string& rel, int64_t t) const {
  struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ::utimes((path_ / rel).c_str(), tv);
}

std::string TempDir::Read(const std::string& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_support
