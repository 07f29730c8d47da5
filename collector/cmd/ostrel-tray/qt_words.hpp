// Qt's own words (the buttons of its dialogs, the folder picker) in
// Traditional Chinese, from the translations Qt ships
// (qt6-translations-l10n on Debian).
#pragma once

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tray {

// Loads them into `words`; false when they are not installed.
inline bool LoadQtWords(QTranslator& words) {
  return words.load(QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan), "qtbase",
                    "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

}  // namespace tray
