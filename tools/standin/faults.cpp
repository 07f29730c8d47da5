/*
 * Decides which requests are made to fail, and how. Draw serves a queued fault first and otherwise
 * rolls a seeded generator against the configured rate. Update changes the settings and the queue
 * from JSON, using ParseFault for the queue entries, and Json reports both, using Describe.
 * Settings, queue and generator are shared between requests, so these three methods hold one mutex
 * while they use them.
 */
#include "tools/standin/faults.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "collector/base/json.hpp"
#include "collector/base/strfmt.hpp"

namespace standin {

// Gives text that ParseFault reads back, except for None. The retry time is not part of the text.
std::string Fault::Describe() const {
  switch (Kind) {
    case Kind::None:
      return "";
    case Kind::Status:
      return base::Sprintf("status:%d", Status);
    case Kind::Reset:
      return "reset";
    case Kind::Truncate:
      return "truncate";
    case Kind::Delay:
      return base::Sprintf("delay:%d", DelayMs);
    case Kind::Trickle:
      return base::Sprintf("trickle:%d", DelayMs);
  }
  return "";
}

base::Result<Fault> ParseFault(const std::string& text, const FaultSettings& settings) {
  std::string name = text;
  std::string arg;
  if (size_t colon = text.find(':'); colon != std::string::npos) {
    name = text.substr(0, colon);
    arg = text.substr(colon + 1);
  }
  // An empty argument counts as none, so "status:" means the same as "status", while "delay:200"
  // gives the number 200.
  int number = 0;
  if (!arg.empty()) {
    auto [ptr, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), number);
    // The whole argument has to be a number: "20x" stops early and is refused, and so is "-5".
    if (ec != std::errc() || ptr != arg.data() + arg.size() || number < 0) {
      return base::Fail(base::Sprintf("fault %q: bad number", text));
    }
  }
  Fault f;
  f.RetryAfterSec = settings.RetryAfterSec;
  if (name == "status") {
    f.Kind = Fault::Kind::Status;
    // front() needs at least one status in the settings; Update upholds this by refusing an empty
    // list.
    f.Status = arg.empty() ? settings.Statuses.front() : number;
    if (f.Status < 100 || f.Status > 599) return base::Fail(base::Sprintf("fault %q: bad status", text));
  } else if (name == "reset" && arg.empty()) {
    f.Kind = Fault::Kind::Reset;
  } else if (name == "truncate" && arg.empty()) {
    f.Kind = Fault::Kind::Truncate;
  } else if (name == "delay") {
    f.Kind = Fault::Kind::Delay;
    f.DelayMs = arg.empty() ? settings.DelayMs : number;
  } else if (name == "trickle") {
    // Queued only: the answer comes one byte at a time.
    f.Kind = Fault::Kind::Trickle;
    // The default is not taken from `settings.DelayMs`, because this pause is paid for each byte:
    // at 1000 ms, a 50-byte answer takes about 50 seconds.
    f.DelayMs = arg.empty() ? 1000 : number;
  } else {
    return base::Fail(
        base::Sprintf("fault %q: want status[:N], reset, truncate, delay[:MS] or trickle[:MS]", text));
  }
  return f;
}

// An empty list means no limit. The workflow list narrows "kb" alone; other services ignore it.
// Reads the settings without locking, so the caller must hold `mu_`.
bool Faults::Applies(const std::string& service, const std::string& workflow) const {
  auto has = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  if (!settings_.Services.empty() && !has(settings_.Services, service)) return false;
  return service != "kb" || settings_.Workflows.empty() || has(settings_.Workflows, workflow);
}

Fault Faults::Draw(const std::string& service, const std::string& workflow) {
  std::lock_guard lock(mu_);
  // The filter comes before the queue, so a request outside it gets no fault and leaves the queued
  // ones for a later request.
  if (!Applies(service, workflow)) return {};
  if (!queue_.empty()) {
    Fault f = queue_.front();
    queue_.pop_front();
    return f;
  }
  // Returning before the roll leaves the generator where it was, so requests at rate 0 do not
  // shift the later sequence.
  if (settings_.Rate <= 0 || settings_.Kinds.empty()) return {};
  // Draw from the generator directly: the standard distributions are not
  // the same on every library, and a seed should mean the same run anywhere.
  double roll = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
  // The roll keeps 53 random bits scaled to at least 0 and below 1, so a rate of 1 faults each
  // request that gets here, and 0.25 about one in four.
  if (roll >= settings_.Rate) return {};
  const std::string& kind = settings_.Kinds[rng_() % settings_.Kinds.size()];
  Fault f;
  f.RetryAfterSec = settings_.RetryAfterSec;
  if (kind == "status") {
    f.Kind = Fault::Kind::Status;
    f.Status = settings_.Statuses[rng_() % settings_.Statuses.size()];
  } else if (kind == "reset") {
    f.Kind = Fault::Kind::Reset;
  } else if (kind == "truncate") {
    f.Kind = Fault::Kind::Truncate;
  } else {
    // Any kind name other than the three above ends up as a delay.
    f.Kind = Fault::Kind::Delay;
    f.DelayMs = settings_.DelayMs;
  }
  return f;
}

