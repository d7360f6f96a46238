// Notices that let the map go on: the message bar on its own (repeats
// counted, details, closing, the quiet form) and over the real window, where
// the map still takes drags and keys while a notice is up and the bar never
// has the focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <mutex>
#include <optional>

#include "main/MainForm.h"
#include "platform/Format.h"
#include "platform/MessageBar.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using demo::HttpReply;
using demo::HttpRequest;
using platform::MessageBar;

// Every widget of the bar, the bar included.
QList<QWidget*> PartsOf(QWidget* bar) {
  QList<QWidget*> parts = bar->findChildren<QWidget*>();
  parts.prepend(bar);
  return parts;
}

TEST(MessageBar, RepeatsOfACauseAreCountedAndOthersListed) {
  QWidget map;
  map.resize(600, 400);
  MessageBar bar(MessageBar::Level::Failure, &map);
  map.show();
  EXPECT_TRUE(bar.isHidden()) << "nothing told yet";
  EXPECT_EQ(bar.Text(), "");

  const QString first = QStringLiteral("タイル https://a.test/5/1/1.png の要求にサーバーがエラーを返しました (HTTP/1.1 503 x)");
  const QString again = QStringLiteral("タイル https://a.test/5/1/2.png の要求にサーバーがエラーを返しました (HTTP/1.1 503 x)");
  const QString other = QStringLiteral("ファイル ./Maps/std/5/1/1.png を作成できません（No such file or directory）");
  // Each row tells one text and says what the bar shows then.
  struct Row {
    const char* what;
    QString key, text;
    QString line;
    QString details;
  } const rows[] = {
      {"the first: its sentence, the detail left to the details", "a", first,
       QStringLiteral("タイル https://a.test/5/1/1.png の要求にサーバーがエラーを返しました"), first},
      {"the same cause again: counted, the latest text",
       "a", again, QStringLiteral("タイル https://a.test/5/1/2.png の要求にサーバーがエラーを返しました（2 回）"),
       again + QStringLiteral("（2 回）")},
      {"another cause: shown, the first still listed", "b", other,
       QStringLiteral("ファイル ./Maps/std/5/1/1.png を作成できません　ほかに 1 件"),
       other + u'\n' + again + QStringLiteral("（2 回）")},
      {"the first cause a third time: first again", "a", first,
       QStringLiteral("タイル https://a.test/5/1/1.png の要求にサーバーがエラーを返しました（3 回）　ほかに 1 件"),
       first + QStringLiteral("（3 回）\n") + other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    bar.Tell(row.key, row.text);
    EXPECT_TRUE(bar.isVisible());
    EXPECT_EQ(bar.Text(), row.line);
    EXPECT_EQ(bar.Details(), row.details);
  }
  EXPECT_EQ(bar.Repeats("a"), 3);
  EXPECT_EQ(bar.Repeats("b"), 1);

  // The details below the line, grown to hold them; the button again folds them.
  const int folded = bar.HeightFor(600);
  EXPECT_FALSE(bar.DetailsShown());
  QTest::mouseClick(bar.DetailsButton(), Qt::LeftButton);
  EXPECT_TRUE(bar.DetailsShown());
  EXPECT_GT(bar.HeightFor(600), folded);
  QTest::mouseClick(bar.DetailsButton(), Qt::LeftButton);
  EXPECT_FALSE(bar.DetailsShown());

  // Closed: its causes stay quiet this run, a new one opens it again.
  QTest::mouseClick(bar.CloseButton(), Qt::LeftButton);
  EXPECT_TRUE(bar.isHidden());
  bar.Tell("a", first);
  bar.Tell("b", other);
  EXPECT_TRUE(bar.isHidden()) << "a cause the user closed";
  bar.Tell("c", QStringLiteral("new"));
  EXPECT_EQ(bar.Text(), "new");
  EXPECT_EQ(bar.Repeats("a"), 0);

  for (QWidget* part : PartsOf(&bar)) EXPECT_EQ(part->focusPolicy(), Qt::NoFocus) << part->metaObject()->className();

  // Narrower than its line: cut short on screen, whole in Text() and the tool tip.
  bar.Tell("d", first);
  bar.setGeometry(0, 0, 300, bar.HeightFor(300));
  const QLabel* line = bar.findChildren<QLabel*>().value(1);
  EXPECT_TRUE(line->text().endsWith(QStringLiteral("…"))) << line->text().toStdString();
  EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->width());
  EXPECT_EQ(bar.Text(), MessageBar::Sentence(first) + QStringLiteral("　ほかに 1 件"));
  EXPECT_EQ(line->toolTip(), bar.Text());
}

