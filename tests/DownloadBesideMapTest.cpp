// An area download beside the map, through the real window and dialogs
// against the demo servers, with the run held by the server where a test
// needs it under way: the map goes on, what the run stores shows in its
// cells, one run at a time, and the window's close asks before it stops one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "caching/DownloadForm.h"
#include "caching/DownloadingForm.h"
#include "main/MainForm.h"
#include "platform/WorkerThread.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/DemoServers.h"

namespace {

using demo::DemoServer;
using demo::HttpReply;
using demo::HttpRequest;

// The last of the five map tiles a run of the cell (0, 0) at levels 12 and
// 13 takes: held, the run stays under way after everything else is in.
const QByteArray kHeld = "/xyz/std/13/7273/3223.png";

// The main window over the test area at zoom 12 with both cache dialogs,
// the tile rectangles shown.
struct Viewer {
  explicit Viewer(const QString& settingsPath) : window(settingsPath) {
    window.SetCacheDialogs(&levels, &progress);
    window.View().PlaceClassic({12, 3637, 1612});
    window.show();
    window.CheckBox1->setChecked(true);
    EXPECT_TRUE(support::WaitForTiles(window));
  }
  // "Cash" for the cell (0, 0) at levels 12 and 13, through the level
  // dialog; it comes back with the run started.
  void StartRun() {
    window.View().ToggleMark({0, 0});
    support::AnswerNextModal([this](QWidget*) {
      for (int i = 0; i < 14; ++i) levels.LevelBoxes[static_cast<size_t>(i)]->setChecked(i == 7 || i == 8);
      levels.Button1->click();
    });
    window.Button1->click();
    EXPECT_TRUE(progress.isVisible());
  }
  // Waits for the run's end and presses OK; whether it ended.
  bool EndRun() {
    const bool ended = support::WaitFor([&] { return !progress.Running() && !progress.Button2->isHidden(); }, 60000);
    progress.Button2->click();
    return ended;
  }
  // Of the pixels of a view cell's tile (above its textured rows), the share
  // in one colour.
  double ShareOf(QRgb colour, QRect cell) {
    const QImage& picture = window.Image1->GetCanvas().Image();
    int same = 0;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
      for (int x = cell.left(); x <= cell.right(); ++x) same += (picture.pixel(x, y) | 0xFF000000) == colour;
    return double(same) / double(cell.width() * cell.height());
  }

  TForm1 window;
  TFormDownload levels;
  TFormDounloading progress;
};

class DownloadBesideMap : public ::testing::Test {
 protected:
  DownloadBesideMap() : servers(folder.Path("ca")) {
    folder.WriteSettings("[Form]\nconfirm=1\n");
    servers.WriteServersSection(folder.SettingsPath());
    servers.SetOverride([this](const HttpRequest& request) { return Answer(request); });
  }
  ~DownloadBesideMap() override {
    servers.Tls(DemoServer::Gsi).Release();
    platform::WorkerThread::StopAllAndServeUntilEnded();
  }

