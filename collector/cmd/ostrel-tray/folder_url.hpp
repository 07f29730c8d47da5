// The URL that opens a watched folder with the desktop's file manager.
#pragma once

#include <QString>
#include <QUrl>

#include <string>

namespace tray {

// Built from the local path, never parsed from "file://" + path: the parser
// refuses a literal space (a folder such as "My Docs" would never open) and
// takes "#" and "?" for a fragment and a query.
inline QUrl folderUrl(const std::string& utf8_path) {
  return QUrl::fromLocalFile(QString::fromStdString(utf8_path));
}

}  // namespace tray
