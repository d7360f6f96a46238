// Message boxes: none before the main window has shown, one at a time, the
// failures that came while one was up counted, and questions never held.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Application.h"
#include "platform/MessageDialogs.h"
#include "tests/support/ViewerFixture.h"

namespace {

using Kind = support::MessageRecorder::Kind;

// One call of the further-failure callback, kept whole so that EXPECT_EQ can compare the running
// count, the text and the order of calls in one step.
struct Further {
  int count;
  QString text;
  friend bool operator==(const Further&, const Further&) = default;
};

// Each test starts with no main window and a recorder, and leaves none behind.
class MessageQueue : public ::testing::Test {
 protected:
  MessageQueue() {
    // The callback writes into this fixture's vector through this, so it must not outlive the
    // fixture; the destructor takes it back.
    platform::SetOnFurtherFailure([this](int count, const QString& text) { further.push_back({count, text}); });
  }
  // The body runs before the members are destroyed, so the callback is gone by the time further
  // is.
  ~MessageQueue() override {
    platform::SetMainWindow(nullptr);
    platform::SetOnFurtherFailure({});
  }

  std::vector<Kind> Kinds() const {
    std::vector<Kind> kinds;
    for (const auto& entry : messages.entries) kinds.push_back(entry.kind);
    return kinds;
  }

  // Records from its construction on: the tests here rely on that, and only the one with an inner
  // recorder has to install this one again.
  support::MessageRecorder messages;
  std::vector<Further> further;
};

// Asks for an error from its own show handler, as a start-up failure does.
class FailingOnShow : public QWidget {
 public:
  explicit FailingOnShow(const support::MessageRecorder& messages) : m_messages(messages) {}
  // 99 stands for "the handler did not run": the test expects 0, so a show event that never came
  // fails as well.
  size_t shownDuringShow = 99;

 protected:
  // The count is read straight after the call, while the window is still inside its show event, so
  // 0 means that the error was held and not shown from within the handler.
  void showEvent(QShowEvent* event) override {
    platform::Messages().Error("from the show handler");
    shownDuringShow = m_messages.entries.size();
    QWidget::showEvent(event);
  }