  std::optional<HttpReply> Answer(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    const auto found = replies.find(request.target);
    if (found == replies.end()) return std::nullopt;
    return found->second;
  }
  // The target's answer from now on.
  void Set(const QByteArray& target, HttpReply reply) {
    std::lock_guard lock(mutex);
    replies[target] = std::move(reply);
  }
  // Its own tile, sent once the test lets the server's held answers go.
  void Hold(const QByteArray& target) {
    HttpReply reply;
    reply.body = demo::DemoTileBody(DemoServer::Gsi, target).value();
    reply.kind = HttpReply::Kind::Hold;
    Set(target, reply);
  }
  void Forget(const QByteArray& target) {
    std::lock_guard lock(mutex);
    replies.erase(target);
  }
  bool Asked(const QByteArray& target) const {
    for (const HttpRequest& request : servers.Requests(DemoServer::Gsi))
      if (request.target == target) return true;
    return false;
  }
  bool WaitAsked(const QByteArray& target) {
    return support::WaitFor([&] { return Asked(target); });
  }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  std::mutex mutex;
  std::map<QByteArray, HttpReply> replies;
  demo::DemoServers servers;  // last: its threads end before what they read goes
};

// While the run waits for the server, the map takes a drag and a key
// through the window system (which drops both for a window a modal one
// blocks), zooms and switches its layer; the run goes on beside it.
TEST_F(DownloadBesideMap, TheMapGoesOnWhileARunIsUnderWay) {
  Viewer run(folder.SettingsPath());
  Hold(kHeld);
  run.StartRun();
  ASSERT_TRUE(WaitAsked(kHeld));
  EXPECT_TRUE(run.progress.Running());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(run.progress.windowModality(), Qt::NonModal);
  ASSERT_TRUE(run.progress.windowHandle());
  EXPECT_EQ(run.progress.windowHandle()->transientParent(), run.window.windowHandle()) << "kept above the window";

  ASSERT_TRUE(QTest::qWaitForWindowExposed(&run.window));
  QWindow* window = run.window.windowHandle();
  MapView& view = run.window.View();
  const TileKey centre = view.Centre();
  const QPoint offset = view.CentreOffset();
  const QPoint from = run.window.Image1->mapTo(&run.window, QPoint(300, 300));
  QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, from);
  for (int step = 1; step <= 4; ++step) QTest::mouseMove(window, from + QPoint(10 * step, 5 * step));
  QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, from + QPoint(40, 20));
  EXPECT_TRUE(view.Centre() != centre || view.CentreOffset() != offset) << "the drag moved the map";
  EXPECT_EQ(view.Zoom(), 12);

  QTest::keyClick(window, Qt::Key_Plus);
  EXPECT_EQ(view.Zoom(), 13);
  run.window.ComboBox1->setCurrentIndex(1);
  EXPECT_EQ(view.LayerIndex(), 1);
  EXPECT_EQ(run.window.Label1->text(), run.window.Layers[1].Credit.text);
  EXPECT_TRUE(run.progress.Running()) << "the run goes on";

  servers.Tls(DemoServer::Gsi).Release();
  ASSERT_TRUE(run.EndRun());
  EXPECT_EQ(run.progress.Label1->text(), QStringLiteral("終わりました"));
  EXPECT_EQ(run.progress.Label3->text(), "8") << "5 map tiles and their heights, but the view's own";
  // The run is the layer's that was shown at its start, as its log says.
  QFile log(run.progress.LogPath());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(log.readAll()).split(u'\n');
  ASSERT_GE(lines.size(), 6);
  EXPECT_EQ(lines[1], QStringLiteral("# Layer: %1 (std)").arg(run.window.Layers[0].Name));
  EXPECT_EQ(lines[2], QStringLiteral("# Area: 12/3636/1611 (1 tile)"));
  EXPECT_EQ(lines[3], QStringLiteral("# Levels: 12, 13"));
  EXPECT_EQ(lines[4], QStringLiteral("# With: %1 (dem_png) up to zoom 14").arg(run.window.Layers[ElevationLayerIndex].Name));
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

// A cell whose tile the server lacked shows the run's new file while the
// run goes on, long before the window would ask again by itself (30 s).
TEST_F(DownloadBesideMap, ATileTheRunStoresShowsInItsCell) {
  const QByteArray target = "/xyz/std/12/3636/1611.png";
  HttpReply missing;
  missing.status = 404;
  missing.reason = "Not Found";
  Set(target, missing);
  Viewer run(folder.SettingsPath());
  const QRect cell(0, 0, 256, 240);  // the tile 12/3636/1611 at the designed size
  const QRgb colour = qRgb(90, 160, 220);  // that of support::PaddedPngTile
  ASSERT_EQ(run.ShareOf(colour, cell), 0.0);
  ASSERT_FALSE(run.window.StatusBar1->PanelText(8).isEmpty()) << "the empty cell is noted";

  HttpReply picture;
  picture.body = support::PaddedPngTile(4000);
  Set(target, picture);
  Hold(kHeld);
  run.StartRun();
  // Most of the cell: the mark's hatch lies over it.
  EXPECT_TRUE(support::WaitFor([&] { return run.ShareOf(colour, cell) > 0.5; }, 10000))
      << run.ShareOf(colour, cell);
  EXPECT_TRUE(run.progress.Running());
  EXPECT_EQ(run.window.View().Zoom(), 12);

  servers.Tls(DemoServer::Gsi).Release();
  ASSERT_TRUE(run.EndRun());
  EXPECT_GT(run.ShareOf(colour, cell), 0.5);
}

