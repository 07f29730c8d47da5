// .ostrelignore: the documents a person keeps out of a watched folder's
// sync, written in .gitignore's pattern language and kept at the folder's
// root. The scan reads it on every walk, so every mode (scan, upload, sync,
// direct) skips what it names, and a document named there after it was
// delivered is taken down like a removed one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "collector/base/error.hpp"

namespace collector {

inline constexpr std::string_view kIgnoreFileName = ".ostrelignore";

// The rules of one ignore file. Lines as in .gitignore: blank lines and
// lines starting with "#" say nothing; "!" re-includes what an earlier line
// excluded; a trailing "/" matches directories only; a pattern with a "/"
// at its start or in its middle is anchored at the folder's root, any other
// matches a name at any depth; "*", "?" and "[...]" never match "/", "**/"
// matches any number of directories and "/**" everything inside; a
// backslash takes the next character literally (also "\#", "\!" and a
// trailing "\ "); unescaped trailing blanks are dropped. The last matching
// line decides. As in git, nothing inside an ignored directory can be
// re-included.
class IgnoreRules {
 public:
  IgnoreRules() = default;
  // `ignore_case`: names compare without regard to case, as the file
  // systems of Windows and macOS do.
  IgnoreRules(std::string_view text, bool ignore_case);

  // Reads `root`/.ostrelignore; no file gives no rules. Case follows the
  // platform's file names. A file that exists but cannot be read is an
  // error: skipping it would take everything it names down.
  static base::Result<IgnoreRules> Load(const std::filesystem::path& root);

  bool Empty() const { return rules_.empty(); }
  // `rel` ("/"-separated, relative to the root) is excluded, by a rule for
  // itself or for a directory above it.
  bool Ignored(std::string_view rel, bool is_dir) const;
  // A rule for `rel` itself decides it excluded (its directories are not
  // looked at): what a walk asks, having left ignored directories alone.
  bool Excludes(std::string_view rel, bool is_dir) const;

  struct Token;
  struct Rule {
    std::vector<Token> Tokens;
    bool Negated = false;
    bool DirOnly = false;
    bool Anchored = false;  // matched against the whole path, else the last name
  };

 private:
  std::vector<Rule> rules_;
  bool ignore_case_ = false;
};

struct IgnoreRules::Token {
  enum class Kind { Literal, One, Star, Class, AnyDirs, Inside };
  Kind K = Kind::Literal;
  std::string Text;                                   // Literal: the bytes
  std::vector<std::pair<char32_t, char32_t>> Ranges;  // Class
  bool NegatedClass = false;
};

}  // namespace collector
