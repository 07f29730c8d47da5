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
  std::string email;
  std::string password;
  std::string ns;
  std::string api_key;  // defaults to ns
  std::string instance_name;
  std::string extractor;
  std::string gemini_api_key;
  std::string llm_model;
  std::string cypher_url;      // empty: http://127.0.0.1:<the account's port>
  std::string bundle_version;  // /health on the account's own port; empty: global
  bool has_portal_error = false;
  std::string portal_error;
  // -1: lives on the main port; 0: own listener on a free port; >0: that port.
  int port = -1;
};

struct FaultSettings {
  double rate = 0;
  std::vector<std::string> kinds = {"status"};  // status, reset, truncate, delay
  std::vector<int> statuses = {500, 502, 503};
  int delay_ms = 1500;
  std::vector<std::string> services;  // empty: every service
  // Knowledge-base requests only of these workflows (say, take-downs
  // alone); empty: every workflow. Other services are not affected.
  std::vector<std::string> workflows;
};

struct Options {
  int port = 0;
  std::string port_file;
  std::string info_file;
  std::string log_path;
  int64_t log_body_max = 1 << 20;
  double max_seconds = 0;
  uint64_t seed = 1;
  std::vector<AccountSpec> accounts;
  std::string bundle_version = "v0.15.0";
  std::vector<std::string> gemini_keys;
  std::string gemini_style = "plain";
  std::string r2_token;
  std::string r2_dir;
  std::string card_workflow = "rag_ingest_card";
  std::string text_workflow = "rag_ingest_direct";
  std::string takedown_workflow = "rag_takedown_direct";
  FaultSettings faults;
};

// Parses the arguments after the program name. A Help outcome carries the
// usage text in `message`.
struct ParseOutcome {
  enum class Kind { Ok, Help, Error } kind = Kind::Ok;
  std::string message;
  Options options;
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