// "Cash" during a run says so and brings the run's dialog up; no level
// dialog, no second worker, nothing of the new marks asked for. Once the
// run has ended, the next one starts in the dialog still up.
TEST_F(DownloadBesideMap, CashDuringARunStartsNothingAndSaysSo) {
  Viewer run(folder.SettingsPath());
  Hold(kHeld);
  run.StartRun();
  ASSERT_TRUE(WaitAsked(kHeld));
  run.window.View().ToggleMark({1, 0});  // tile 12/3637/1611 as well
  messages.entries.clear();
  // A dialog that must not come is closed; the answer is let go once it
  // is known not to have come, so that it leaves the next dialog alone.
  bool dialogCame = false;
  const auto watching = std::make_shared<bool>(true);
  support::AnswerNextModal([&, watching](QWidget* modal) {
    if (!*watching) return;
    dialogCame = true;
    modal->close();
  });
  run.window.activateWindow();
  run.window.Button1->click();

  ASSERT_EQ(messages.entries.size(), 1u) << messages.Texts().join("; ").toStdString();
  EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::Information);
  EXPECT_EQ(messages.entries[0].text, QStringLiteral("エリアの取得を実行中です。終わるか中止してから次を始めてください。"));
  EXPECT_FALSE(dialogCame);
  *watching = false;
  EXPECT_EQ(platform::WorkerThread::LiveCount(), 1);
  EXPECT_TRUE(run.progress.isVisible());
  EXPECT_TRUE(support::WaitFor([&] { return QApplication::activeWindow() == &run.progress; }, 5000))
      << "the run's dialog comes to the front";

  servers.Tls(DemoServer::Gsi).Release();
  ASSERT_TRUE(support::WaitFor([&] { return !run.progress.Running(); }, 60000));
  EXPECT_EQ(run.progress.Label3->text(), "8") << "the first request's tiles only";
  EXPECT_FALSE(Asked("/xyz/std/13/7274/3222.png"));

  // Once it has ended, "Cash" starts the next run in the dialog still up.
  const QString firstLog = run.progress.LogPath();
  support::AnswerNextModal([&](QWidget*) { run.levels.Button1->click(); });
  run.window.Button1->click();
  EXPECT_TRUE(run.progress.isVisible());
  ASSERT_TRUE(run.EndRun());
  EXPECT_EQ(run.progress.Label1->text(), QStringLiteral("終わりました"));
  EXPECT_NE(run.progress.LogPath(), firstLog);
  EXPECT_TRUE(Asked("/xyz/std/13/7274/3222.png"));
}

// Closing the window during a run asks whether to stop it; a close nobody
// can answer stops it unasked. Whatever ends, nothing is left up to keep
// the program running, and the worker ends with a stopped run's log.
TEST_F(DownloadBesideMap, ClosingTheWindowDuringARunAsksWhetherToStopIt) {
  const QString question = QStringLiteral("エリアの取得を実行中です。中止して終了しますか？");
  struct Row {
    const char* guards;
    bool runEnded;  // the run is over before the close
    bool answer;
    std::function<void(TForm1&)> close;
    bool asks;
    bool closes;
  };
  const Row rows[] = {
      {"いいえ keeps the window and the run", false, false, [](TForm1& w) { w.close(); }, true, false},
      {"はい stops the run and closes", false, true, [](TForm1& w) { w.close(); }, true, true},
      {"a close from a signal never asks", false, false, [](TForm1& w) { w.CloseWithoutAsking(); }, false, true},
      {"a run that has ended: no question, its dialog goes too", true, false, [](TForm1& w) { w.close(); }, false,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.guards);
    servers.ClearRequests();
    if (row.runEnded)
      Forget(kHeld);
    else
      Hold(kHeld);
    auto run = std::make_unique<Viewer>(folder.SettingsPath());
    run->StartRun();
    if (row.runEnded) {
      ASSERT_TRUE(support::WaitFor([&] { return !run->progress.Running(); }, 60000));
    } else {
      ASSERT_TRUE(WaitAsked(kHeld));
    }
    messages.entries.clear();
    messages.questionAnswer = row.answer;
    row.close(run->window);

    int asked = 0;
    for (const auto& entry : messages.entries) asked += entry.kind == support::MessageRecorder::Kind::Question && entry.text == question;
    EXPECT_EQ(asked, row.asks ? 1 : 0) << messages.Texts().join("; ").toStdString();
    EXPECT_EQ(run->window.IsClosed(), row.closes);
    if (!row.closes) {
      EXPECT_TRUE(run->window.isVisible());
      EXPECT_TRUE(run->progress.isVisible());
      EXPECT_TRUE(run->progress.Running());
      EXPECT_EQ(platform::WorkerThread::LiveCount(), 1);
      run->window.CloseWithoutAsking();
    }
    EXPECT_FALSE(run->progress.isVisible());
    for (QWidget* shown : QApplication::topLevelWidgets())
      EXPECT_FALSE(shown->isVisible()) << "left up: " << shown->windowTitle().toStdString();
    // The program's way out serves the worker's last calls.
    platform::WorkerThread::StopAllAndServeUntilEnded();
    EXPECT_EQ(platform::WorkerThread::LiveCount(), 0);
    QFile log(run->progress.LogPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString end = QString::fromUtf8(log.readAll()).trimmed().split(u'\n').last();
    EXPECT_TRUE(end.contains(row.runEnded ? QStringLiteral(" Download End :Count ") : QStringLiteral(" Download Stopped :Count ")))
        << end.toStdString();
  }
}

}  // namespace
