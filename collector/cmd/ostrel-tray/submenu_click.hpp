// A click on a menu entry that holds a submenu.
#pragma once

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QObject>

#include <functional>
#include <utility>

namespace tray {

// Qt opens a submenu when its entry is clicked and never triggers the entry
// itself, so a folder entry (which holds the remove submenu) would never
// open its folder. This filter runs the entry's own action on a click.
class SubmenuEntryClick : public QObject {
 public:
  SubmenuEntryClick(QMenu* menu, QAction* entry, std::function<void()> run)
      : QObject(menu), menu_(menu), entry_(entry), run_(std::move(run)) {
    menu->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != menu_ || event->type() != QEvent::MouseButtonRelease) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (menu_->actionAt(mouse->position().toPoint()) != entry_ || !entry_->isEnabled()) return false;
    menu_->hide();
    run_();
    return true;
  }

 private:
  QMenu* menu_;
  QAction* entry_;
  std::function<void()> run_;
};

}  // namespace tray
