#include <string>
#include <vector>

#include "collector/cli.hpp"
#include "collector/platform/limits.hpp"

int main(int argc, char** argv) {
  // The engine program inherits this: its OCR runs one thread, parallelism
  // comes from extract_workers. (OpenMP reads it when the engine loads.)
  platform::SetEnv("OMP_THREAD_LIMIT", "1");
  std::vector<std::string> args(argv + 1, argv + argc);
  return collector::CollectorMain(args);
}
