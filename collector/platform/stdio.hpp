// Standard streams.
#pragma once

namespace platform {

// Puts standard input and output in binary mode, for programs that pass
// bytes through them (text mode on Windows would translate line ends).
void SetBinaryStdio();

// Whether standard error is a terminal (a person watching), not a pipe or file.
bool StderrIsTerminal();

}  // namespace platform
