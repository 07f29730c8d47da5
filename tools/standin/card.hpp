// The stand-in's language model: a fixed rewrite of the prompt's source text
// into a card of the expected shape, so the same document always gives the
// same card.
#pragma once

#include <string>

namespace standin {

struct PromptParts {
  std::string PageName;  // empty when the prompt does not name one
  std::string Source;    // the text after the prompt's source marker, or the whole prompt
};
PromptParts SplitPrompt(const std::string& prompt);

// "# <page>\n## 一句話定義\n…" ending with one line feed.
std::string BuildCard(const PromptParts& parts);

// True when `card` begins with "# " and holds the four section headings in order.
bool HasCardShape(const std::string& card);

}  // namespace standin
