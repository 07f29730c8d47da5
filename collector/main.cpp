#include <string>
#include <vector>

#include "collector/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return collector::CollectorMain(args);
}
