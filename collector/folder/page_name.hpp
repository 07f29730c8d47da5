// The knowledge-base page name of a document: its relative path's last
// "/"-separated element without the extension. Cards are named after it.
#pragma once

#include <string>
#include <string_view>

namespace collector {

inline std::string PageNameOf(std::string_view rel_path) {
  size_t slash = rel_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace collector
