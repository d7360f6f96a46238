#pragma once

#include <QString>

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
};

// The dialogs in use: Qt's message boxes unless SetMessageDialogs replaced them.
MessageDialogs& Messages();
// nullptr puts Qt's message boxes back. The caller keeps ownership.
void SetMessageDialogs(MessageDialogs* dialogs);

}  // namespace platform
