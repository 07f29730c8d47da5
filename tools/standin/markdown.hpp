// A small Markdown-to-HTML renderer for the demo page: headings, paragraphs,
// lists, block quotes, fenced code, rules, simple tables, and inline bold,
// italics, code and links. Everything else stays text; all text is escaped,
// and only http(s) links become anchors.
#pragma once

#include <string>
#include <string_view>

namespace standin {

std::string MarkdownToHtml(std::string_view markdown);

}  // namespace standin
