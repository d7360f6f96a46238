#include "platform/MessageDialogs.h"

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <deque>
#include <utility>

namespace platform {
namespace {

QWidget* MainWindow();

// Over the window in front, or the main window when none is active.
QWidget* BoxParent() {
  QWidget* active = QApplication::activeWindow();
  return active ? active : MainWindow();
}

class QtMessageDialogs final : public MessageDialogs {
 public:
  void Error(const QString& text) override { ShowBox(QMessageBox::Critical, QStringLiteral("エラー"), text); }
  void Information(const QString& text) override {
    ShowBox(QMessageBox::Information, QStringLiteral("情報"), text);
  }
  void EscapedFailure(const QString& text) override {
    ShowBox(QMessageBox::Critical, QApplication::applicationDisplayName(), text);
  }
  void FurtherFailures(int count) override {
    if (m_box) m_box->setText(m_text + QStringLiteral("\n\nほかに %1 件のエラーがあります。").arg(count));
  }

 private:
  void ShowBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
    QMessageBox box(icon, caption, text, QMessageBox::NoButton, BoxParent());
    // Texts carry names from servers and files: shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    // Boxes come one at a time (see Messages()), so one pointer is enough.
    m_box = &box;
    m_text = text;
    box.exec();
  }

  QPointer<QMessageBox> m_box;
  QString m_text;
};

QtMessageDialogs g_qtDialogs;
std::atomic<MessageDialogs*> g_dialogs{nullptr};

MessageDialogs& Installed() {
  MessageDialogs* dialogs = g_dialogs.load();
  return dialogs ? *dialogs : g_qtDialogs;
}

// Sees the main window's first show.
class WindowWatcher final : public QObject {
 public:
  WindowWatcher(QWidget* window, std::function<void()> shown) : QObject(window), m_shown(std::move(shown)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      m_showed = true;
      watched->removeEventFilter(this);
      // Queued: the window's own show handler runs and the window is on the
      // screen before a box comes over it.
      QMetaObject::invokeMethod(this, m_shown, Qt::QueuedConnection);
    }
    return false;
  }

 public:
  bool Showed() const { return m_showed; }

 private:
  std::function<void()> m_shown;
  bool m_showed = false;
};

// The rule of Messages() in front of the installed dialogs.
class MessageGate final : public MessageDialogs {
 public:
  void Error(const QString& text) override { Ask(Kind::Error, text); }
  void Information(const QString& text) override { Ask(Kind::Information, text); }
  void EscapedFailure(const QString& text) override { Ask(Kind::Failure, text); }
  // Asked at once, but as a box that is up: what comes meanwhile waits.
  bool Question(const QString& text) override {
    return AskAtOnce([&] { return Installed().Question(text); });
  }
  QString SaveFileName(const QString& caption, const QString& proposed, const QString& filter) override {
    return AskAtOnce([&] { return Installed().SaveFileName(caption, proposed, filter); });
  }
  QString OpenFileName(const QString& caption, const QString& folder, const QString& filter) override {
    return AskAtOnce([&] { return Installed().OpenFileName(caption, folder, filter); });
  }
  template <typename Ask>
  auto AskAtOnce(const Ask& ask) -> decltype(ask()) {
    if (m_questionUp) return ask();
    m_questionUp = true;
    decltype(ask()) answer{};
    try {
      answer = ask();
    } catch (...) {
      m_questionUp = false;
      throw;
    }
    m_questionUp = false;
    if (!m_boxUp) ShowHeld();
    return answer;
  }
  void FurtherFailures(int) override {}

  void SetMainWindow(QWidget* window) {
    if (m_watcher) m_watcher->deleteLater();
    m_watcher = nullptr;
    m_window = window;
    m_windowShown = window && window->isVisible();
    if (window && !m_windowShown) {
      auto* watcher = new WindowWatcher(window, [this, window] { WindowShown(window); });  // owned by the window
      QObject::connect(window, &QObject::destroyed, watcher, [this, watcher] { WindowGone(watcher); });
      m_watcher = watcher;
    }
    if (!m_boxUp && !m_questionUp) ShowHeld();
  }

  void SetOnFurtherFailure(std::function<void(int, const QString&)> told) { m_onFurtherFailure = std::move(told); }

  void DialogsReplaced() { m_held.clear(); }

  QWidget* Window() const { return m_window; }

