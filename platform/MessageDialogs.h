#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace platform {

// The program's message boxes, behind an interface so that tests can put a
// recorder in place and no test waits for a person.
class MessageDialogs {
 public:
  virtual ~MessageDialogs() = default;
  // Modal, one "OK" button, caption "エラー".
  virtual void Error(const QString& text) = 0;
  // Modal, one "OK" button, caption "情報".
  virtual void Information(const QString& text) = 0;
  // A failure that escaped an event handler; caption: the application's title.
  virtual void EscapedFailure(const QString& text) = 0;
  // Modal, "はい" and "いいえ", caption "確認"; true for "はい". Qt's box
  // unless replaced.
  virtual bool Question(const QString& text);
  // Modal file choices, asked like a question; empty when none was chosen.
  // Saving asks before a file already there is replaced. Qt's file dialogs
  // unless replaced.
  virtual QString SaveFileName(const QString& caption, const QString& proposed, const QString& filter);
  virtual QString OpenFileName(const QString& caption, const QString& folder, const QString& filter);
  // While an Error or EscapedFailure box of these dialogs is up: count more
  // failures came and were not shown. Qt's box says so; others may ignore it.
  virtual void FurtherFailures(int count);
};

// The dialogs in use, seen through the rule of the program's message boxes:
// no box before the main window has shown, and one box at a time.
// - Errors, escaped failures and information asked for after SetMainWindow
//   and before that window's first show are held, and shown in order once
//   it has shown; with no main window set they are shown at once.
// - A failure asked for while a box is up opens no second box: it is
//   counted (see SetOnFurtherFailure and FurtherFailures) and not shown
//   later. Information waits until the box is closed.
// - A question is always asked at once; errors and information asked for
//   while it is up wait for its answer.
// Main thread only.
MessageDialogs& Messages();
// The dialogs behind Messages(): Qt's message boxes unless replaced; nullptr
// puts Qt's back. The caller keeps ownership. Messages held for the dialogs
// in place before are dropped.
void SetMessageDialogs(MessageDialogs* dialogs);

// The window whose first show lets held messages through; nullptr for none.
// Messages held for a window destroyed before it showed are dropped.
void SetMainWindow(QWidget* window);
// Told of each failure counted while a box is up: how many so far for that
// box (from 1; a new box starts again) and the text that was not shown.
void SetOnFurtherFailure(std::function<void(int count, const QString& text)> told);

}  // namespace platform
