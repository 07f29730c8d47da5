/*
 * Turns the argument list into an Options value, a help text or an error message. ParseOptions
 * builds a table from flag name to a small setter, walks the arguments once and hands each value
 * to its setter, which stores it or returns an error text. The first error ends parsing. An
 * --account value goes through ParseAccountSpec, which splits its own comma list and fills in
 * defaults. Rules that span several accounts are checked only after the walk, when every account
 * is known. The list splitting and the known-name checks are exported, so other callers accept the
 * same words as the flags.
 */
#include "tools/standin/options.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "collector/base/strfmt.hpp"

namespace standin {
namespace {

// The defaults quoted here are typed by hand and repeat the initial values in Options, AccountSpec
// and FaultSettings, for example 1048576 for 1 << 20. Change both together.
const char* const kUsage = R"(usage: standin [flags]

Plays the outside services of the collector on 127.0.0.1.

  --port N               port of the main listener (default 0: a free one)
  --port-file PATH       write the main port there once listening
  --info-file PATH       write ports, base URL and accounts as JSON once listening
  --log PATH             append every service request as one JSON line
  --log-body-max BYTES   keep at most this much of each body in the log (default 1048576)
  --max-seconds S        stop after S seconds (default 0: run until SIGINT/SIGTERM)
  --account SPEC         a knowledge-base account, repeatable:
                         namespace=NS[,api_key=K][,email=E,password=P]
                         [,instance_name=..][,extractor=..][,gemini_api_key=..]
                         [,llm_model=..][,cypher_url=..][,bundle_version=..]
                         [,portal_error=TEXT][,port=auto|N]
  --bundle-version V     bundle_version answered by /health (default v0.15.0)
  --gemini-key K         accepted x-goog-api-key, repeatable (default: the
                         accounts' gemini_api_key; none at all: any non-empty key)
  --gemini-style S       plain, preamble, thought, thought-only, not-card or control
  --r2-token T           accepted bearer token (default: any non-empty token)
  --r2-dir DIR           keep objects in DIR instead of memory
  --card-workflow W      card ingest workflow name (default rag_ingest_card)
  --text-workflow W      raw text ingest workflow name (default rag_ingest_direct)
  --takedown-workflow W  take-down workflow name (default rag_takedown_direct)
  --fault-rate R         share of service requests that fail (0..1, default 0)
  --fault-kinds LIST     status,reset,truncate,delay (default status)
  --fault-statuses LIST  statuses for status faults (default 500,502,503)
  --fault-delay-ms N     pause of delay faults (default 1500)
  --fault-services LIST  kb,health,gemini,r2,trigger,portal (default all)
  --fault-workflows LIST knowledge-base faults only for these workflows (default all)
  --seed N               seed of the fault draws (default 1)
  -h, --help             this text
)";

// Accepts the text only if the number uses all of it. "12x" stops at the x, so ptr differs from
// end and the result is false, yet *out already holds 12; callers must not use it after a failure.
// A leading minus is accepted, a leading plus or space is not.
bool parseInt(const std::string& text, int64_t* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// Follows the same whole-text rule as parseInt. Range checks are left to the callers.
bool parseDouble(const std::string& text, double* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// Writes *out only on success, so a bad port leaves the earlier value in place. 0 passes here, and
// callers that give it no meaning must refuse it themselves.
bool parsePort(const std::string& text, int* out) {
  int64_t v = 0;
  if (!parseInt(text, &v) || v < 0 || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

// Taking the array by reference lets N be deduced, so a list can grow without a separate count.
// Comparing through std::string compares the characters, not the pointers.
template <size_t N>
bool contains(const char* const (&list)[N], const std::string& value) {
  return std::find_if(std::begin(list), std::end(list), [&](const char* s) { return value == s; }) !=
         std::end(list);
}

const char* const kFaultKinds[] = {"status", "reset", "truncate", "delay"};
// These must stay equal to the service names that serveService assigns, since the fault settings
// refer to services by these words.
const char* const kServices[] = {"kb", "health", "gemini", "r2", "trigger", "portal"};
// serveGemini has a branch for each of these. A style added here without a branch there would
// yield an answer with no parts.
const char* const kGeminiStyles[] = {"plain", "preamble", "thought", "thought-only", "not-card", "control"};

}  // namespace

// Drops empty items, so "a,,b," gives a and b, and an empty text gives an empty list. Items are
// not trimmed: "a, b" yields " b" with its space.
std::vector<std::string> SplitList(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size() so that a trailing separator or an empty text still ends
  // cleanly: for "a," the second pass starts at 2, finds an empty item and moves start to 3.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

bool IsKnownFaultKind(const std::string& kind) {
  return contains(kFaultKinds, kind);
}
bool IsKnownService(const std::string& service) {
  return contains(kServices, service);
}
bool IsKnownGeminiStyle(const std::string& style) {
  return contains(kGeminiStyles, style);
}

std::string UsageText() {
  return kUsage;
}

// A key given twice keeps its last value. Because the spec is split at commas first, no value can
// contain one.
base::Result<AccountSpec> ParseAccountSpec(const std::string& spec) {
  AccountSpec a;
  for (const std::string& item : SplitList(spec, ',')) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) return base::Fail(base::Sprintf("account: %q is not key=value", item));
    std::string key = item.substr(0, eq);
    std::string value = item.substr(eq + 1);
    if (key == "namespace")
      a.Ns = value;
    else if (key == "api_key")
      a.ApiKey = value;
    else if (key == "email")
      a.Email = value;
    else if (key == "password")
      a.Password = value;
    else if (key == "instance_name")
      a.InstanceName = value;
    else if (key == "extractor")
      a.Extractor = value;
    else if (key == "gemini_api_key")
      a.GeminiApiKey = value;
    else if (key == "llm_model")
      a.LlmModel = value;
    else if (key == "cypher_url")
      a.CypherUrl = value;
    else if (key == "bundle_version")
      a.BundleVersion = value;
    else if (key == "portal_error") {
      // The flag is kept apart from the text so that an empty portal_error= still makes the portal
      // refuse.
      a.HasPortalError = true;
      a.PortalError = value;
    } else if (key == "port") {
      if (value == "auto") {
        // 0 asks for a free port and is reachable only through the word auto; a literal 0 is
        // refused below. With no port key the field stays -1 and the account lives on the main
        // port.
        a.Port = 0;
      } else if (!parsePort(value, &a.Port) || a.Port == 0) {
        return base::Fail(base::Sprintf("account: port must be auto or 1-65535, got %q", value));
      }
    } else {
      return base::Fail(base::Sprintf("account: unknown key %q", key));
    }
  }
  if (a.Ns.empty()) return base::Fail("account: namespace is required");
  // The same rule applies in serveWebhook to namespaces without an account: there too the key is
  // the namespace itself.
  if (a.ApiKey.empty()) a.ApiKey = a.Ns;
  // Comparing the two empty() results catches exactly the case where one is set and the other is
  // not. Both empty is fine and means an account without a portal login.
  if (a.Email.empty() != a.Password.empty()) {
    return base::Fail("account: email and password go together");
  }
  return a;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  Options& o = out.Opts;
  // Returns a copy of the outcome, so a caller can write return fail(...). The options parsed so
  // far stay in it, next to the Error kind.
  auto fail = [&](std::string message) {
    out.Kind = ParseOutcome::Kind::Error;
    out.Message = std::move(message);
    return out;
  };

  using Setter = std::function<std::string(const std::string&)>;  // returns an error text
  auto text = [](std::string* field) -> Setter {
    return [field](const std::string& v) {
      *field = v;
      return std::string();
    };
  };
  // Checks every item before storing any, so a bad one leaves the previous list intact. The flag
  // replaces the list rather than adding to it, and an empty value clears it, which for services
  // and workflows means all of them.
  auto list = [](const std::string& name, std::vector<std::string>* field,
                 bool (*known)(const std::string&)) -> Setter {
    return [name, field, known](const std::string& v) {
      std::vector<std::string> items = SplitList(v, ',');
      for (const std::string& item : items) {
        if (!known(item)) return base::Sprintf("--%s: unknown value %q", name, item);
      }
      *field = items;
      return std::string();
    };
  };

  // The setters hold references and pointers into out, so they may only run while this function
  // does.
  std::map<std::string, Setter> flags = {
      {"port",
       [&](const std::string& v) {
         return parsePort(v, &o.Port) ? "" : base::Sprintf("--port: bad port %q", v);
       }},
      {"port-file", text(&o.PortFile)},
      {"info-file", text(&o.InfoFile)},
      {"log", text(&o.LogPath)},
      {"log-body-max",
       [&](const std::string& v) {
         return parseInt(v, &o.LogBodyMax) && o.LogBodyMax >= 0
                    ? ""
                    : base::Sprintf("--log-body-max: bad number %q", v);
       }},
      {"max-seconds",
       [&](const std::string& v) {
         return parseDouble(v, &o.MaxSeconds) && o.MaxSeconds >= 0
                    ? ""
                    : base::Sprintf("--max-seconds: bad number %q", v);
       }},
      {"seed",
       [&](const std::string& v) {
         int64_t n = 0;
         if (!parseInt(v, &n)) return base::Sprintf("--seed: bad number %q", v);
         // Negative seeds are allowed and wrap around: -1 becomes 18446744073709551615.
         o.Seed = static_cast<uint64_t>(n);
         return std::string();
       }},
      {"account",
       [&](const std::string& v) {
         auto a = ParseAccountSpec(v);
         // The message already starts with "account:", so no flag name is put in front.
         if (!a) return a.error().Message();
         o.Accounts.push_back(*a);
         return std::string();
       }},
      {"bundle-version", text(&o.BundleVersion)},
      {"gemini-key",
       [&](const std::string& v) {
         if (v.empty()) return std::string("--gemini-key: empty key");
         o.GeminiKeys.push_back(v);
         return std::string();
       }},
      {"gemini-style",
       [&](const std::string& v) {
         if (!IsKnownGeminiStyle(v)) return base::Sprintf("--gemini-style: unknown style %q", v);
         o.GeminiStyle = v;
         return std::string();
       }},
      {"r2-token", text(&o.R2Token)},
      {"r2-dir", text(&o.R2Dir)},
      {"card-workflow", text(&o.CardWorkflow)},
      {"text-workflow", text(&o.TextWorkflow)},
      {"takedown-workflow", text(&o.TakedownWorkflow)},
      {"fault-rate",
       [&](const std::string& v) {
         double r = 0;
         if (!parseDouble(v, &r) || r < 0 || r > 1)
           return base::Sprintf("--fault-rate: want 0..1, got %q", v);
         o.Faults.Rate = r;
         return std::string();
       }},
      {"fault-kinds", list("fault-kinds", &o.Faults.Kinds, IsKnownFaultKind)},
      {"fault-services", list("fault-services", &o.Faults.Services, IsKnownService)},
      {"fault-workflows",
       list("fault-workflows", &o.Faults.Workflows, [](const std::string& w) { return !w.empty(); })},
      {"fault-statuses",
       [&](const std::string& v) {
         std::vector<int> statuses;
         for (const std::string& item : SplitList(v, ',')) {
           int64_t n = 0;
           if (!parseInt(item, &n) || n < 100 || n > 599) {
             return base::Sprintf("--fault-statuses: bad status %q", item);
           }
           statuses.push_back(static_cast<int>(n));
         }
         // Unlike the other list flags, this one refuses an empty list, so a status fault has at
         // least one status to choose from.
         if (statuses.empty()) return std::string("--fault-statuses: empty list");
         o.Faults.Statuses = statuses;
         return std::string();
       }},
      {"fault-delay-ms",
       [&](const std::string& v) {
         int64_t n = 0;
         if (!parseInt(v, &n) || n < 0) return base::Sprintf("--fault-delay-ms: bad number %q", v);
         o.Faults.DelayMs = static_cast<int>(n);
         return std::string();
       }},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over whatever follows it, but an error in an earlier argument has already
    // returned.
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      out.Kind = ParseOutcome::Kind::Help;
      out.Message = kUsage;
      return out;
    }
    if (arg.size() < 2 || arg[0] != '-') return fail(base::Sprintf("unexpected argument %q", arg));
    // One or two dashes are removed, so -port and --port are the same flag. A bare "--" leaves an
    // empty name and fails as unknown.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    // Only the first '=' separates name and value, so --account=namespace=demo gives the value
    // namespace=demo.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags.find(name);
    if (it == flags.end()) return fail(base::Sprintf("unknown flag -%s", name));
    if (!has_value) {
      if (i + 1 >= args.size()) return fail(base::Sprintf("flag needs an argument: -%s", name));
      // The next argument is taken as it is, even if it starts with a dash, which is what lets
      // --seed -1 work. Advancing i keeps it from being read as a flag.
      value = args[++i];
    }
    if (std::string err = it->second(value); !err.empty()) return fail(err);
  }

  // Lookups by namespace and by e-mail return the first match, so a second account with the same
  // one could not be reached. Empty e-mails are exempt because several accounts may have no portal
  // login.
  for (size_t i = 0; i < o.Accounts.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (o.Accounts[i].Ns == o.Accounts[j].Ns) {
        return fail(base::Sprintf("account: namespace %q given twice", o.Accounts[i].Ns));
      }
      if (!o.Accounts[i].Email.empty() && o.Accounts[i].Email == o.Accounts[j].Email) {
        return fail(base::Sprintf("account: email %q given twice", o.Accounts[i].Email));
      }
    }
  }
  return out;
}

}  // namespace standin
