#include <gtest/gtest.h>

#include <QUrl>

#include "collector/cmd/ostrel-tray/folder_url.hpp"

namespace {

TEST(FolderUrl, EveryLocalFolderOpensAsAValidFileUrl) {
  for (const char* folder :
       {"/home/u/My Docs", "/home/u/文件/週報 2026", "/tmp/a#b?c", "/tmp/100% done", "/tmp/plain"}) {
    QUrl url = tray::folderUrl(folder);
    EXPECT_TRUE(url.isValid()) << folder;
    EXPECT_EQ(url.scheme().toStdString(), "file") << folder;
    EXPECT_EQ(url.toLocalFile().toStdString(), folder);
  }
  // What a menu click used to build: the strict parser refuses the space.
  EXPECT_FALSE(QUrl("file:///home/u/My Docs", QUrl::StrictMode).isValid());
}

}  // namespace