TEST(MessageBar, TheQuietFormGoesByItself) {
  QWidget map;
  MessageBar bar(MessageBar::Level::Quiet, &map);
  map.show();
  bar.Flash(QStringLiteral("35.681236, 139.767125 をコピーしました"), 50);
  EXPECT_EQ(bar.Text(), QStringLiteral("35.681236, 139.767125 をコピーしました"));
  EXPECT_TRUE(bar.DetailsButton()->isHidden());
  EXPECT_TRUE(bar.CloseButton()->isHidden());
  EXPECT_TRUE(support::WaitFor([&] { return bar.isHidden(); }, 5000));
  // Another said while one is up takes its place and its time.
  bar.Flash(QStringLiteral("one"), 10000);
  bar.Flash(QStringLiteral("two"), 50);
  EXPECT_EQ(bar.Text(), "two");
  EXPECT_TRUE(support::WaitFor([&] { return bar.isHidden(); }, 5000));
}

// The window over a server that fails the centre tile's GET: a notice comes
// up at the first redraw.
class NoticeOverTheMap : public ::testing::Test {
 protected:
  NoticeOverTheMap()
      : certificates(demo::Certificates::Make()),
        server(certificates, [](const HttpRequest& request) { return Answer(request); }) {
    certificates.WriteCaFile(folder.Path("ca.pem"));
    folder.WriteSettings(QStringLiteral("[Servers]\nGsiHost=%1\nCaFile=%2\n[Form]\nconfirm=1\n"
                                        "[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\n")
                             .arg(server.HostAndPort(), folder.Path("ca.pem")));
  }
  ~NoticeOverTheMap() override {
    form.reset();
    server.Stop();
  }

  static HttpReply Answer(const HttpRequest& request) {
    HttpReply reply;
    if (request.method == "GET" && request.target == "/xyz/std/12/3637/1612.png") {
      reply.status = 503;
      reply.reason = "Service Unavailable";
      reply.body = "busy";
      return reply;
    }
    reply.body = support::PaddedPngTile();
    return reply;
  }

  // Shown, with the centre's failure on the bar and the keys on the map.
  void ShowWithANotice() {
    form.emplace(folder.SettingsPath());
    form->show();
    ASSERT_TRUE(support::WaitForTiles(*form));
    ASSERT_TRUE(form->NoticeBar->isVisible());
    ASSERT_TRUE(form->NoticeBar->Text().contains(QStringLiteral("の要求にサーバーがエラーを返しました")))
        << form->NoticeBar->Text().toStdString();
    ASSERT_EQ(form->focusWidget(), form->Image1);
  }

  // A point of the window over the bar's text.
  QPoint OverTheBarsText() const {
    const QWidget* line = form->NoticeBar->findChildren<QLabel*>().value(1);
    return line->mapTo(&*form, line->rect().center());
  }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  demo::Certificates certificates;
  demo::TlsServer server;
  std::optional<TForm1> form;
};

TEST_F(NoticeOverTheMap, AFailureIsOnTheBarNotInABox) {
  ShowWithANotice();
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  EXPECT_TRUE(form->NoticeBar->Details().endsWith("(HTTP/1.1 503 Service Unavailable)"))
      << form->NoticeBar->Details().toStdString();
  // Over the top of the map, as wide as it.
  EXPECT_EQ(form->NoticeBar->parentWidget(), form->Image1);
  EXPECT_EQ(form->NoticeBar->geometry().topLeft(), QPoint(0, 0));
  EXPECT_EQ(form->NoticeBar->width(), form->Image1->width());
  EXPECT_EQ(form->StatusBar1->PanelText(8), "1枚 エラー") << "the last panel as it was";
}

