// The main window's contents below its title: the accounts with their
// folders, the state, the last pass, the recent documents, and the failed
// documents with "打開", "立刻重試" and "不再同步這個檔案".
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;

namespace tray {

struct MainViewData {
  struct Account {
    std::string Name;
    std::vector<std::string> Folders;
  };
  struct Document {
    std::string Folder;  // empty when not known
    std::string Path;    // relative to the folder
    std::string Note;    // what happened: the cause of a failure, or "已送進知識庫" and its time
  };
  std::vector<Account> Accounts;
  std::string State;     // the status line
  std::string LastPass;  // "上次同步：…"
  std::vector<std::string> Trouble;
  std::vector<Document> Recent;
  std::vector<Document> Failed;
};

class MainView : public QWidget {
 public:
  using DocumentAction = std::function<void(const std::string& folder, const std::string& path)>;
  explicit MainView(QWidget* parent = nullptr);
  void Show(const MainViewData& data);

  DocumentAction OnOpen;
  DocumentAction OnRetry;
  DocumentAction OnIgnore;

 private:
  void Act(const DocumentAction& action);
  void UpdateButtons();

  QTreeWidget* accounts_;
  QLabel* state_;
  QLabel* last_pass_;
  QLabel* trouble_;
  QTreeWidget* recent_;
  QTreeWidget* failed_;
  QPushButton* open_;
  QPushButton* retry_;
  QPushButton* ignore_;
};

}  // namespace tray
