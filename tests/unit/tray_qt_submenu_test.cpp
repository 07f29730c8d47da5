/*
 * Checks that clicking a menu entry that has a submenu runs a callback of its own and closes the
 * menu. Mouse releases are sent straight to the menu, without a display.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>

#include "collector/cmd/ostrel-tray/submenu_click.hpp"

namespace tray {
namespace {

// Aims at the middle of the entry, so the menu must already be shown and laid out for the geometry
// to be usable.
void release(QMenu& menu, QAction* at) {
  QPointF pos = menu.actionGeometry(at).center();
  QMouseEvent ev(QEvent::MouseButtonRelease, pos, menu.mapToGlobal(pos), Qt::LeftButton, Qt::NoButton,
                 Qt::NoModifier);
  QApplication::sendEvent(&menu, &ev);
}

TEST(SubmenuEntryClick, AClickOnTheEntryRunsItsOwnActionAndClosesTheMenu) {
  // Qt picks its platform while QApplication is constructed, so this has to come first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "tray_qt_submenu_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  QMenu top;
  QAction* other = top.addAction("狀態");
  QMenu* folder = top.addMenu("  📁 docs");
  folder->addAction("刪除這個知識庫");
  int opened = 0;
  new SubmenuEntryClick(&top, folder->menuAction(), [&] { ++opened; });
  top.popup(QPoint(0, 0));
  ASSERT_TRUE(top.isVisible());

  release(top, other);
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(top.isVisible());

  release(top, folder->menuAction());
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(top.isVisible());

  // A disabled entry must ignore the click, so the count stays at 1.
  folder->menuAction()->setEnabled(false);
  top.popup(QPoint(0, 0));
  release(top, folder->menuAction());
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace tray
