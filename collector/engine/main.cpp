// ostrel-engine: the collector's reader of PDFs and pictures, a program of
// its own so that the collector loads none of the libraries it needs and a
// crash on a damaged file ends only this process.
#include <cstdio>

#include "collector/engine/engine.hpp"
#include "collector/platform/limits.hpp"
#include "collector/platform/stdio.hpp"

int main() {
  platform::SetBinaryStdio();  // the documents and the answers are bytes
  // One page is in memory at a time, scaled to a pixel cap: 2 GiB of address
  // space is far more than a page needs and far less than a runaway takes.
  platform::LimitAddressSpace(uint64_t{2} << 30);
  return collector::engine::Serve(stdin, stdout);
}
