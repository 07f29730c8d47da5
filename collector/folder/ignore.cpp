/*
 * Turns the text of an ignore file into an ordered list of token rules and decides from them
 * whether a path is left out. The constructor splits the text into lines, reads each line into
 * characters with their escapes resolved, and builds tokens; Load feeds it from disk. Ignored asks
 * Excludes about each parent directory and then about the path itself, and Excludes runs a fresh
 * Matcher for each rule it has to test. Patterns and paths must be lowercased alike, so
 * ignore_case_ is set before parsing and used again when paths are matched.
 */
#include "collector/folder/ignore.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <vector>

#include "collector/base/utf8.hpp"
#include "collector/platform/inside.hpp"
#include "collector/platform/path.hpp"

namespace collector {
namespace {

using Token = IgnoreRules::Token;
using Kind = IgnoreRules::Token::Kind;

// An ignore file is a few lines a person wrote; anything far larger is a
// mistake, not a list of rules.
constexpr int64_t kMaxIgnoreFileBytes = 1 << 20;

// Lowercases one code point at a time and keeps undecodable bytes as they are. Literal tokens and
// paths both pass through here, so Match can compare their bytes directly.
std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    size_t n = base::DecodeRune(text, i, &rune);
    if (n == 0) {  // not UTF-8: the byte stands for itself
      out.push_back(text[i++]);
      continue;
    }
    base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(rune))));
    i += n;
  }
  return out;
}

// Never returns 0, even where decoding fails, so a loop that advances by it always moves on.
size_t runeLength(std::string_view s, size_t at) {
  char32_t rune = 0;
  size_t n = base::DecodeRune(s, at, &rune);
  return n == 0 ? 1 : n;
}

char32_t runeAt(std::string_view s, size_t at, size_t* len) {
  char32_t rune = 0;
  size_t n = base::DecodeRune(s, at, &rune);
  if (n == 0) {
    *len = 1;
    // The cast keeps a byte such as 0xE9 at 233; a plain char may be signed and would become a
    // huge rune.
    return static_cast<unsigned char>(s[at]);
  }
  *len = n;
  return rune;
}

// One character of a pattern line: its rune, and whether a backslash made
// it literal.
struct Char {
  char32_t Rune;
  bool Escaped;
  // An escaped character never counts as syntax: in "\*" the star is read as a literal.
  bool Is(char c) const { return !Escaped && Rune == static_cast<char32_t>(c); }
};

std::vector<Char> splitLine(std::string_view line) {
  std::vector<Char> out;
  for (size_t i = 0; i < line.size();) {
    bool escaped = false;
    // A backslash that ends the line has nothing to escape and stays as an ordinary character.
    if (line[i] == '\\' && i + 1 < line.size()) {
      escaped = true;
      ++i;
    }
    size_t n = 0;
    char32_t rune = runeAt(line, i, &n);
    out.push_back({rune, escaped});
    i += n;
  }
  return out;
}

// "[...]" starting at chars[at]; on success `at` is past the "]".
bool parseClass(const std::vector<Char>& chars, size_t& at, bool fold, Token& tok) {
  size_t i = at + 1;
  tok = Token{.K = Kind::Class};
  if (i < chars.size() && (chars[i].Is('!') || chars[i].Is('^'))) {
    tok.NegatedClass = true;
    ++i;
  }
  auto lower = [&](char32_t r) {
    return fold ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))) : r;
  };
  bool first = true;
  for (; i < chars.size(); ++i) {
    // A "]" in first place is a member, so "[]a]" matches "]" or "a".
    if (chars[i].Is(']') && !first) {
      at = i + 1;
      return true;
    }
    first = false;
    char32_t lo = lower(chars[i].Rune), hi = lo;
    // A "-" just before the closing "]" is a member too: "[a-]" holds "a" and "-", while "[a-c]"
    // becomes the pair (a, c). Both ends are lowered, so with folding "[A-C]" is stored as (a, c)
    // as well.
    if (i + 2 < chars.size() && chars[i + 1].Is('-') && !chars[i + 2].Is(']')) {
      hi = lower(chars[i + 2].Rune);
      i += 2;
    }
    tok.Ranges.emplace_back(lo, hi);
  }
  return false;  // no closing "]": the "[" is an ordinary character
}