// Changes go into the copies `next` and `queue`, which are stored only after the last field has
// passed, so an early return has no effect. Keys that are absent keep their current values.
base::Status Faults::Update(const std::string& json_body) {
  nlohmann::json j = nlohmann::json::parse(json_body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("body must be a JSON object");
  std::lock_guard lock(mu_);
  FaultSettings next = settings_;
  std::deque<Fault> queue = queue_;
  uint64_t seed = 0;
  bool reseed = false;

  // A list that is present replaces the old one rather than adding to it. An empty "services" or
  // "workflows" therefore lifts that limit, and an empty "kinds" turns the random faults off.
  auto stringList = [&](const char* key, bool (*known)(const std::string&),
                        std::vector<std::string>* out) -> base::Status {
    if (!j.contains(key)) return base::Ok();
    const nlohmann::json& v = j[key];
    if (!v.is_array()) return base::Fail(base::Sprintf("%s must be a list of texts", key));
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (!item.is_string() || !known(item.get<std::string>())) {
        return base::Fail(base::Sprintf("%s: unknown value %s", key, item.dump()));
      }
      items.push_back(item.get<std::string>());
    }
    *out = items;
    return base::Ok();
  };

  if (j.contains("rate")) {
    if (!j["rate"].is_number() || j["rate"].get<double>() < 0 || j["rate"].get<double>() > 1) {
      return base::Fail("rate must be a number from 0 to 1");
    }
    next.Rate = j["rate"].get<double>();
  }
  RETURN_IF_ERROR(stringList("kinds", IsKnownFaultKind, &next.Kinds));
  RETURN_IF_ERROR(stringList("services", IsKnownService, &next.Services));
  // The lambda captures nothing, so it converts to the plain function pointer that stringList
  // takes.
  RETURN_IF_ERROR(stringList(
      "workflows", [](const std::string& w) { return !w.empty(); }, &next.Workflows));
  if (j.contains("statuses")) {
    // An empty list is refused because Draw takes a remainder by its size and ParseFault reads its
    // first entry.
    if (!j["statuses"].is_array() || j["statuses"].empty())
      return base::Fail("statuses must be a list of statuses");
    std::vector<int> statuses;
    for (const auto& s : j["statuses"]) {
      if (!s.is_number_integer() || s.get<int>() < 100 || s.get<int>() > 599) {
        return base::Fail(base::Sprintf("statuses: bad status %s", s.dump()));
      }
      statuses.push_back(s.get<int>());
    }
    next.Statuses = statuses;
  }
  if (j.contains("delay_ms")) {
    if (!j["delay_ms"].is_number_integer() || j["delay_ms"].get<int>() < 0) {
      return base::Fail("delay_ms must be a whole number of milliseconds");
    }
    next.DelayMs = j["delay_ms"].get<int>();
  }
  if (j.contains("retry_after")) {
    if (!j["retry_after"].is_number_integer() || j["retry_after"].get<int>() < 0) {
      return base::Fail("retry_after must be a whole number of seconds");
    }
    next.RetryAfterSec = j["retry_after"].get<int>();
  }
  if (j.contains("seed")) {
    if (!j["seed"].is_number_unsigned()) return base::Fail("seed must be a whole number");
    seed = j["seed"].get<uint64_t>();
    reseed = true;
  }
  if (j.contains("queue")) {
    if (!j["queue"].is_array()) return base::Fail("queue must be a list of faults");
    // The new list replaces faults still waiting; an empty list just drops them.
    queue.clear();
    for (const auto& item : j["queue"]) {
      if (!item.is_string()) return base::Fail("queue must be a list of faults");
      // Parsed with `next`, not `settings_`, so defaults in the same body count: {"delay_ms": 200,
      // "queue": ["delay"]} queues "delay:200". The values are fixed now, and later updates do not
      // alter a queued fault.
      ASSIGN_OR_RETURN(Fault f, ParseFault(item.get<std::string>(), next));
      queue.push_back(f);
    }
  }
  settings_ = next;
  queue_ = queue;
  // Giving the same seed again restarts the same sequence; without a seed the generator carries on
  // from where it is.
  if (reseed) rng_.seed(seed);
  return base::Ok();
}

// Field names match those Update reads. The seed is missing because it is not stored after
// seeding.
std::string Faults::Json() const {
  std::lock_guard lock(mu_);
  base::JsonWriter w(2);
  w.BeginObject();
  w.Field("rate", settings_.Rate);
  w.Key("kinds").BeginArray();
  for (const auto& k : settings_.Kinds) w.String(k);
  w.EndArray();
  w.Key("statuses").BeginArray();
  for (int s : settings_.Statuses) w.Int(s);
  w.EndArray();
  w.Field("delay_ms", settings_.DelayMs);
  w.Field("retry_after", settings_.RetryAfterSec);
  w.Key("services").BeginArray();
  for (const auto& s : settings_.Services) w.String(s);
  w.EndArray();
  w.Key("workflows").BeginArray();
  for (const auto& s : settings_.Workflows) w.String(s);
  w.EndArray();
  w.Key("queue").BeginArray();
  for (const auto& f : queue_) w.String(f.Describe());
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace standin
