// Return and Enter in every dialog: the focused button is pressed, and the
// default button where no button has the focus. Dialogs are shown
// non-modally, or answered by a timer, so none waits for a person.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <functional>

#include "caching/DownloadForm.h"
#include "caching/DownloadingForm.h"
#include "main/ConFirmForm.h"
#include "main/GoToDialog.h"
#include "platform/MessageDialogs.h"
#include "platform/WorkerThread.h"
#include "tests/support/ViewerFixture.h"

namespace {

// The key goes where the user's key would: to the dialog's focus widget, or
// to the dialog when nothing in it has the focus.
void Press(QWidget* dialog, Qt::Key key) {
  QWidget* focus = dialog->focusWidget();
  const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
  QTest::keyClick(focus ? focus : dialog, key, modifiers);
}

// Shown and active, as a dialog the user works in: the focus and the
// default button follow focus events, which only an active window gets.
void ShowActive(QWidget* dialog) {
  dialog->show();
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
}

void FocusOn(QWidget* dialog, QWidget* control) {
  if (control) {
    control->setFocus();
  } else if (QWidget* focus = dialog->focusWidget()) {
    focus->clearFocus();
  }
  ASSERT_EQ(dialog->focusWidget(), control);
}

struct KeyCase {
  const char* guards;
  std::function<QWidget*(QDialog&)> focus;  // nullptr: no control has the focus
  Qt::Key key;
  int result;
};

TEST(DialogKeys, TermsNoticePressesTheFocusedButton) {
  const KeyCase cases[] = {
      {"understood has the focus", [](QDialog& d) { return static_cast<TForm2&>(d).Button1; }, Qt::Key_Return,
       TForm2::mrOk},
      {"quit has the focus", [](QDialog& d) { return static_cast<TForm2&>(d).Button2; }, Qt::Key_Return,
       TForm2::mrCancel},
      {"the keypad's Enter", [](QDialog& d) { return static_cast<TForm2&>(d).Button2; }, Qt::Key_Enter,
       TForm2::mrCancel},
      {"nothing focused: the default", [](QDialog&) { return nullptr; }, Qt::Key_Return, TForm2::mrOk},
  };
  for (const KeyCase& c : cases) {
    TForm2 terms("https://terms.test/");
    ShowActive(&terms);
    EXPECT_EQ(terms.focusWidget(), terms.Button1) << "the focus starts on the first button";
    FocusOn(&terms, c.focus(terms));
    Press(&terms, Qt::Key_Escape);
    EXPECT_TRUE(terms.isVisible()) << c.guards << ": no cancel button, Escape does nothing";
    Press(&terms, c.key);
    EXPECT_FALSE(terms.isVisible()) << c.guards;
    EXPECT_EQ(terms.result(), c.result) << c.guards;
  }
}

TEST(DialogKeys, LevelDialogPressesTheFocusedButtonElseOk) {
  auto form = [](QDialog& d) -> TFormDownload& { return static_cast<TFormDownload&>(d); };
  const KeyCase cases[] = {
      {"OK has the focus", [&](QDialog& d) { return form(d).Button1; }, Qt::Key_Return, TFormDownload::mrOk},
      {"Cancel has the focus", [&](QDialog& d) { return form(d).Button2; }, Qt::Key_Return, TFormDownload::mrCancel},
      {"Cancel by the keypad's Enter", [&](QDialog& d) { return form(d).Button2; }, Qt::Key_Enter,
       TFormDownload::mrCancel},
      {"a check box has the focus", [&](QDialog& d) { return form(d).LevelBoxes[8]; }, Qt::Key_Return,
       TFormDownload::mrOk},
      {"the memo has the focus", [&](QDialog& d) { return form(d).Memo1; }, Qt::Key_Enter, TFormDownload::mrOk},
      {"nothing focused", [](QDialog&) { return nullptr; }, Qt::Key_Return, TFormDownload::mrOk},
  };
  for (const KeyCase& c : cases) {
    TFormDownload levels;
    levels.RequestZoom = 12;
    ShowActive(&levels);
    FocusOn(&levels, c.focus(levels));
    Press(&levels, c.key);
    EXPECT_FALSE(levels.isVisible()) << c.guards;
    EXPECT_EQ(levels.result(), c.result) << c.guards;
    if (c.result == TFormDownload::mrOk) {
      EXPECT_EQ(levels.TotalTiles, 1365) << c.guards << ": OK's own handler ran";
    }
  }
}

TEST(DialogKeys, ProgressDialogReturnPressesStopDuringARunAndOkAtItsEnd) {
  struct Case {
    const char* guards;
    bool focusOnMemo;
  } const cases[] = {
      {"the focus on stop goes to OK when the run ends", false},
      {"from the memo: nothing during the run, OK at its end", true},
  };
  for (const Case& c : cases) {
    TFormDounloading progress;
    progress.show();  // a run of no tiles; its end comes through this thread's events
    EXPECT_EQ(progress.focusWidget(), progress.Button1) << c.guards;
    if (c.focusOnMemo) {
      progress.Memo1->setFocus();
      Press(&progress, Qt::Key_Return);
      EXPECT_TRUE(progress.isVisible()) << c.guards << ": the hidden OK takes no key";
    }
    ASSERT_TRUE(support::WaitFor([&] { return !progress.Button2->isHidden() && !progress.RunningWorker(); }));
    EXPECT_EQ(progress.focusWidget(), c.focusOnMemo ? static_cast<QWidget*>(progress.Memo1) : progress.Button2)
        << c.guards;
    Press(&progress, Qt::Key_Return);
    EXPECT_FALSE(progress.isVisible()) << c.guards;
    EXPECT_EQ(progress.result(), TFormDounloading::mrOk) << c.guards;
  }
  ASSERT_TRUE(support::WaitFor([] { return platform::WorkerThread::LiveCount() == 0; }));
}

// Qt's own boxes, each answered by a key; one the key did not close is
// closed here, so the test goes on either way.
template <typename Ask>
void AnswerByKey(const std::function<void(QMessageBox&)>& arrange, Ask ask) {
  bool answered = false;
  support::AnswerNextModal([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    answered = true;
    // Until the box is active, its activation may still move the focus
    // after the arrangement.
    ASSERT_TRUE(QTest::qWaitForWindowActive(box));
    arrange(*box);
    Press(box, Qt::Key_Return);
    if (box->isVisible()) {
      ADD_FAILURE() << "Return left the box up";
      box->reject();
    }
  });
  ask();
  EXPECT_TRUE(answered);
}

TEST(DialogKeys, MessageBoxesAnswerReturn) {
  platform::SetMessageDialogs(nullptr);
  AnswerByKey([](QMessageBox&) {}, [] { platform::Messages().Error("an error"); });
  AnswerByKey([](QMessageBox&) {}, [] { platform::Messages().Information("a note"); });
  // A name from a file or a server is shown as it is, never taken for markup.
  AnswerByKey([](QMessageBox& box) { EXPECT_EQ(box.textFormat(), Qt::PlainText); },
              [] { platform::Messages().Error("MBTiles ファイル <b>x</b>.mbtiles"); });
  AnswerByKey([](QMessageBox& box) { EXPECT_EQ(box.textFormat(), Qt::PlainText); },
              [] { platform::Messages().Question("<i>y</i>"); });

  auto button = [](QMessageBox& box, const char* text) {
    for (QAbstractButton* b : box.buttons())
      if (b->text() == QString::fromUtf8(text)) return b;
    return static_cast<QAbstractButton*>(nullptr);
  };
  struct QuestionCase {
    const char* guards;
    const char* focus;  // nullptr: no button has the focus
    bool answer;
  } const questions[] = {
      {"the focus starts on いいえ: a stray Return declines", "", false},
      {"はい has the focus", "はい", true},
      {"いいえ has the focus", "いいえ", false},
      {"nothing focused: the default はい", nullptr, true},
  };
  for (const QuestionCase& c : questions) {
    bool answer = !c.answer;
    AnswerByKey(
        [&](QMessageBox& box) {
          if (c.focus && *c.focus) {
            button(box, c.focus)->setFocus();
          } else if (!c.focus) {
            box.focusWidget()->clearFocus();
          }
          if (c.focus && !*c.focus) {
            EXPECT_EQ(box.focusWidget(), button(box, "いいえ")) << c.guards;
          }
        },
        [&] { answer = platform::Messages().Question("取得しますか？"); });
    EXPECT_EQ(answer, c.answer) << c.guards;
  }
}

TEST(GoToDialog, ABadTextIsSaidAndTheDialogStaysAGoodOneIsChosen) {
  GoToDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("場所へ移動"));
  ShowActive(&dialog);
  EXPECT_EQ(dialog.focusWidget(), dialog.Edit1);
  QTest::keyClicks(dialog.Edit1, "abc");
  Press(&dialog, Qt::Key_Return);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.Label2->text().contains(QStringLiteral("「abc」は場所として読めません"))) << dialog.Label2->text().toStdString();
  EXPECT_FALSE(dialog.Chosen());

  // The text stays selected, so typing replaces it; the old message goes.
  QTest::keyClicks(dialog.Edit1, "99, 0");
  EXPECT_EQ(dialog.Label2->text(), QString());
  Press(&dialog, Qt::Key_Enter);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.Label2->text().startsWith(QStringLiteral("緯度は"))) << dialog.Label2->text().toStdString();

  dialog.Edit1->clear();
  QTest::keyClicks(dialog.Edit1, "35.68, 139.76");
  Press(&dialog, Qt::Key_Return);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Chosen(), (std::optional<Place>(LatLon{35.68, 139.76})));

  // The next showing asks afresh: a cancel chooses nothing.
  ShowActive(&dialog);
  EXPECT_FALSE(dialog.Chosen());
  dialog.Button2->setFocus();
  Press(&dialog, Qt::Key_Return);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_FALSE(dialog.Chosen());

  ShowActive(&dialog);
  dialog.Edit1->setText("12/3638/1612");
  Press(&dialog, Qt::Key_Return);
  EXPECT_EQ(dialog.Chosen(), (std::optional<Place>(TileKey(12, 3638, 1612))));
}

}  // namespace