// Matches tokens against a path. States that failed once are remembered:
// a pattern from a shared folder ("*a*a*a*…b") cannot make the walk take
// exponential time, every (token, position) is tried at most once.
class Matcher {
 public:
  Matcher(const std::vector<Token>& tokens, std::string_view s) : t_(tokens), s_(s) {}
  bool Match(size_t i, size_t j);

 private:
  // A try at (i, j) from a star, unless it failed before.
  bool Try(size_t i, size_t j) {
    // Rows are tokens and columns are byte positions, with one extra of each for the ends. For a
    // 5-byte path, token 2 at position 3 is slot 2 * 6 + 3 = 15. The outcome depends on i and j
    // alone, so a recorded failure holds for the life of this Matcher.
    const size_t at = i * (s_.size() + 1) + j;
    if (!failed_.empty() && failed_[at]) return false;
    if (Match(i, j)) return true;
    // Allocated at the first failed try, so a pattern without Star or AnyDirs never pays for the
    // table.
    if (failed_.empty()) failed_.assign((t_.size() + 1) * (s_.size() + 1), 0);
    failed_[at] = 1;
    return false;
  }

  const std::vector<Token>& t_;
  std::string_view s_;
  std::vector<uint8_t> failed_;
};

// Apart from Inside, which accepts whatever follows, a match needs tokens and text to run out
// together, so a pattern must cover the whole text. Fixed tokens advance in the loop; Star and
// AnyDirs hand the rest of the pattern to Try, so recursion goes no deeper than the number of such
// tokens.
bool Matcher::Match(size_t i, size_t j) {
  const std::string_view s = s_;
  for (; i < t_.size(); ++i) {
    const Token& tok = t_[i];
    switch (tok.K) {
      case Kind::Literal:
        if (s.substr(j).substr(0, tok.Text.size()) != tok.Text) return false;
        j += tok.Text.size();
        break;
      case Kind::One:
        if (j >= s.size() || s[j] == '/') return false;
        j += runeLength(s, j);
        break;
      case Kind::Class: {
        if (j >= s.size() || s[j] == '/') return false;
        size_t n = 0;
        char32_t rune = runeAt(s, j, &n);
        bool in = false;
        for (const auto& [lo, hi] : tok.Ranges) in = in || (rune >= lo && rune <= hi);
        if (in == tok.NegatedClass) return false;
        j += n;
        break;
      }
      case Kind::Star:
        // Shortest match first. The rest is tried before the "/" check, so a star can stop right
        // before a slash or at the end: "*.c" on "a.c" fails at 0 and succeeds at 1.
        for (size_t k = j;; k += runeLength(s, k)) {
          if (Try(i + 1, k)) return true;
          if (k >= s.size() || s[k] == '/') return false;
        }
      case Kind::AnyDirs:  // "", "a/", "a/b/", …
        if (Try(i + 1, j)) return true;
        for (size_t k = j; k < s.size(); ++k) {
          if (s[k] == '/' && Try(i + 1, k + 1)) return true;
        }
        return false;
      case Kind::Inside:  // "/" and at least one character more
        return j + 1 < s.size() && s[j] == '/';
    }
  }
  return j == s.size();
}

void appendLiteral(std::vector<Token>& tokens, char32_t rune) {
  if (tokens.empty() || tokens.back().K != Kind::Literal) tokens.push_back(Token{.K = Kind::Literal});
  base::AppendRune(tokens.back().Text, rune);
}

}  // namespace

