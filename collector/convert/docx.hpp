// Word documents: the text of the main part, with paragraphs, line breaks
// and tabs as LF, LF and TAB. Styles, tables, headers and the like are not
// interpreted; text deleted under tracked changes is left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace collector {

base::Result<std::string> ExtractDocx(std::string_view bytes);

// The text of one Word XML part, fed piece by piece.
class DocxTextCollector {
 public:
  DocxTextCollector();
  ~DocxTextCollector();
  base::Status Feed(std::string_view chunk, bool last);
  std::string& Text();
  // Room for text expected from an XML part of `xml_size` bytes.
  void Reserve(uint64_t xml_size);

 private:
  struct Impl;
  Impl* impl_;
};

base::Result<std::string> DocxXMLText(std::string_view xml);

}  // namespace collector
