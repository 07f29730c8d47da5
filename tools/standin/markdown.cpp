/*
 * Converts a small subset of Markdown to HTML. MarkdownToHtml splits the text into lines and gives
 * each block to the first rule that matches, so the order of the checks decides unclear cases.
 * inlineHtml then handles the marks inside a block's text. Text, code and link addresses pass
 * through HtmlEscape on the way out, while the tags are written directly. The helpers return views
 * into the caller's text, which must outlive them.
 */
#include "tools/standin/markdown.hpp"

#include <cctype>
#include <vector>

#include "tools/standin/app.hpp"

namespace standin {
namespace {

std::string_view trim(std::string_view s) {
  // Including "\r" lets files with CRLF line ends match the same rules.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Inline marks, applied to already split text: `code`, **bold**, *italic* /
// _italic_, [text](http...). Unclosed marks stay as they are.
std::string inlineHtml(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto closing = [&](std::string_view mark, size_t from) { return s.find(mark, from); };
  while (i < s.size()) {
    char c = s[i];
    if (c == '`') {
      size_t end = closing("`", i + 1);
      if (end != std::string_view::npos) {
        // Code text is escaped but not sent through inlineHtml, so marks inside it stay literal.
        out += "<code>" + HtmlEscape(std::string(s.substr(i + 1, end - i - 1))) + "</code>";
        i = end + 1;
        continue;
      }
    }
    // Must come before the single "*" test, which would otherwise take the first star of a bold
    // mark. The length check leaves "****" as plain text.
    if (startsWith(s.substr(i), "**")) {
      size_t end = closing("**", i + 2);
      if (end != std::string_view::npos && end > i + 2) {
        out += "<strong>" + inlineHtml(s.substr(i + 2, end - i - 2)) + "</strong>";
        i = end + 2;
        continue;
      }
    }
    // A mark followed by a space is plain text, so "2 * 3 * 4" keeps its stars.
    if ((c == '*' || c == '_') && i + 1 < s.size() && s[i + 1] != ' ') {
      size_t end = closing(std::string_view(&s[i], 1), i + 1);
      // "_" inside a word (file_name) is not emphasis.
      bool word_before = c == '_' && i > 0 && std::isalnum(static_cast<unsigned char>(s[i - 1]));
      if (end != std::string_view::npos && end > i + 1 && !word_before) {
        out += "<em>" + inlineHtml(s.substr(i + 1, end - i - 1)) + "</em>";
        i = end + 1;
        continue;
      }
    }
    if (c == '[') {
      size_t close = closing("](", i + 1);
      size_t end = close == std::string_view::npos ? close : closing(")", close + 2);
      if (end != std::string_view::npos) {
        std::string_view text = s.substr(i + 1, close - i - 1);
        std::string_view url = s.substr(close + 2, end - close - 2);
        // Only web addresses become links; with another scheme the brackets stay visible as text.
        if (startsWith(url, "http://") || startsWith(url, "https://")) {
          out += "<a href=\"" + HtmlEscape(std::string(url)) + "\">" + inlineHtml(text) + "</a>";
          i = end + 1;
          continue;
        }
      }
    }
    // The search starts one past `i`, so a mark that matched no rule is written as text and the
    // loop still moves forward.
    size_t next = s.find_first_of("`*_[", i + 1);
    if (next == std::string_view::npos) next = s.size();
    out += HtmlEscape(std::string(s.substr(i, next - i)));
    i = next;
  }
  return out;
}

int headingLevel(std::string_view line) {
  int n = 0;
  while (n < static_cast<int>(line.size()) && line[n] == '#') ++n;
  // The space is required and six is the limit, so "#tag" and seven "#" are not headings.
  if (n == 0 || n > 6 || n >= static_cast<int>(line.size()) || line[n] != ' ') return 0;
  return n;
}

bool isRule(std::string_view line) {
  line = trim(line);
  if (line.size() < 3) return false;
  char c = line[0];
  if (c != '-' && c != '*' && c != '_') return false;
  for (char x : line) {
    // Spaces between the marks are allowed, so "- - -" is a rule too.
    if (x != c && x != ' ') return false;
  }
  return true;
}

// "- x", "* x", "+ x" -> 'u'; "1. x" -> 'o'; else 0. `rest` gets the item text.
char listItem(std::string_view line, std::string_view* rest) {
  // Trimming drops the indentation, so nested items come out at one level.
  std::string_view t = trim(line);
  if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') {
    *rest = trim(t.substr(2));
    return 'u';
  }
  size_t d = 0;
  while (d < t.size() && d < 9 && t[d] >= '0' && t[d] <= '9') ++d;
  // The number itself is not passed on, so a list that starts at "3." is shown starting from 1.
  if (d > 0 && d + 1 < t.size() && t[d] == '.' && t[d + 1] == ' ') {
    *rest = trim(t.substr(d + 2));
    return 'o';
  }
  return 0;
}

std::vector<std::string_view> tableCells(std::string_view line) {
  std::string_view t = trim(line);
  if (startsWith(t, "|")) t.remove_prefix(1);
  if (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string_view> cells;
  size_t start = 0;
  for (;;) {
    size_t bar = t.find('|', start);
    // Without another bar, `bar - start` is huge and substr cuts it to the rest of the line. "| a
    // | b |" has lost its outer bars by now and gives "a" and "b".
    cells.push_back(trim(t.substr(start, bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return cells;
}

bool isTableDivider(std::string_view line) {
  std::string_view t = trim(line);
  // Asking for a bar as well keeps a plain "---" from counting as a divider; "|---|:--:|" passes.
  if (t.find('-') == std::string_view::npos || t.find('|') == std::string_view::npos) return false;
  for (char c : t) {
    if (c != '|' && c != '-' && c != ':' && c != ' ') return false;
  }
  return true;
}

}  // namespace

std::string MarkdownToHtml(std::string_view md) {
  std::vector<std::string_view> lines;
  // `<=` also yields the piece after a final line feed: "a\n" gives "a" and an empty line, which
  // only ends the paragraph.
  for (size_t start = 0; start <= md.size();) {
    size_t nl = md.find('\n', start);
    if (nl == std::string_view::npos) nl = md.size();
    lines.push_back(md.substr(start, nl - start));
    start = nl + 1;
  }
  std::string out;
  std::string paragraph;
  // Each block has to call this before writing its own tags, or the paragraph gathered so far
  // would come out after it.
  auto flush = [&] {
    if (!paragraph.empty()) out += "<p>" + inlineHtml(paragraph) + "</p>\n";
    paragraph.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = trim(line);
    if (t.empty()) {
      flush();
      continue;
    }
    if (startsWith(t, "```")) {
      flush();
      std::string code;
      // Stops on the closing fence, which the outer loop then steps over; without one, the code
      // runs to the end of the text. Lines are added untrimmed to keep their indentation.
      for (++i; i < lines.size() && !startsWith(trim(lines[i]), "```"); ++i) {
        code += std::string(lines[i]) + "\n";
      }
      out += "<pre><code>" + HtmlEscape(code) + "</code></pre>\n";
      continue;
    }
    if (int level = headingLevel(t); level > 0) {
      flush();
      std::string n = std::to_string(level);
      out += "<h" + n + ">" + inlineHtml(trim(t.substr(level + 1))) + "</h" + n + ">\n";
      continue;
    }
    // Must come before the list check, because "- - -" would also pass as a list item.
    if (isRule(t)) {
      flush();
      out += "<hr>\n";
      continue;
    }
    std::string_view item;
    if (char kind = listItem(line, &item); kind != 0) {
      flush();
      const char* tag = kind == 'u' ? "ul" : "ol";
      out += std::string("<") + tag + ">\n";
      // Starts at the current line again, so there is at least one item. A blank line or the other
      // kind of list ends it.
      for (; i < lines.size(); ++i) {
        std::string_view next;
        if (listItem(lines[i], &next) != kind) break;
        out += "<li>" + inlineHtml(next) + "</li>\n";
      }
      // The inner loop stopped on the first line outside the list; stepping back makes up for the
      // outer `++i`, which would skip that line. Quotes and tables do the same.
      --i;
      out += std::string("</") + tag + ">\n";
      continue;
    }
    if (startsWith(t, ">")) {
      flush();
      std::string quote;
      for (; i < lines.size() && startsWith(trim(lines[i]), ">"); ++i) {
        std::string_view q = trim(lines[i]).substr(1);
        quote += std::string(trim(q)) + "\n";
      }
      --i;
      // One ">" has been removed from each line, so ">> x" becomes a quote within a quote and the
      // recursion comes to an end.
      out += "<blockquote>" + MarkdownToHtml(quote) + "</blockquote>\n";
      continue;
    }
    // A bar alone is not enough: the divider below it makes this a table header, and otherwise the
    // line is paragraph text.
    if (t.find('|') != std::string_view::npos && i + 1 < lines.size() && isTableDivider(lines[i + 1])) {
      flush();
      out += "<table>\n<tr>";
      for (std::string_view cell : tableCells(t)) out += "<th>" + inlineHtml(cell) + "</th>";
      out += "</tr>\n";
      for (i += 2; i < lines.size() && trim(lines[i]).find('|') != std::string_view::npos; ++i) {
        out += "<tr>";
        for (std::string_view cell : tableCells(lines[i])) out += "<td>" + inlineHtml(cell) + "</td>";
        out += "</tr>\n";
      }
      --i;
      out += "</table>\n";
      continue;
    }
    // Lines are joined before the marks are read, so bold text may run across a line break.
    if (!paragraph.empty()) paragraph += " ";
    paragraph += std::string(t);
  }
  flush();
  return out;
}

}  // namespace standin
