#include "platform/MessageDialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>

namespace platform {
namespace {

void ShowBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  QMessageBox box(icon, caption, text, QMessageBox::NoButton, QApplication::activeWindow());
  box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box.exec();
}

class QtMessageDialogs final : public MessageDialogs {
 public:
  void Error(const QString& text) override {
    ShowBox(QMessageBox::Critical, QStringLiteral("エラー"), text);
  }
  void Information(const QString& text) override {
    ShowBox(QMessageBox::Information, QStringLiteral("情報"), text);
  }
  void EscapedFailure(const QString& text) override {
    ShowBox(QMessageBox::Critical, QApplication::applicationDisplayName(), text);
  }
};

QtMessageDialogs g_qtDialogs;
std::atomic<MessageDialogs*> g_dialogs{nullptr};

}  // namespace

bool MessageDialogs::Question(const QString& text) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("確認"), text, QMessageBox::NoButton,
                  QApplication::activeWindow());
  QPushButton* yes = box.addButton(QStringLiteral("はい"), QMessageBox::YesRole);
  QPushButton* no = box.addButton(QStringLiteral("いいえ"), QMessageBox::NoRole);
  // A stray Enter or Escape declines: the question guards against a large download.
  box.setDefaultButton(no);
  box.setEscapeButton(no);
  box.exec();
  return box.clickedButton() == yes;
}

MessageDialogs& Messages() {
  MessageDialogs* dialogs = g_dialogs.load();
  return dialogs ? *dialogs : g_qtDialogs;
}

void SetMessageDialogs(MessageDialogs* dialogs) { g_dialogs.store(dialogs); }

}  // namespace platform