 private:
  enum class Kind { Error, Information, Failure };
  struct Message {
    Kind kind;
    QString text;
  };

  bool Holding() const { return m_window && !m_windowShown; }

  void Ask(Kind kind, const QString& text) {
    if (m_boxUp && kind != Kind::Information) {
      ++m_furtherFailures;
      Installed().FurtherFailures(m_furtherFailures);
      if (m_onFurtherFailure) m_onFurtherFailure(m_furtherFailures, text);
      return;
    }
    m_held.push_back({kind, text});
    // A box already up shows what waits once it is closed (the loop below,
    // one call further out).
    if (!m_boxUp && !m_questionUp) ShowHeld();
  }

  void ShowHeld() {
    while (!m_held.empty() && !Holding()) {
      const Message next = std::move(m_held.front());
      m_held.pop_front();
      Show(next);
    }
  }

  void Show(const Message& message) {
    struct BoxUp {
      explicit BoxUp(MessageGate& gate) : m_gate(gate) {
        m_gate.m_boxUp = true;
        m_gate.m_furtherFailures = 0;
      }
      ~BoxUp() { m_gate.m_boxUp = false; }
      MessageGate& m_gate;
    } up(*this);
    MessageDialogs& dialogs = Installed();
    switch (message.kind) {
      case Kind::Error:
        dialogs.Error(message.text);
        break;
      case Kind::Information:
        dialogs.Information(message.text);
        break;
      case Kind::Failure:
        dialogs.EscapedFailure(message.text);
        break;
    }
  }

  // A window replaced by another no longer counts; its watcher may still
  // be waiting to be deleted.
  void WindowShown(QWidget* window) {
    if (window != m_window) return;
    m_windowShown = true;
    if (!m_boxUp && !m_questionUp) ShowHeld();
  }

  // A window that never showed leaves nothing to show its messages over; one
  // that showed and went before its messages were let through still has them
  // told.
  void WindowGone(WindowWatcher* watcher) {
    if (watcher != m_watcher) return;
    const bool showed = m_windowShown || watcher->Showed();
    m_watcher = nullptr;
    if (!showed) {
      m_held.clear();
      return;
    }
    m_windowShown = true;
    QMetaObject::invokeMethod(
        qApp, [this] { if (!m_boxUp && !m_questionUp) ShowHeld(); }, Qt::QueuedConnection);
  }

  QPointer<QWidget> m_window;
  bool m_windowShown = false;
  QPointer<WindowWatcher> m_watcher;
  std::deque<Message> m_held;
  bool m_boxUp = false;  // an error or information box
  bool m_questionUp = false;
  int m_furtherFailures = 0;
  std::function<void(int, const QString&)> m_onFurtherFailure;
};

MessageGate g_gate;

QWidget* MainWindow() { return g_gate.Window(); }

}  // namespace

bool MessageDialogs::Question(const QString& text) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("確認"), text, QMessageBox::NoButton, BoxParent());
  box.setTextFormat(Qt::PlainText);
  QPushButton* yes = box.addButton(QStringLiteral("はい"), QMessageBox::YesRole);
  QPushButton* no = box.addButton(QStringLiteral("いいえ"), QMessageBox::NoRole);
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  // The focus starts on "いいえ", so a stray Enter declines: the question
  // guards against a large download. "はい" answers Enter only when no
  // button has the focus.
  no->setFocus();
  box.exec();
  return box.clickedButton() == yes;
}

QString MessageDialogs::SaveFileName(const QString& caption, const QString& proposed, const QString& filter) {
  return QFileDialog::getSaveFileName(BoxParent(), caption, proposed, filter);
}

QString MessageDialogs::OpenFileName(const QString& caption, const QString& folder, const QString& filter) {
  return QFileDialog::getOpenFileName(BoxParent(), caption, folder, filter);
}

void MessageDialogs::FurtherFailures(int) {}

MessageDialogs& Messages() { return g_gate; }

void SetMessageDialogs(MessageDialogs* dialogs) {
  g_dialogs.store(dialogs);
  g_gate.DialogsReplaced();
}

void SetMainWindow(QWidget* window) { g_gate.SetMainWindow(window); }

void SetOnFurtherFailure(std::function<void(int count, const QString& text)> told) {
  g_gate.SetOnFurtherFailure(std::move(told));
}

}  // namespace platform
