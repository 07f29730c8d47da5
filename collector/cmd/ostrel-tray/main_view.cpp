/*
 * Shows a snapshot of the sync state and passes clicks on failed documents to callbacks. Show
 * rebuilds the lists from the data it is given, so the rows are the view's only record of the
 * documents. Each document row carries its folder and path as item data. A button click reads them
 * back from the current failed row through Act, and UpdateButtons keeps the buttons in step with
 * the selection.
 */
#include "collector/cmd/ostrel-tray/main_view.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "collector/cmd/ostrel-tray/portal.hpp"

namespace tray {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

QTreeWidget* documentList(const QStringList& headers) {
  auto* list = new QTreeWidget;
  list->setHeaderLabels(headers);
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  list->header()->setStretchLastSection(true);
  list->setMinimumHeight(90);
  return list;
}

// Row data: the folder and the path, for the buttons.
constexpr int kFolderRole = Qt::UserRole;
// Both roles are set on column 0, so readers must ask for that column.
constexpr int kPathRole = Qt::UserRole + 1;

// Clearing deletes the old items, so no row pointer taken before this call may be used after it.
// The tooltip joins folder and path: "/home/u/docs" and "a/b.pdf" give "/home/u/docs/a/b.pdf", and
// an empty folder gives the path alone.
void fill(QTreeWidget* list, const std::vector<MainViewData::Document>& docs) {
  list->clear();
  for (const MainViewData::Document& d : docs) {
    auto* row = new QTreeWidgetItem({q(d.Path), q(d.Note)});
    row->setData(0, kFolderRole, q(d.Folder));
    row->setData(0, kPathRole, q(d.Path));
    row->setToolTip(0, q(d.Folder.empty() ? d.Path : d.Folder + "/" + d.Path));
    row->setToolTip(1, q(d.Note));
    list->addTopLevelItem(row);
  }
  // Measured after the rows are in, since the width comes from their contents; the last column
  // takes the rest.
  list->resizeColumnToContents(0);
}

}  // namespace

MainView::MainView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  state_ = new QLabel;
  state_->setWordWrap(true);
  last_pass_ = new QLabel;
  trouble_ = new QLabel;
  trouble_->setWordWrap(true);
  trouble_->setStyleSheet("color: #b45309;");
  layout->addWidget(state_);
  layout->addWidget(last_pass_);
  layout->addWidget(trouble_);

  layout->addWidget(new QLabel("帳號與資料夾"));
  accounts_ = new QTreeWidget;
  accounts_->setHeaderHidden(true);
  accounts_->setMinimumHeight(70);
  layout->addWidget(accounts_);

  layout->addWidget(new QLabel("最近送進知識庫的檔案"));
  recent_ = documentList({"檔案", "狀況"});
  layout->addWidget(recent_);

  layout->addWidget(new QLabel("沒有成功的檔案"));
  failed_ = documentList({"檔案", "原因"});
  layout->addWidget(failed_);
  auto* buttons = new QHBoxLayout;
  open_ = new QPushButton("打開");
  retry_ = new QPushButton("立刻重試");
  ignore_ = new QPushButton("不再同步這個檔案");
  buttons->addWidget(open_);
  buttons->addWidget(retry_);
  buttons->addWidget(ignore_);
  buttons->addStretch();
  layout->addLayout(buttons);

  // The lambdas read the callback members at click time, so the owner may set them after
  // construction.
  QObject::connect(open_, &QPushButton::clicked, this, [this] { Act(OnOpen); });
  QObject::connect(retry_, &QPushButton::clicked, this, [this] { Act(OnRetry); });
  QObject::connect(ignore_, &QPushButton::clicked, this, [this] { Act(OnIgnore); });
  QObject::connect(failed_, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  QObject::connect(failed_, &QTreeWidget::itemDoubleClicked, this, [this] { Act(OnOpen); });
  // No row exists yet, so this starts with all three buttons disabled.
  UpdateButtons();
}

void MainView::Show(const MainViewData& data) {
  state_->setText(q(data.State));
  last_pass_->setText(q(data.LastPass));
  last_pass_->setVisible(!data.LastPass.empty());
  std::string trouble;
  // Joins with line feeds between entries and none at the end: "a" and "b" give "a\nb".
  for (const std::string& line : data.Trouble) trouble += (trouble.empty() ? "" : "\n") + line;
  trouble_->setText(q(trouble));
  trouble_->setVisible(!trouble.empty());

  accounts_->clear();
  for (const MainViewData::Account& a : data.Accounts) {
    auto* account = new QTreeWidgetItem({q("◉ " + a.Name)});
    for (const std::string& f : a.Folders) {
      auto* folder = new QTreeWidgetItem({q("📁 " + FolderBaseName(f))});
      // The row shows the base name, which two folders may share; the tooltip tells them apart.
      folder->setToolTip(0, q(f));
      account->addChild(folder);
    }
    if (a.Folders.empty()) account->addChild(new QTreeWidgetItem({"（還沒有資料夾）"}));
    accounts_->addTopLevelItem(account);
  }
  if (data.Accounts.empty()) accounts_->addTopLevelItem(new QTreeWidgetItem({"未連線到任何知識庫"}));
  // Affects rows already added, so it follows the loop; accounts the user folded open again on
  // each refresh.
  accounts_->expandAll();

  // The selection survives a refresh when its document is still listed.
  QString selected_folder, selected_path;
  // Read before fill deletes the rows. An item can be current without being selected, hence both
  // checks.
  if (auto* cur = failed_->currentItem(); cur != nullptr && cur->isSelected()) {
    selected_folder = cur->data(0, kFolderRole).toString();
    selected_path = cur->data(0, kPathRole).toString();
  }
  fill(recent_, data.Recent);
  fill(failed_, data.Failed);
  for (int i = 0; i < failed_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = failed_->topLevelItem(i);
    // Both values must match, since the same relative path can occur in two folders.
    if (!selected_path.isEmpty() && row->data(0, kPathRole).toString() == selected_path &&
        row->data(0, kFolderRole).toString() == selected_folder) {
      failed_->setCurrentItem(row);
    }
  }
  // Called directly because clearing the list resets its selection without emitting
  // itemSelectionChanged.
  UpdateButtons();
}

// Does nothing without a current row or when the callback is unset, as calling an empty
// std::function throws. The strings are copied out of the row first, so the callback may itself
// lead to Show and a rebuilt list.
void MainView::Act(const DocumentAction& action) {
  QTreeWidgetItem* row = failed_->currentItem();
  if (row == nullptr || !action) return;
  action(row->data(0, kFolderRole).toString().toStdString(),
         row->data(0, kPathRole).toString().toStdString());
}

// Opening and ignoring need a known folder, retrying just a selected row: with folder "" and path
// "a.pdf", only the retry button is enabled.
void MainView::UpdateButtons() {
  QTreeWidgetItem* row = failed_->currentItem();
  const bool any = row != nullptr && row->isSelected();
  const bool placed = any && !row->data(0, kFolderRole).toString().isEmpty();
  open_->setEnabled(placed);
  retry_->setEnabled(any);
  ignore_->setEnabled(placed);
}

}  // namespace tray
