#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>

#include "collector/cmd/ostrel-tray/qt_words.hpp"

namespace {

// The buttons Qt draws itself ("OK", "Cancel") read as the rest of the tray.
TEST(QtWords, StandardButtonsInTraditionalChinese) {
  int argc = 1;
  char name[] = "tray_qt_words_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QTranslator words;
  ASSERT_TRUE(tray::LoadQtWords(words)) << "Qt's translations (qt6-translations-l10n) are not installed";
  QCoreApplication::installTranslator(&words);
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK").toStdString(), "確定");
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(), "取消");
}

}  // namespace
