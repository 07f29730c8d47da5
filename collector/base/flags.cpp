/*
 * Registers typed command-line flags, parses argument lists into them and prints the flag list.
 * Registration ties a Flag record to a separately allocated value, and the caller keeps the
 * pointer to that value. Parse looks up the record by name and SetValue converts the text and
 * writes through the pointer, so results appear in the caller's variables. Register flags before
 * parsing, and keep the set alive while those pointers are in use.
 */
#include "collector/base/flags.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "collector/base/strfmt.hpp"

namespace base {
namespace {

// Matching is exact: "TRUE" passes, while "yes" and "tRUE" return false and leave `out` untouched.
bool parseBool(const std::string& v, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (v == t) return *out = true, true;
  for (const char* f : kFalse)
    if (v == f) return *out = false, true;
  return false;
}

}  // namespace

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // The value has its own allocation, so the returned pointer stays valid when later registrations
  // make the vector grow. `def` is copied because DefText needs it too: Usage shows the default
  // even after parsing has changed the value.
  texts_.push_back(std::make_unique<std::string>(def));
  auto f = std::make_unique<Flag>(Flag{name, Kind::Text, std::move(usage), def});
  f->Text = texts_.back().get();
  flags_.push_back(std::move(f));
  return texts_.back().get();
}

double* FlagSet::Float(const std::string& name, double def, std::string usage) {
  numbers_.push_back(std::make_unique<double>(def));
  auto f = std::make_unique<Flag>(Flag{name, Kind::Float, std::move(usage), FormatFloat(def)});
  f->Number = numbers_.back().get();
  flags_.push_back(std::move(f));
  return numbers_.back().get();
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  integers_.push_back(std::make_unique<int64_t>(def));
  auto f = std::make_unique<Flag>(Flag{name, Kind::Int, std::move(usage), std::to_string(def)});
  f->Integer = integers_.back().get();
  flags_.push_back(std::move(f));
  return integers_.back().get();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  bools_.push_back(std::make_unique<bool>(def));
  auto f = std::make_unique<Flag>(Flag{name, Kind::Bool, std::move(usage), def ? "true" : "false"});
  f->Bool = bools_.back().get();
  flags_.push_back(std::move(f));
  return bools_.back().get();
}

// Names are not checked for duplicates at registration. If two flags share one, the first
// registered receives the value.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_)
    if (f->Name == name) return f.get();
  return nullptr;
}

bool FlagSet::WasSet(const std::string& name) const {
  for (const auto& f : flags_)
    if (f->Name == name) return f->Set;
  return false;
}

// Converts first and stores last, so a rejected value leaves the flag's earlier value and Set mark
// as they were. A repeated flag overwrites: "-n=1 -n=2" ends at 2.
bool FlagSet::SetValue(Flag& f, const std::string& value, std::string* error) {
  switch (f.Type) {
    case Kind::Text:
      *f.Text = value;
      break;
    case Kind::Float: {
      const char* begin = value.c_str();
      char* end = nullptr;
      double v = std::strtod(begin, &end);
      // strtod stops at the first character it cannot use. Comparing `end` with the end of the
      // text rejects "1.5x", which would otherwise pass as 1.5.
      if (value.empty() || end != begin + value.size()) {
        *error = Sprintf("invalid value %q for flag -%s: parse error", value, f.Name);
        return false;
      }
      *f.Number = v;
      break;
    }
    case Kind::Int: {
      int64_t v = 0;
      // from_chars reports overflow through `ec` and leftover text through `ptr`, so "12a" fails
      // on the second. It accepts a minus sign but no plus sign or leading blanks.
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        *error = Sprintf("invalid value %q for flag -%s: parse error", value, f.Name);
        return false;
      }
      *f.Integer = v;
      break;
    }
    case Kind::Bool: {
      bool v = false;
      if (!parseBool(value, &v)) {
        *error = Sprintf("invalid boolean value %q for -%s: parse error", value, f.Name);
        return false;
      }
      *f.Bool = v;
      break;
    }
  }
  f.Set = true;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  Outcome out;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    out.Kind = Outcome::Verdict::Error;
    out.Message = std::move(msg);
    return out;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be a flag and stays in Rest, as does the first plain word.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects "---x" and "-=x". Flags handled before the bad one keep their new values, since
    // nothing is rolled back.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-q=a=b" gives name "q" and value "a=b". "-q=" counts as having
    // a value, an empty one.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Checked after Find, so a command that registers its own "h" or "help" flag gets that flag
      // instead of the help request.
      if (name == "help" || name == "h") {
        out.Kind = Outcome::Verdict::Help;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    std::string error;
    // A switch does not take the next argument: "-v false" sets v to true and leaves "false" as
    // the first entry of Rest.
    if (f->Type == Kind::Bool) {
      if (!SetValue(*f, has_value ? value : "true", &error)) return fail(error);
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
      value = args[i++];
    }
    if (!SetValue(*f, value, &error)) return fail(error);
  }
  out.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = synopsis_.empty() ? "Usage of " + name_ + ":\n" : "用法: " + synopsis_ + "\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  // Sorts pointers, leaving the registration order in flags_ unchanged for Find.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->Name;
    switch (f->Type) {
      case Kind::Text:
        line += " string";
        break;
      case Kind::Float:
        line += " float";
        break;
      case Kind::Int:
        line += " int";
        break;
      case Kind::Bool:
        break;
    }
    // A one-letter switch such as "  -v" is exactly 4 characters and keeps its help text on the
    // same line. Longer heads put it on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->Usage;
    // A default equal to the type's zero value is left out of the list. FormatFloat gives "0" for
    // 0.0, so floats and integers share one test.
    bool zero = f->Type == Kind::Text   ? f->DefText.empty()
                : f->Type == Kind::Bool ? f->DefText == "false"
                                        : f->DefText == "0";
    if (!zero) {
      line += f->Type == Kind::Text ? Sprintf(" (default %q)", f->DefText) : " (default " + f->DefText + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::expected<std::vector<std::string>, int> FlagSet::ParseOrUsage(const std::vector<std::string>& args) {
  Outcome o = Parse(args);
  if (o.Kind == Outcome::Verdict::Help) {
    std::fputs(Usage().c_str(), stderr);
    return std::unexpected(0);
  }
  if (o.Kind == Outcome::Verdict::Error) {
    std::fputs((o.Message + "\n" + Usage()).c_str(), stderr);
    return std::unexpected(2);
  }
  return std::move(o.Rest);
}

}  // namespace base