 private:
  const support::MessageRecorder& m_messages;
};

TEST_F(MessageQueue, HeldUntilTheMainWindowHasShownThenShownInOrder) {
  FailingOnShow window(messages);
  platform::SetMainWindow(&window);
  platform::Messages().Error("settings unreadable");
  platform::Messages().Information("cache moved");
  platform::Messages().EscapedFailure("escaped");
  // Gives anything wrongly queued for delivery the chance to arrive, so that the empty list below
  // is not just a check made too early.
  QApplication::processEvents();
  EXPECT_TRUE(messages.entries.empty()) << "no box before the window shows";

  window.show();
  EXPECT_EQ(window.shownDuringShow, 0u) << "nor while it is being shown";
  // Held messages come through the event loop after show() has returned, hence the wait. The four
  // are the three asked for before the show and then the handler's own, which joined the queue
  // last.
  ASSERT_TRUE(support::WaitFor([&] { return messages.entries.size() == 4; }));
  EXPECT_EQ(messages.Texts(),
            (QStringList{"settings unreadable", "cache moved", "escaped", "from the show handler"}));
  EXPECT_EQ(Kinds(), (std::vector<Kind>{Kind::Error, Kind::Information, Kind::Failure, Kind::Error}));

  // No events are served between this call and the check, so the fifth entry must have been made
  // within the call itself.
  platform::Messages().Error("later");
  EXPECT_EQ(messages.entries.size(), 5u) << "once shown, at once";
  EXPECT_TRUE(further.empty()) << "held messages are shown, not merged";
}

TEST_F(MessageQueue, ShownAtOnceWithoutAWindowToWaitFor) {
  struct Case {
    const char* guards;
    bool setWindow;
    bool shownFirst;
  } const cases[] = {
      {"no main window set: as the tests without one rely on", false, false},
      {"a window already on the screen when set", true, true},
  };
  for (const Case& c : cases) {
    messages.entries.clear();
    QWidget window;
    // The window is shown before it is set, so its show event is already past; a queue that only
    // waited for that event would hold the message forever.
    if (c.shownFirst) window.show();
    platform::SetMainWindow(c.setWindow ? &window : nullptr);
    platform::Messages().Error("now");
    EXPECT_EQ(messages.Texts(), QStringList{"now"}) << c.guards;
    // The window dies at the end of this round, so it is unset first and the next case starts
    // without one.
    platform::SetMainWindow(nullptr);
  }
}

TEST_F(MessageQueue, OneBoxAtATimeFailuresMeanwhileCounted) {
  std::vector<size_t> upWhenAsked;
  // The recorder adds the entry and then calls this from inside the message call, so for the queue
  // the box is up as long as the handler runs.
  messages.onMessage = [&](const support::MessageRecorder::Entry& entry) {
    // "note" comes through here too once it is shown; without this return it would ask for the
    // three messages again.
    if (entry.text != "first") return;
    // The box of "first" is up now.
    platform::Messages().Error("second");
    platform::Messages().EscapedFailure("third");
    platform::Messages().Information("note");
    upWhenAsked.push_back(messages.entries.size());
  };
  platform::Messages().Error("first");
  // Only "first" had been recorded when the size was taken, after all three requests.
  EXPECT_EQ(upWhenAsked, std::vector<size_t>{1}) << "no second box while the first is up";
  // Both kinds of failure share one count: Error makes it 1, EscapedFailure 2, and the information
  // between them and the box's end adds nothing.
  EXPECT_EQ(further, (std::vector<Further>{{1, "second"}, {2, "third"}}));
  EXPECT_EQ(messages.Texts(), (QStringList{"first", "note"}))
      << "the counted failures are not shown later; information waits for the box to close";

  further.clear();
  messages.onMessage = [&](const support::MessageRecorder::Entry& entry) {
    if (entry.text == "fourth") platform::Messages().Error("fifth");
  };
  // A second box after the first has closed. Had the count run on from the earlier box, "fifth"
  // would be reported as 3 instead of 1.
  platform::Messages().Error("fourth");
  EXPECT_EQ(further, (std::vector<Further>{{1, "fifth"}})) << "each box counts from one";
}

TEST_F(MessageQueue, QuestionIsAskedAtOnce) {
  QWidget window;
  platform::SetMainWindow(&window);
  messages.questionAnswer = true;
  // The window is set but not shown, which would hold an error; a question has to return its
  // answer to the caller and so cannot wait.
  EXPECT_TRUE(platform::Messages().Question("before the window shows"));

  bool answeredInside = false;
  messages.onMessage = [&](const support::MessageRecorder::Entry& entry) {
    if (entry.kind == Kind::Information) answeredInside = platform::Messages().Question("while a box is up");
  };
  // Without a main window the information is shown at once, so its handler runs inside the call
  // below and can ask the nested question.
  platform::SetMainWindow(nullptr);
  platform::Messages().Information("up");
  EXPECT_TRUE(answeredInside);
  EXPECT_EQ(Kinds(), (std::vector<Kind>{Kind::Question, Kind::Information, Kind::Question}));
  EXPECT_TRUE(further.empty()) << "a question is no failure";

  // A question is a box that is up too: an error meanwhile waits for its answer.
  messages.entries.clear();
  size_t shownWhileAsked = 99;
  messages.onMessage = [&](const support::MessageRecorder::Entry& entry) {
    if (entry.kind != Kind::Question) return;
    platform::Messages().Error("meanwhile");
    shownWhileAsked = messages.entries.size();
  };
  EXPECT_TRUE(platform::Messages().Question("go on?"));
  // The one entry is the question itself; "meanwhile" follows only after the handler has returned.
  EXPECT_EQ(shownWhileAsked, 1u);
  EXPECT_EQ(messages.Texts(), (QStringList{"go on?", "meanwhile"}));
  EXPECT_TRUE(further.empty()) << "not counted: no error box was up to count it";
}

TEST_F(MessageQueue, HeldMessagesWithNothingLeftToShowThemAreDropped) {
  {
    // Destroyed at the end of the block without being shown or unset, so the queue has to notice
    // by itself that its window is gone.
    auto window = std::make_unique<QWidget>();
    platform::SetMainWindow(window.get());
    platform::Messages().Error("for a window that never showed");
  }
  platform::Messages().Error("after it went");
  EXPECT_EQ(messages.Texts(), QStringList{"after it went"}) << "with the window gone, at once";

  // A recorder that goes must not leave its held messages to Qt's real boxes.
  support::AnswerNextModal(
      [](QWidget* modal) {
        // Runs only if a real modal box opens. It records the failure and then rejects the box,
        // which would otherwise block the run.
        ADD_FAILURE() << "a real box came up";
        static_cast<QDialog*>(modal)->reject();
      },
      2000);
  QWidget window;
  platform::SetMainWindow(&window);
  {
    // Takes over from the fixture's recorder for this block, and the message held for it must go
    // when it does.
    support::MessageRecorder inner;
    platform::Messages().Error("held for the inner recorder");
  }
  // Put back before the window shows, so that a message still held would be delivered here and add
  // to the texts compared below.
  platform::SetMessageDialogs(&messages);
  window.show();
  QApplication::processEvents();
  EXPECT_EQ(messages.Texts(), QStringList{"after it went"});
}

// Qt's own box: a failure that comes while it is up is told in the box.
TEST(QtMessageBox, SaysHowManyMoreFailuresCame) {
  // With no dialogs set, the messages go to Qt's own boxes, which block until they are closed; the
  // handler that answers must therefore be in place before Error("first").
  platform::SetMessageDialogs(nullptr);
  std::vector<Further> further;
  platform::SetOnFurtherFailure([&](int count, const QString& text) { further.push_back({count, text}); });
  QString textWhileUp;
  support::AnswerNextModal([&](QWidget* modal) {
    platform::Messages().Error("second");
    platform::Messages().Error("third");
    EXPECT_EQ(QApplication::activeModalWidget(), modal) << "no box over the box";
    // Read after both further failures and before the key closes the box, so it holds the final
    // wording.
    if (auto* box = qobject_cast<QMessageBox*>(modal)) textWhileUp = box->text();
    QTest::keyClick(modal, Qt::Key_Return);
    // No test waits for a person, whatever the key did.
    if (modal->isVisible()) static_cast<QDialog*>(modal)->reject();
  });
  platform::Messages().Error("first");
  // The callback refers to a local vector, so it is cleared before the test returns.
  platform::SetOnFurtherFailure({});
  // The box's own text, a blank line, then a Japanese line saying that there are 2 more errors,
  // which matches the last count reported.
  EXPECT_EQ(textWhileUp, QStringLiteral("first\n\nほかに 2 件のエラーがあります。"));
  EXPECT_EQ(further, (std::vector<Further>{{1, "second"}, {2, "third"}}));
  // Lets a box wrongly put off for "second" or "third" come up before the check that none is
  // there.
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace

namespace {

TEST_F(MessageQueue, AWindowThatShowedAndWentAtOnceStillHasItsMessagesTold) {
  {
    QWidget window;
    platform::SetMainWindow(&window);
    platform::Messages().Error("told before the show");
    window.show();
    // The window is shown, closed and destroyed without a turn of the event loop. Having been
    // shown is enough for its message to be told, unlike the window further down that never was.
    window.close();
  }  // gone before the events that let held messages through were served
  QCoreApplication::processEvents();
  ASSERT_EQ(messages.entries.size(), 1u);
  EXPECT_EQ(messages.entries[0].text, "told before the show");

  {
    QWidget never;
    platform::SetMainWindow(&never);
    platform::Messages().Error("held for a window that never showed");
  }
  // Even with events served the count stays at 1: the held message went with its window.
  QCoreApplication::processEvents();
  EXPECT_EQ(messages.entries.size(), 1u) << "nothing to show it over";
}

}  // namespace

namespace {

// Qt's own buttons speak the window's language where the user's locale is
// Japanese, and stay English elsewhere.
TEST(QtTranslations, StandardButtonsFollowTheLocale) {
  // The translation file is an optional install, so its absence skips the test instead of failing
  // it.
  if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_ja.qm")))
    GTEST_SKIP() << "Qt's Japanese translations (qt6-translations-l10n) are not installed here";
  // Builds a new box on each call, so that the button's text is made under the translation loaded
  // at that moment.
  const auto yesText = [] {
    QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Yes | QMessageBox::No);
    return box.button(QMessageBox::Yes)->text();
  };
  ASSERT_TRUE(platform::LoadQtTranslations(QLocale(QLocale::Japanese, QLocale::Japan)));
  const QString japanese = yesText();
  EXPECT_NE(japanese, "&Yes");
  // Looks for the word within the text, which may also carry a keyboard mnemonic.
  EXPECT_TRUE(japanese.contains(QStringLiteral("はい"))) << japanese.toStdString();
  // Another language's in place of it; none for C, which is Qt's English.
  EXPECT_FALSE(platform::LoadQtTranslations(QLocale::c()));
  // English again shows that the Japanese texts were taken out although the load returned false,
  // and later tests find Qt's default wording.
  EXPECT_EQ(yesText(), "&Yes");
}

}  // namespace
