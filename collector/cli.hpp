// The collector's command line: subcommand dispatch, the version line and
// the scan command.
#pragma once

#include <string>
#include <vector>

namespace collector {

// The process entry; `args` excludes the program name. Returns the exit status.
int CollectorMain(const std::vector<std::string>& args);

std::string versionString();
// The eight-line usage text followed by a newline, on standard error.
void usage();
// Prints "collector: <text>" on standard error.
void fail(const std::string& text);

// scan / upload / sync: one pass over one folder.
int run(const std::vector<std::string>& args, bool upload, bool sync);

}  // namespace collector
