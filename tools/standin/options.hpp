// Command line of the stand-in. Flags take one or two dashes and their value
// after "=" or as the next argument; --account and --gemini-key may repeat,
// which is why this does not use base::FlagSet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collector/base/error.hpp"

namespace standin {

// One knowledge-base account: a namespace with its API key, and optionally a
// portal login that hands out the account's settings.
struct AccountSpec {
  std::string Email;
  std::string Password;
  std::string Ns;
  std::string ApiKey;  // defaults to ns
  std::string InstanceName;
  std::string Extractor;
  std::string GeminiApiKey;
  std::string LlmModel;
  std::string CypherUrl;      // empty: http://127.0.0.1:<the account's port>
  std::string BundleVersion;  // /health on the account's own port; empty: global
  bool HasPortalError = false;
  std::string PortalError;
  // -1: lives on the main port; 0: own listener on a free port; >0: that port.
  int Port = -1;
};

struct FaultSettings {
  double Rate = 0;
  std::vector<std::string> Kinds = {"status"};  // status, reset, truncate, delay
  std::vector<int> Statuses = {500, 502, 503};
  int DelayMs = 1500;
  // Retry-After (seconds) of injected 429 and 503 answers.
  int RetryAfterSec = 1;
  std::vector<std::string> Services;  // empty: every service
  // Knowledge-base requests only of these workflows (say, take-downs
  // alone); empty: every workflow. Other services are not affected.
  std::vector<std::string> Workflows;
};

struct Options {
  int Port = 0;
  std::string PortFile;
  std::string InfoFile;
  std::string LogPath;
  int64_t LogBodyMax = 1 << 20;
  double MaxSeconds = 0;
  uint64_t Seed = 1;
  std::vector<AccountSpec> Accounts;
  std::string BundleVersion = "v0.15.0";
  std::vector<std::string> GeminiKeys;
  std::string GeminiStyle = "plain";
  std::string R2Token;
  std::string R2Dir;
  std::string CardWorkflow = "rag_ingest_card";
  std::string TextWorkflow = "rag_ingest_direct";
  std::string TakedownWorkflow = "rag_takedown_direct";
  FaultSettings Faults;
};

// Parses the arguments after the program name. A Help outcome carries the
// usage text in `message`.
struct ParseOutcome {
  enum class Kind { Ok, Help, Error } Kind = Kind::Ok;
  std::string Message;
  Options Opts;
};
ParseOutcome ParseOptions(const std::vector<std::string>& args);

std::string UsageText();

// "key=value,key=value" account description (see the README).
base::Result<AccountSpec> ParseAccountSpec(const std::string& spec);

// Helpers shared with the admin endpoint.
bool IsKnownFaultKind(const std::string& kind);
bool IsKnownService(const std::string& service);
bool IsKnownGeminiStyle(const std::string& style);
std::vector<std::string> SplitList(const std::string& text, char sep);

}  // namespace standin