IgnoreRules::IgnoreRules(std::string_view text, bool ignore_case) : ignore_case_(ignore_case) {
  size_t start = 0;
  // With "<=", a last line without a line feed is still read; start then becomes size + 1 and ends
  // the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing blanks go unless a backslash keeps the last one: an odd
    // number of backslashes before it.
    while (!line.empty() && line.back() == ' ') {
      size_t slashes = 0;
      while (slashes + 1 < line.size() && line[line.size() - 2 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 1) break;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    Rule rule;
    if (line.front() == '!') {
      rule.Negated = true;
      line.remove_prefix(1);
    }
    std::vector<Char> chars = splitLine(line);
    // Taken off before the anchoring test, so "build/" still matches at any depth while
    // "src/build/" is anchored.
    if (!chars.empty() && chars.back().Is('/')) {
      rule.DirOnly = true;
      chars.pop_back();
    }
    if (!chars.empty() && chars.front().Is('/')) {
      rule.Anchored = true;
      chars.erase(chars.begin());
    }
    // Lines such as "!" or "/" leave no pattern and make no rule.
    if (chars.empty()) continue;
    for (const Char& c : chars) rule.Anchored = rule.Anchored || c.Is('/');

    for (size_t i = 0; i < chars.size();) {
      const Char& c = chars[i];
      if (c.Is('*')) {
        size_t stars = 0;
        while (i + stars < chars.size() && chars[i + stars].Is('*')) ++stars;
        const bool at_start = i == 0 || chars[i - 1].Is('/');
        const bool at_end = i + stars == chars.size();
        const bool slash_after = !at_end && chars[i + stars].Is('/');
        if (stars >= 2 && at_start && slash_after) {
          rule.Tokens.push_back(Token{.K = Kind::AnyDirs});
          i += stars + 1;
          continue;
        }
        if (stars >= 2 && at_start && at_end && i > 0) {
          // "dir/**": drop the "/" already taken as a literal.
          Token& last = rule.Tokens.back();
          last.Text.pop_back();
          if (last.Text.empty()) rule.Tokens.pop_back();
          rule.Tokens.push_back(Token{.K = Kind::Inside});
          i += stars;
          continue;
        }
        // Several stars inside a name, as in "a**b", act as one.
        rule.Tokens.push_back(Token{.K = Kind::Star});
        i += stars;
        continue;
      }
      if (c.Is('?')) {
        rule.Tokens.push_back(Token{.K = Kind::One});
        ++i;
        continue;
      }
      if (c.Is('[')) {
        Token cls;
        size_t at = i;
        // parseClass moves `at` only on success; otherwise i still points at the "[", which falls
        // through to the literal below.
        if (parseClass(chars, at, ignore_case_, cls)) {
          rule.Tokens.push_back(std::move(cls));
          i = at;
          continue;
        }
      }
      appendLiteral(rule.Tokens, c.Rune);
      ++i;
    }
    // Classes were lowered while they were parsed, so only literals remain.
    if (ignore_case_) {
      for (Token& tok : rule.Tokens) {
        if (tok.K == Kind::Literal) tok.Text = foldCase(tok.Text);
      }
    }
    rules_.push_back(std::move(rule));
  }
}

base::Result<IgnoreRules> IgnoreRules::Load(const std::filesystem::path& root) {
  auto text = platform::ReadRegularBelow(root, kIgnoreFileName, kMaxIgnoreFileBytes);
  if (!text) {
    if (text.error().Kind() == base::ErrorKind::NotExist) return IgnoreRules();
    return base::Fail(base::Error::Wrap("讀 .ostrelignore 失敗", text.error()));
  }
  return IgnoreRules(*text, platform::FileNamesIgnoreCase());
}

bool IgnoreRules::Excludes(std::string_view rel, bool is_dir) const {
  if (rules_.empty()) return false;
  // Folded once for all rules; path and name are views into this string, so it has to outlive the
  // loop.
  const std::string folded = ignore_case_ ? foldCase(rel) : std::string(rel);
  std::string_view path = folded;
  std::string_view name = path;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  bool excluded = false;
  // Order matters: with "*.log" then "!keep.log", the path "keep.log" is excluded by the first
  // rule and let back in by the second.
  for (const Rule& rule : rules_) {
    if (rule.DirOnly && !is_dir) continue;
    if (rule.Negated != excluded) continue;  // cannot change the verdict
    if (Matcher(rule.Tokens, rule.Anchored ? path : name).Match(0, 0)) excluded = !rule.Negated;
  }
  return excluded;
}

bool IgnoreRules::Ignored(std::string_view rel, bool is_dir) const {
  if (rules_.empty()) return false;
  // For "a/b/c.txt" this asks about "a" and "a/b" as directories. The first excluded parent
  // settles it, so a "!" rule for the file itself is not consulted; this is also how "build/"
  // covers the files inside.
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (Excludes(rel.substr(0, slash), true)) return true;
  }
  return Excludes(rel, is_dir);
}

}  // namespace collector