// A drag that starts on the bar's text moves the map as one beside it does,
// and the pointer's readouts follow it there.
TEST_F(NoticeOverTheMap, TheMapTakesADragOverTheBar) {
  ShowWithANotice();
  QWindow* window = form->windowHandle();
  const QPoint start = OverTheBarsText();
  ASSERT_EQ(form->childAt(start), form->NoticeBar) << "the press lands on the bar";
  const auto ground = [&] {
    int x = 0;
    int y = 0;
    form->View().WorldPixelAt(form->View().Middle(), x, y);
    return QPoint(x, y);
  };
  const QPoint before = ground();
  // The readouts follow the pointer over the bar.
  QTest::mouseMove(window, start);
  const QPoint onMap = form->Image1->mapFrom(&*form, start);
  EXPECT_EQ(form->StatusBar1->PanelText(5), platform::PairText("X", onMap.x(), " Y", onMap.y()));
  QTest::mousePress(window, Qt::LeftButton, {}, start);
  for (int step = 1; step <= 10; ++step) QTest::mouseMove(window, start + QPoint(step * 4, step * 6));
  QTest::mouseRelease(window, Qt::LeftButton, {}, start + QPoint(40, 60));
  // The ground under the middle moved with the pointer.
  const QPoint moved = ground() - before;
  EXPECT_EQ(moved, QPoint(-40, -60)) << moved.x() << ", " << moved.y();
  EXPECT_EQ(form->focusWidget(), form->Image1);
  EXPECT_TRUE(form->View().Marks().empty()) << "a drag, not a click";
}

// Every key pressed while a notice is up reaches the map, also after the
// bar's buttons were clicked, which leave the focus where it was.
TEST_F(NoticeOverTheMap, EveryKeyReachesTheMapAndTheBarNeverHasTheFocus) {
  ShowWithANotice();
  QWindow* window = form->windowHandle();
  const int column = form->View().Centre().column;
  const auto press = [&](int times) {
    for (int i = 0; i < times; ++i) QTest::keyClick(window, Qt::Key_Right);
  };
  press(5);
  EXPECT_EQ(form->View().Centre().column, column + 5);
  const QPoint details = form->NoticeBar->DetailsButton()->mapTo(&*form, QPoint(4, 4));
  QTest::mouseClick(window, Qt::LeftButton, {}, details);
  EXPECT_TRUE(form->NoticeBar->DetailsShown());
  EXPECT_EQ(form->focusWidget(), form->Image1);
  press(5);
  EXPECT_EQ(form->View().Centre().column, column + 10);
  const QPoint close = form->NoticeBar->CloseButton()->mapTo(&*form, QPoint(4, 4));
  QTest::mouseClick(window, Qt::LeftButton, {}, close);
  EXPECT_TRUE(form->NoticeBar->isHidden());
  EXPECT_EQ(form->focusWidget(), form->Image1);
  press(5);
  EXPECT_EQ(form->View().Centre().column, column + 15);
  for (QWidget* part : PartsOf(form->NoticeBar)) EXPECT_FALSE(part->hasFocus());
  for (QWidget* part : PartsOf(form->QuietBar)) EXPECT_EQ(part->focusPolicy(), Qt::NoFocus);
}

// Ctrl+C says what it copied, quietly and under the failure's notice.
TEST_F(NoticeOverTheMap, CtrlCSaysWhatItCopied) {
  ShowWithANotice();
  QTest::keyClick(form->windowHandle(), Qt::Key_C, Qt::ControlModifier);
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_FALSE(copied.isEmpty());
  EXPECT_EQ(form->QuietBar->Text(), copied + QStringLiteral(" をコピーしました"));
  EXPECT_EQ(form->QuietBar->geometry().top(), form->NoticeBar->geometry().bottom() + 1);
  EXPECT_EQ(form->focusWidget(), form->Image1);
  EXPECT_TRUE(support::WaitFor([&] { return form->QuietBar->isHidden(); }, 10000)) << "gone after its two seconds";
  EXPECT_TRUE(form->NoticeBar->isVisible()) << "the failure stays until closed";
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

// A close while a notice is up writes the view once and leaves at once.
TEST_F(NoticeOverTheMap, AClosesWithANoticeUp) {
  ShowWithANotice();
  form->close();
  EXPECT_TRUE(form->IsClosed());
  const QString settings = folder.ReadSettings();
  EXPECT_EQ(settings.count("[View]"), 1) << settings.toStdString();
  EXPECT_TRUE(settings.contains("ZoomLevel=12")) << settings.toStdString();
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

}  // namespace
