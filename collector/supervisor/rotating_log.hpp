// The collector's log: everything the child prints, capped in size, with one
// older generation kept under the same name plus ".old".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace supervisor {

class RotatingLog {
 public:
  RotatingLog(std::string path, int64_t max) : path_(std::move(path)), max_(max) {}

  // Appends `bytes`. When the file would grow past the cap it first becomes
  // the ".old" generation. Every failure is silent: the log must never stop
  // or slow the child. An empty path makes this a no-op.
  void Write(std::string_view bytes);

  const std::string& Path() const { return path_; }
  int64_t Max() const { return max_; }

 private:
  std::mutex mu_;
  std::string path_;
  int64_t max_;
};

}  // namespace supervisor
