// Command-line flags with the rules every subcommand shares: one or two
// leading dashes, the value joined by "=" or as the next argument,
// switches set by their name alone (or "=true"/"=false"), parsing stops at
// the first argument that is not a flag or after "--". "-h"/"-help"
// is a request for the flag list.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each returns storage owned by the set, holding the default until parsed.
  std::string* String(const std::string& name, std::string def, std::string usage);
  double* Float(const std::string& name, double def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  struct Outcome {
    enum class Verdict { Ok, Help, Error } Kind = Verdict::Ok;
    std::string Message;            // the parser's error text (Kind::Error)
    std::vector<std::string> Rest;  // arguments left after the flags
  };
  Outcome Parse(const std::vector<std::string>& args);

  // Parses; gives the arguments left after the flags, or the status the
  // command returns at once: 2 after an error (the message and the flag
  // list printed on standard error), 0 after a help request (the list
  // printed). Never exits, so a command runs in-process in tests.
  std::expected<std::vector<std::string>, int> ParseOrUsage(const std::vector<std::string>& args);

  // The command's own line for the head of Usage ("collector scan --root
  // <dir> ..."); without one the head is "Usage of <name>:".
  void SetSynopsis(std::string synopsis) { synopsis_ = std::move(synopsis); }

  // The head line, then each flag, its kind, help text and default.
  std::string Usage() const;
  bool WasSet(const std::string& name) const;

 private:
  enum class Kind { Text, Float, Int, Bool };
  struct Flag {
    std::string Name;
    Kind Type;
    std::string Usage;
    std::string DefText;
    std::string* Text = nullptr;
    double* Number = nullptr;
    int64_t* Integer = nullptr;
    bool* Bool = nullptr;
    bool Set = false;
  };
  Flag* Find(const std::string& name);
  bool SetValue(Flag& f, const std::string& value, std::string* error);

  std::string name_;
  std::string synopsis_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<double>> numbers_;
  std::vector<std::unique_ptr<int64_t>> integers_;
  std::vector<std::unique_ptr<bool>> bools_;
};

}  // namespace base
