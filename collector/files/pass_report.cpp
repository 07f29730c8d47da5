/*
 * Turns a pass report into JSON text and back. OutcomeName is the one table of status words: the
 * encoder writes from it and OutcomeFromName searches it, so the two directions agree. Decoding is
 * strict about the document and about "at" and "results", where a wrong type fails the whole
 * report, but lenient inside a result, where a bad field is just left unset. Nothing is kept
 * between calls.
 */
#include "collector/files/pass_report.hpp"

#include <nlohmann/json.hpp>

#include "collector/base/json.hpp"

namespace collector {
namespace {

using nlohmann::json;

// A missing key and a value that is not text both give ""; the type check matters because get
// would throw on a number or null.
std::string textOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

DirectResult resultOf(const json& r) {
  DirectResult out{.Account = textOf(r, "account"),
                   .Root = textOf(r, "root"),
                   .Type = textOf(r, "type"),
                   .Path = textOf(r, "path"),
                   .Status = OutcomeFromName(textOf(r, "status")),
                   .Error = textOf(r, "error"),
                   .RetryAt = textOf(r, "retry_at")};
  // A fractional number such as 200.0 is not an integer to the library and is passed over like a
  // missing key.
  if (auto it = r.find("http_status"); it != r.end() && it->is_number_integer())
    out.HTTPStatus = it->get<int>();
  return out;
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::None:
      return "";
    case Outcome::Planned:
      return "planned";
    case Outcome::Ingested:
      return "ingested";
    case Outcome::Removed:
      return "removed";
    case Outcome::Skipped:
      return "skipped";
    case Outcome::Failed:
      return "failed";
  }
  return "";
}

Outcome OutcomeFromName(std::string_view name) {
  // None is left out because "" and unknown words end there anyway. A new outcome must be added
  // here too, or it is written by name but read back as None.
  for (Outcome o :
       {Outcome::Planned, Outcome::Ingested, Outcome::Removed, Outcome::Skipped, Outcome::Failed}) {
    if (name == OutcomeName(o)) return o;
  }
  return Outcome::None;
}

std::string EncodePassReport(const PassReport& report) {
  base::JsonWriter w(2);
  w.BeginObject();
  w.Field("at", report.At);
  w.Key("folders");
  // No folders is written as null, not []; the decoder skips whatever is not an array, so it comes
  // back as an empty list.
  if (report.Folders.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& f : report.Folders) w.String(f);
    w.EndArray();
  }
  w.Key("results").BeginArray();
  for (const DirectResult& r : report.Results) {
    w.BeginObject();
    w.StringOmitEmpty("account", r.Account);
    w.StringOmitEmpty("root", r.Root);
    w.Field("type", r.Type);
    w.Field("path", r.Path);
    w.Field("status", OutcomeName(r.Status));
    w.IntOmitZero("http_status", r.HTTPStatus);
    w.StringOmitEmpty("error", r.Error);
    w.StringOmitEmpty("retry_at", r.RetryAt);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

base::Result<PassReport> DecodePassReport(const std::string& text) {
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Fail("pass report: not JSON", base::ErrorKind::Parse);
  PassReport report;
  if (doc.is_null()) return report;
  if (!doc.is_object()) return base::Fail("pass report: not an object", base::ErrorKind::Parse);
  if (auto it = doc.find("at"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("pass report: \"at\" is not text", base::ErrorKind::Parse);
    report.At = it->get<std::string>();
  }
  if (auto it = doc.find("folders"); it != doc.end() && it->is_array()) {
    for (const json& f : *it) {
      if (f.is_string()) report.Folders.push_back(f.get<std::string>());
    }
  }
  if (auto it = doc.find("results"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("pass report: \"results\" is not a list", base::ErrorKind::Parse);
    for (const json& r : *it) {
      // Entries that are not objects are dropped, so the list can come out shorter than the
      // text's.
      if (r.is_object()) report.Results.push_back(resultOf(r));
    }
  }
  return report;
}

}  // namespace collector
