// A pass's records as short text, for the pass tests' expectations and
// their failure messages.
#pragma once

#include <string>
#include <vector>

#include "collector/direct/pass.hpp"

namespace testing_support {

// "outcome path" of every record, in order.
inline std::vector<std::string> Outcomes(const collector::RootPassResult& r) {
  std::vector<std::string> out;
  for (const collector::DirectResult& d : r.Results)
    out.push_back(std::string(collector::OutcomeName(d.Status)) + " " + d.Path);
  return out;
}

// Every record with its error, for a failure's message.
inline std::string Told(const collector::RootPassResult& r) {
  std::string out;
  for (const collector::DirectResult& d : r.Results)
    out += std::string(collector::OutcomeName(d.Status)) + " " + d.Path + " " + d.Error + "\n";
  return out;
}

}  // namespace testing_support
