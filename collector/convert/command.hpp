// `collector convert FILE`: prints the converted text of one document.
#pragma once

#include <string>
#include <vector>

namespace collector {

// `args` are the arguments after the subcommand. Exit status: 0 printed,
// 1 the file could not be read or converted, 2 no file given.
int RunConvertCommand(const std::vector<std::string>& args);

}  // namespace collector
