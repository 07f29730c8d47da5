// The pass report: what the daemon prints on its standard output after
// every pass, and what the supervisor reads there to know the daemon works.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/base/error.hpp"

namespace collector {

// What became of a document (or a folder, an account) in a pass: nothing
// said, planned (a dry run), delivered, taken down, passed over, failed.
enum class Outcome { None, Planned, Ingested, Removed, Skipped, Failed };
// "", "planned", "ingested", "removed", "skipped", "failed": the report's
// "status".
const char* OutcomeName(Outcome outcome);
// The outcome a report's "status" names; None for text it does not know.
Outcome OutcomeFromName(std::string_view name);

// One outcome record of a sync pass.
struct DirectResult {
  std::string Account;
  std::string Root;
  std::string Type;
  std::string Path;
  Outcome Status = Outcome::None;
  int HTTPStatus = 0;
  std::string Error;
  // When a failed document or account is tried again (time format of the
  // report); empty when at the next pass.
  std::string RetryAt;

  bool operator==(const DirectResult&) const = default;
};

struct PassReport {
  std::string At;                    // when the pass ended (RFC 3339)
  std::vector<std::string> Folders;  // every watched folder ("folders" is null when there is none)
  std::vector<DirectResult> Results;

  bool operator==(const PassReport&) const = default;
};

// The report as the daemon prints it (indented, no final newline).
std::string EncodePassReport(const PassReport& report);
// Fails where the supervisor must stop counting reports, the stream being
// out of step: text that is not JSON, a value that is neither an object nor
// null (null is an empty report), an "at" that is not text or a "results"
// that is not a list (either may be null). Everything else is read
// leniently: a field of the wrong type is left empty, an entry that is no
// object is left out.
base::Result<PassReport> DecodePassReport(const std::string& text);

}  // namespace collector
