// The collector's command line: subcommand dispatch, the version line and
// the scan command.
#pragma once

#include <string>
#include <vector>

namespace collector {

// The process entry; `args` excludes the program name. Returns the exit status.
int CollectorMain(const std::vector<std::string>& args);

std::string VersionString();
// The eight-line usage text followed by a newline, on standard error.
void Usage();
// Prints "collector: <text>" on standard error.
void ReportFailure(const std::string& text);

// scan / upload / sync: one pass over one folder.
int Run(const std::vector<std::string>& args, bool upload, bool sync);

}  // namespace collector
