#include "collector/extract/claude.hpp"

#include <filesystem>

#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"
#include "collector/folder/page_name.hpp"
#include "collector/folder/workspace.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/process.hpp"

namespace collector {

namespace {

namespace fs = std::filesystem;

// The last `n` code points of `text` (an invalid byte counts as one).
std::string lastRunes(const std::string& text, size_t n) {
  size_t start = text.size();
  size_t count = 0;
  while (start > 0 && count < n) {
    size_t i = start - 1;
    // Step back over continuation bytes to a lead byte, at most 3.
    size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
      --i;
      ++back;
    }
    char32_t rune;
    size_t len = base::DecodeRune(text, i, &rune);
    if (len == 0 || i + len != start) i = start - 1;  // not a whole character: one byte
    start = i;
    ++count;
  }
  return text.substr(start);
}

std::string lastBytes(const std::string& text, size_t n) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// C0 and C1 controls (line breaks among them) and the Unicode line and
// paragraph separators. The path goes into the prompt as text; a name that
// breaks the line can carry sentences the model reads as instructions.
bool hasControlCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t rune;
    size_t len = base::DecodeRune(text, i, &rune);
    if (len == 0) {
      ++i;  // a byte that is not UTF-8 is passed on as it is
      continue;
    }
    if (rune < 0x20 || (rune >= 0x7F && rune <= 0x9F) || rune == 0x2028 || rune == 0x2029) return true;
    i += len;
  }
  return false;
}

// The document's path as one argument of the slash command: in double
// quotes, with '"' and '\\' escaped as in JSON. The command text reads the
// quoted string as a path and nothing else, so a name that reads like an
// instruction stays a name.
std::string quotedArgument(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string joinFallbacks(const std::string& name, const std::vector<std::string>& fallbacks) {
  std::string tried = name;
  for (const std::string& p : fallbacks) tried += "、" + p;
  return tried;
}

}  // namespace

std::string FormatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    std::string digits = std::to_string(frac + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

std::vector<std::string> DefaultClaudeFallbackPaths() {
  std::vector<std::string> paths = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
  if (auto home = platform::HomeDir(); home && !home->empty()) {
    paths.push_back(platform::Utf8FromPath(*home / ".local" / "bin" / "claude"));
    paths.push_back(platform::Utf8FromPath(*home / ".claude" / "local" / "claude"));
  }
  return paths;
}

base::Result<std::string> FindClaudeBin(const std::string& claude_bin) {
  static const std::vector<std::string> fallbacks = DefaultClaudeFallbackPaths();
  return FindClaudeBin(claude_bin, fallbacks);
}

base::Result<std::string> FindClaudeBin(const std::string& claude_bin,
                                        const std::vector<std::string>& fallbacks) {
  std::string name = claude_bin.empty() ? "claude" : claude_bin;
  if (auto found = platform::LookPath(name)) return *found;
  for (const std::string& p : fallbacks) {
    if (platform::IsExecutableFile(p)) return p;
  }
  return base::Fail(
      base::Sprintf("找不到 Claude 指令（試了 %s）——請確認 Claude Code 已安裝，或改用 Gemma 萃取路",
                    joinFallbacks(name, fallbacks)),
      base::ErrorKind::NotExist);
}

std::map<std::string, FileState> SnapshotCards(const std::string& root) {
  std::map<std::string, FileState> out;
  // The platform walk: links are not entered, its depth and descriptors are
  // bounded however the card folder was filled.
  std::ignore = platform::Walk(
      platform::PathFromUtf8(root) / platform::PathFromUtf8(kCardsDir),
      [&](const platform::WalkEntry& entry) -> base::Result<platform::WalkAction> {
        if (entry.RelPath().empty() || entry.IsDir() || entry.Failure() != nullptr)
          return platform::WalkAction::Continue;
        // Case-sensitive on purpose: "X.MD" is not a card.
        if (!entry.Name().ends_with(".md")) return platform::WalkAction::Continue;
        auto info = entry.Info();
        if (info)
          out[std::string(kCardsDir) + "/" + entry.RelPath()] = FileState{"", info->Size, info->MtimeNsec};
        return platform::WalkAction::Continue;
      });
  return out;
}

base::Result<std::vector<std::string>> ExtractWithClaude(const std::string& claude_bin,
                                                         const std::string& root, const std::string& rel_path,
                                                         std::chrono::milliseconds timeout) {
  if (hasControlCharacters(rel_path)) {
    return base::Fail(
        base::Sprintf("檔名含控制字元或換行，不交給 claude（以免檔名被當成指令）：%q", rel_path));
  }
  if (IsUserWideFolder(platform::PathFromUtf8(root))) {
    return base::Fail(base::Sprintf(
        "%s 是使用者家目錄（或它的 .claude 是全使用者共用設定），不在這裡跑 claude；請改看守子資料夾", root));
  }
  // The program writes the card itself and follows links as it does: a link
  // standing for the card, or for a folder on its way, would carry the
  // model's text outside the folder.
  const std::string card_rel = std::string(kCardsDir) + "/" + PageNameOf(rel_path) + ".md";
  for (const std::string& rel :
       {std::string(kWorkspaceDir), std::string(kWikiDir), std::string(kCardsDir), card_rel}) {
    auto info = platform::Lstat(platform::PathFromUtf8(root) / platform::PathFromUtf8(rel));
    if (info && (info->IsSymlink || (rel == card_rel && !info->IsRegular))) {
      return base::Fail(base::Sprintf("%s：是符號連結或不是一般檔案，不跑 claude", rel));
    }
  }
  ASSIGN_OR_RETURN(std::string bin, FindClaudeBin(claude_bin));
  std::map<std::string, FileState> before = SnapshotCards(root);

  platform::ProcessOptions run;
  run.Program = bin;
  run.Args = {"-p", "/rag-extract-file " + quotedArgument(rel_path), "--permission-mode", "acceptEdits"};
  run.Dir = root;
  run.Output = platform::OutputMode::Combined;
  run.Timeout = timeout;
  auto result = platform::RunProcess(run);

  if (result && result->TimedOut) {
    return base::Fail(base::Sprintf("claude 萃取逾時（%s）", FormatDuration(timeout)),
                      base::ErrorKind::Timeout);
  }
  if (!result) {
    return base::Fail(base::Errorf("claude 萃取失敗：%w；輸出尾段：%s", result.error(), ""));
  }
  if (!result->Status.Success()) {
    base::Error exit_err = result->Status.AsError();
    return base::Fail(
        base::Errorf("claude 萃取失敗：%w；輸出尾段：%s", exit_err, lastBytes(result->Output, 400)));
  }

  std::map<std::string, FileState> after = SnapshotCards(root);
  std::vector<std::string> cards;
  for (const auto& [path, state] : after) {
    auto it = before.find(path);
    if (it == before.end() || it->second.Size != state.Size || it->second.Mtime != state.Mtime) {
      cards.push_back(path);
    }
  }
  if (!cards.empty()) return cards;
  return base::Fail(base::Sprintf("claude 跑完但 %s 沒有新卡片（輸出尾段：%.200s）", kCardsDir,
                                  lastRunes(result->Output, 200)));
}

}  // namespace collector
