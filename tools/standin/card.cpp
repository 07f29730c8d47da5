/*
 * Turns a prompt into a card by fixed text rules. SplitPrompt finds the page name and the source
 * by searching for marker phrases, BuildCard condenses the source into bullets, counts and a hash,
 * and HasCardShape checks a card's title and headings. Markers and headings are matched byte for
 * byte, so the headings written by BuildCard and those listed in HasCardShape must change
 * together.
 */
#include "tools/standin/card.hpp"

#include <string_view>
#include <vector>

#include "collector/base/sha256.hpp"
#include "collector/base/strfmt.hpp"
#include "collector/base/utf8.hpp"

namespace standin {
namespace {

constexpr std::string_view kPageOpen = "第一行必須是「# ";
constexpr std::string_view kPageClose = "」";
constexpr std::string_view kSourceMarker = "\n\n原稿：\n";

std::string_view trimBlank(std::string_view s) {
  const std::string_view blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// A source line made safe to sit in a bullet: no leading list or heading
// marks, and no "#" that could be taken for the card's own title.
std::string bulletText(std::string_view line) {
  line = trimBlank(line);
  // Marks and blanks go in one loop, so "- ## Title" becomes "Title". A line of marks alone, such
  // as "---", ends up empty and BuildCard skips it.
  while (!line.empty() && std::string_view("#-*>|+ \t").find(line.front()) != std::string_view::npos) {
    line.remove_prefix(1);
  }
  std::string out;
  for (char c : base::TruncateRunes(line, 80)) {
    if (c == '#')
      out += "＃";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

PromptParts SplitPrompt(const std::string& prompt) {
  PromptParts parts;
  size_t search_from = 0;
  if (size_t open = prompt.find(kPageOpen); open != std::string::npos) {
    size_t start = open + kPageOpen.size();
    size_t close = prompt.find(kPageClose, start);
    if (close != std::string::npos) {
      parts.PageName = prompt.substr(start, close - start);
      // Searching from here keeps a source marker that stands before the end of the page name from
      // being taken.
      search_from = close;
    }
  }
  size_t marker = prompt.find(kSourceMarker, search_from);
  parts.Source = marker == std::string::npos ? prompt : prompt.substr(marker + kSourceMarker.size());
  return parts;
}

std::string BuildCard(const PromptParts& parts) {
  const std::string page = parts.PageName.empty() ? "未命名" : parts.PageName;
  std::vector<std::string> lines;
  size_t line_count = 0;
  std::string_view rest = parts.Source;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string text = bulletText(line);
    if (text.empty()) continue;
    ++line_count;
    // Only the first five lines become bullets, but `line_count` goes on counting the rest.
    if (lines.size() < 5) lines.push_back(std::move(text));
  }
  const size_t runes = base::RuneCount(parts.Source);
  // Hashes the whole source, so an edit below the fifth line still changes the card.
  const std::string fingerprint = base::Sha256Hex(parts.Source).substr(0, 12);

  std::string card = "# " + page + "\n";
  card += "## 一句話定義\n";
  card += page + "：" + (lines.empty() ? std::string("（原稿沒有文字）") : lines.front()) + "\n";
  card += "## 要點\n";
  for (const std::string& line : lines) card += "- " + line + "\n";
  card += base::Sprintf("- 原稿共 %d 字、%d 行有字\n", static_cast<int64_t>(runes),
                        static_cast<int64_t>(line_count));
  card += "- 原稿指紋 " + fingerprint + "\n";
  // Keeps this section at three bullets or more when the source has no text: count, fingerprint
  // and page name.
  if (lines.empty()) card += "- 頁名為「" + page + "」\n";
  card += "## 關鍵實體\n";
  card += "- **" + page + "** — 這張卡整理的主題。\n";
  card += "- **原稿** — 這張卡的來源文件。\n";
  card += "- **知識庫** — 收下這張卡的服務。\n";
  card += "## 關聯\n";
  card += "- " + page + " >> 整理自 >> 原稿\n";
  card += "- 原稿 >> 提供要點給 >> " + page + "\n";
  card += "- " + page + " >> 收錄於 >> 知識庫\n";
  return card;
}

bool HasCardShape(const std::string& card) {
  if (card.rfind("# ", 0) != 0) return false;
  size_t at = 0;
  for (std::string_view heading : {"\n## 一句話定義\n", "\n## 要點\n", "\n## 關鍵實體\n", "\n## 關聯\n"}) {
    at = card.find(heading, at);
    if (at == std::string::npos) return false;
    // Moving past the heading enforces the order. It also consumes the heading's line feed, so a
    // section with nothing in it fails: the next heading needs a line feed of its own.
    at += heading.size();
  }
  return true;
}

}  // namespace standin
