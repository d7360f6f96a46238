// The "Cash" button: the marked cells as a request, greyed where the provider
// refuses, the confirmation and its way back to the levels, the dialogs over
// the window, and a whole run from the button to the cached tiles against
// the local tile servers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <functional>
#include <set>
#include <tuple>

#include "caching/DownloadForm.h"
#include "caching/DownloadingForm.h"
#include "main/MainForm.h"
#include "platform/IniFile.h"
#include "platform/WorkerThread.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/DemoServers.h"

namespace {

// A viewer shown over the test area at zoom 12 with both cache dialogs, at
// the designed size: four columns and three rows of cells.
struct CachingViewer {
  explicit CachingViewer(const QString& settingsPath) : viewer(settingsPath) {
    viewer.SetCacheDialogs(&levels, &progress);
    viewer.View().PlaceClassic({12, 3637, 1612});
    viewer.show();
  }
  // The view's own tiles have come, so what a run finds already there is fixed.
  void Settle() { EXPECT_TRUE(support::WaitForTiles(viewer)); }
  // "Cash" came back with the run beside the window: waits for its end and
  // presses OK; whether it ended.
  bool EndRun(int timeoutMs = 60000) {
    const bool ended = support::WaitFor([&] { return !progress.Running() && !progress.Button2->isHidden(); }, timeoutMs);
    progress.Button2->click();
    return ended;
  }
  // The progress dialog is up, and nothing holds the main window.
  void ExpectRunBeside() {
    EXPECT_TRUE(progress.isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
  TForm1 viewer;
  TFormDownload levels;
  TFormDounloading progress;
};

class CashRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.WriteSettings(support::UnreachableServers());
    form = std::make_unique<TForm1>(folder.SettingsPath());
    form->View().PlaceClassic({12, 3637, 1612});
  }

  // The run's worker frees itself on this thread after its dialog has
  // closed: it must have ended before the test does.
  void TearDown() override { platform::WorkerThread::StopAllAndServeUntilEnded(); }

  std::vector<std::pair<int, int>> Request(int& zoom) {
    const navigation::MarkedTiles marked = form->View().MarkedTiles();
    zoom = marked.zoom;
    std::vector<std::pair<int, int>> list;
    for (const TileKey& tile : marked.tiles) {
      EXPECT_EQ(tile.zoom, zoom);
      list.emplace_back(tile.column, tile.row);
    }
    return list;
  }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  std::unique_ptr<TForm1> form;
};

TEST_F(CashRequest, NothingMarkedSaysSoAndShowsNoDialog) {
  TFormDownload levels;
  TFormDounloading progress;
  form->SetCacheDialogs(&levels, &progress);
  form->show();
  support::ServeEventsOnce();  // boxes wait for the window's show
  form->View().ToggleMark({4, 4});  // beyond the viewport: not read
  form->Button1Click();
  ASSERT_EQ(messages.entries.size(), 1u);
  EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::Information);
  EXPECT_EQ(messages.entries[0].text, QStringLiteral("選択されていません"));
  EXPECT_FALSE(levels.isVisible());
}

TEST_F(CashRequest, MarkedCellsInColumnOrder) {
  int zoom = 0;
  form->View().ToggleMark({2, 1});
  form->View().ToggleMark({0, 0});
  EXPECT_EQ(Request(zoom), (std::vector<std::pair<int, int>>{{3636, 1611}, {3638, 1612}}));
  EXPECT_EQ(zoom, 12);

  form->View().ClearMarks();
  form->View().showNextLevelRects = true;
  form->View().ToggleMark({5, 0});
  EXPECT_EQ(Request(zoom), (std::vector<std::pair<int, int>>{{7277, 3222}}));
  EXPECT_EQ(zoom, 13);

  // All 36 quarter cells: the leftmost cell column from top to bottom first.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      if (form->View().Marks().count({i, j}) == 0) form->View().ToggleMark({i, j});
  const auto all = Request(zoom);
  ASSERT_EQ(all.size(), 36u);
  for (int n = 0; n < 36; ++n) {
    EXPECT_EQ(all[static_cast<size_t>(n)].first, 2 * 3636 + n / 6) << n;
    EXPECT_EQ(all[static_cast<size_t>(n)].second, 2 * 1611 + n % 6) << n;
  }
  form->View().Place({18, 2 * 3637, 2 * 1612}, form->View().CentreOffset());
  Request(zoom);
  EXPECT_EQ(zoom, 19);
}

TEST_F(CashRequest, FromTheButtonToTheCachedTiles) {
  demo::DemoServers servers(folder.Path("ca"));
  folder.WriteSettings("[Form]\nconfirm=1\n");
  servers.WriteServersSection(folder.SettingsPath());
  CachingViewer run(folder.SettingsPath());
  TForm1& viewer = run.viewer;
  TFormDownload& levels = run.levels;
  TFormDounloading& progress = run.progress;
  viewer.CheckBox1->setChecked(true);  // redraws: fetches the view from the servers
  run.Settle();
  ASSERT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  viewer.View().ToggleMark({0, 0});

  // Levels 12 and 13 only: 1 + 4 tiles.
  support::AnswerNextModal([&](QWidget*) {
    for (int i = 0; i < 14; ++i) levels.LevelBoxes[static_cast<size_t>(i)]->setChecked(i == 7 || i == 8);
    levels.Button1->click();
  });
  viewer.Button1->click();
  run.ExpectRunBeside();
  ASSERT_TRUE(run.EndRun());
  EXPECT_FALSE(progress.isVisible());

  EXPECT_EQ(progress.Label1->text(), QStringLiteral("終わりました"));
  EXPECT_TRUE(QFileInfo::exists("./Maps/std/12/3636/1611.png"));
  for (int x : {7272, 7273})
    for (int y : {3222, 3223}) EXPECT_TRUE(QFileInfo::exists(QStringLiteral("./Maps/std/13/%1/%2.png").arg(x).arg(y)));
  EXPECT_EQ(viewer.View().Marks(), (std::set<navigation::Cell>{{0, 0}})) << "the marks stay";
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();

  // What was cached is the servers' tile, byte for byte.
  QFile tile("./Maps/std/13/7273/3223.png");
  ASSERT_TRUE(tile.open(QIODevice::ReadOnly));
  EXPECT_EQ(tile.readAll(), demo::DemoTileBody(demo::DemoServer::Gsi, "/xyz/std/13/7273/3223.png").value());
}

TEST(PublicOsmHost, EveryNameOfOpenStreetMapsOwnServers) {
  const struct {
    const char* host;
    bool isPublic;
  } rows[] = {
      {"tile.openstreetmap.org", true},     {"TILE.OpenStreetMap.org", true}, {"a.tile.openstreetmap.org", true},
      {"tile.openstreetmap.org:443", true}, {"tile.openstreetmap.org.", true}, {"openstreetmap.org", true},
      {"tiles.example.org", false},         {"127.0.0.1:8443", false},       {"openstreetmap.org.example.net", false},
      {"notopenstreetmap.org", false},
  };
  for (const auto& row : rows) {
    ServerSettings servers;
    servers.osmHost = QString::fromLatin1(row.host);
    EXPECT_EQ(IsPublicOsmHost(servers), row.isPublic) << row.host;
  }
}

// OpenStreetMap's public servers forbid area downloads for offline use; a
// tile server of one's own does not. The button is greyed there, and its
// handler, reached otherwise, still refuses.
TEST_F(CashRequest, OpenStreetMapsPublicHostIsNeverBulkDownloaded) {
  demo::DemoServers servers(folder.Path("ca"));
  folder.WriteSettings("[Form]\nconfirm=1\n");
  servers.WriteServersSection(folder.SettingsPath());
  platform::IniFile(folder.SettingsPath()).WriteString("Servers", "OsmHost", "TILE.openstreetmap.org");
  // The view's map tiles, four columns of them, are cached: the public host is never asked.
  support::CacheViewTiles(folder.MapRoot(), "/osm_png", 12, 3637, 1612);
  support::CacheViewTiles(folder.MapRoot(), "/osm_png", 12, 3638, 1612);
  CachingViewer run(folder.SettingsPath());
  TForm1& viewer = run.viewer;
  viewer.ComboBox1->setCurrentIndex(OsmLayerIndex);
  viewer.CheckBox1->setChecked(true);
  run.Settle();
  ASSERT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  ASSERT_TRUE(servers.Requests(demo::DemoServer::Osm).empty());
  viewer.View().ToggleMark({0, 0});
  servers.ClearRequests();
  EXPECT_FALSE(viewer.Button1->isEnabled());

  bool dialogCame = false;
  support::AnswerNextModal([&](QWidget* modal) {
    dialogCame = true;
    modal->close();
  });
  viewer.Button1->click();  // greyed: nothing
  EXPECT_TRUE(messages.entries.empty());
  viewer.Button1Click();  // a dialog would come, and be closed, in here

  EXPECT_FALSE(dialogCame);
  ASSERT_EQ(messages.entries.size(), 1u);
  EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::Information);
  EXPECT_TRUE(messages.entries[0].text.contains("OpenStreetMap")) << messages.entries[0].text.toStdString();
  EXPECT_TRUE(messages.entries[0].text.contains(OsmTilePolicyUrl())) << messages.entries[0].text.toStdString();
  EXPECT_EQ(platform::WorkerThread::LiveCount(), 0);
  // Not even the heights that come along with a run were asked for.
  EXPECT_TRUE(servers.Requests(demo::DemoServer::Gsi).empty());
  EXPECT_TRUE(servers.Requests(demo::DemoServer::Osm).empty());
  EXPECT_FALSE(QFileInfo::exists("./Maps/osm_png/13"));
}

// "Cash" is greyed where the provider refuses bulk downloads, with a tool
// tip saying why and how to use one's own server; it follows the layer and
// the tile rectangles.
TEST_F(CashRequest, CashIsGreyedWhereTheProviderRefusesAndSaysWhy) {
  const struct {
    const char* guards;
    const char* osmHost;
    const char* topoHost;
    int layer;
    const char* refusedBy;  // a text of the tool tip; null where "Cash" is possible
    QString rule;
  } rows[] = {
      {"OpenStreetMap's public host", "tile.openstreetmap.org", "127.0.0.1:9", OsmLayerIndex, "OsmHost",
       OsmTilePolicyUrl()},
      {"OpenTopoMap's public host", "127.0.0.1:9", "tile.opentopomap.org", TopoLayerIndex, "TopoHost",
       TopoAboutUrl()},
      {"OpenTopoMap's public host by another name", "127.0.0.1:9", "a.tile.OpenTopoMap.org:443", TopoLayerIndex,
       "TopoHost", TopoAboutUrl()},
      {"an OpenTopoMap server of one's own", "127.0.0.1:9", "topo.example.net", TopoLayerIndex, nullptr, {}},
      {"an OpenStreetMap server of one's own", "tiles.example.org", "127.0.0.1:9", OsmLayerIndex, nullptr, {}},
      {"GSI's layers", "tile.openstreetmap.org", "tile.opentopomap.org", 0, nullptr, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.guards);
    support::WorkingFolder runFolder;
    runFolder.WriteSettings(QStringLiteral("[Form]\nconfirm=1\n[Servers]\nGsiHost=127.0.0.1:9\nOsmHost=%1\nTopoHost=%2\n")
                                .arg(QString::fromLatin1(row.osmHost), QString::fromLatin1(row.topoHost)));
    TForm1 viewer(runFolder.SettingsPath());
    viewer.show();
    viewer.ComboBox1->setCurrentIndex(row.layer);
    EXPECT_FALSE(viewer.Button1->isEnabled()) << "without the tile rectangles";
    viewer.CheckBox1->setChecked(true);
    EXPECT_EQ(viewer.Button1->isEnabled(), row.refusedBy == nullptr);
    if (row.refusedBy) {
      const QString tip = viewer.Button1->toolTip();
      EXPECT_TRUE(tip.contains(QString::fromLatin1(row.refusedBy))) << tip.toStdString();
      EXPECT_TRUE(tip.contains(row.rule)) << tip.toStdString();
      // The greyed button still shows it to a pointer resting on it.
      QToolTip::hideText();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
      QTest::mouseMove(viewer.Image1, viewer.Image1->rect().center());
      QTest::mouseMove(viewer.Button1, viewer.Button1->rect().center());
      EXPECT_TRUE(support::WaitFor([] { return QToolTip::isVisible(); }, 10000));
      EXPECT_EQ(QToolTip::text(), tip);
      QToolTip::hideText();
    } else {
      EXPECT_TRUE(viewer.Button1->toolTip().isEmpty());
    }
    // Another layer, then back: the state follows.
    viewer.ComboBox1->setCurrentIndex(row.layer == 0 ? 1 : 0);
    EXPECT_TRUE(viewer.Button1->isEnabled());
    EXPECT_TRUE(viewer.Button1->toolTip().isEmpty());
    viewer.ComboBox1->setCurrentIndex(row.layer);
    EXPECT_EQ(viewer.Button1->isEnabled(), row.refusedBy == nullptr);
    viewer.CheckBox1->setChecked(false);
    EXPECT_FALSE(viewer.Button1->isEnabled());
  }
}

TEST_F(CashRequest, AnOpenStreetMapServerOfOnesOwnIsDownloadedAsAnyOther) {
  demo::DemoServers servers(folder.Path("ca"));
  folder.WriteSettings("[Form]\nconfirm=1\n");
  servers.WriteServersSection(folder.SettingsPath());
  CachingViewer run(folder.SettingsPath());
  TForm1& viewer = run.viewer;
  TFormDownload& levels = run.levels;
  TFormDounloading& progress = run.progress;
  viewer.ComboBox1->setCurrentIndex(OsmLayerIndex);
  viewer.CheckBox1->setChecked(true);
  run.Settle();
  viewer.View().ToggleMark({0, 0});

  support::AnswerNextModal([&](QWidget*) {
    for (int i = 0; i < 14; ++i) levels.LevelBoxes[static_cast<size_t>(i)]->setChecked(i == 7 || i == 8);
    levels.Button1->click();
  });
  viewer.Button1->click();
  run.ExpectRunBeside();
  ASSERT_TRUE(run.EndRun());

  EXPECT_EQ(progress.Label1->text(), QStringLiteral("終わりました"));
  for (int x : {7272, 7273})
    for (int y : {3222, 3223})
      EXPECT_TRUE(QFileInfo::exists(QStringLiteral("./Maps/osm_png/13/%1/%2.png").arg(x).arg(y)));
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

// Above ConfirmTiles a request asks once more, with its count and size,
// before anything is fetched; いいえ goes back to the levels, ticked as they
// were. One cell at zoom 12, levels 12 and 13: 5 map tiles and their 5 heights.
TEST_F(CashRequest, ALargeRequestIsConfirmedFirst) {
  struct Case {
    const char* guards;
    const char* cacheSection;
    bool answer;
    bool asks;
    bool runs;
  };
  const Case cases[] = {
      {"the default limit is far above", "", false, false, true},
      {"a request of the limit itself goes unasked", "[Cache]\nConfirmTiles=10\n", false, false, true},
      {"above the limit, declined: back to the levels, then Cancel", "[Cache]\nConfirmTiles=9\n", false, true, false},
      {"above the limit, accepted", "[Cache]\nConfirmTiles=9\n", true, true, true},
  };
  demo::DemoServers servers(folder.Path("ca"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    support::WorkingFolder runFolder;
    runFolder.WriteSettings(QStringLiteral("[Form]\nconfirm=1\n") + QString::fromUtf8(c.cacheSection));
    servers.WriteServersSection(runFolder.SettingsPath());
    CachingViewer run(runFolder.SettingsPath());
    TForm1& viewer = run.viewer;
    TFormDownload& levels = run.levels;
    TFormDounloading& progress = run.progress;
    viewer.CheckBox1->setChecked(true);
    run.Settle();
    viewer.View().ToggleMark({0, 0});
    messages.entries.clear();
    messages.questionAnswer = c.answer;
    servers.ClearRequests();

    bool progressShown = false;
    int levelShowings = 0;
    std::vector<bool> ticksAgain;
    QString memoAgain;
    std::function<void(QWidget*)> answerLevels = [&](QWidget* modal) {
      EXPECT_EQ(modal, &levels) << "the progress dialog is no modal one";
      if (++levelShowings == 1) {
        for (int i = 0; i < 14; ++i) levels.LevelBoxes[static_cast<size_t>(i)]->setChecked(i == 7 || i == 8);
        // The estimate from the tiles the view cached, its heights included.
        support::WaitFor([&] { return !levels.Sampling(); });
        // Armed only where the levels come again: a spare answer would act
        // on the next case's dialog with this case's locals gone.
        if (c.asks && !c.answer) support::AnswerNextModal(answerLevels);
        levels.Button1->click();
        return;
      }
      for (QCheckBox* box : levels.LevelBoxes) ticksAgain.push_back(box->isChecked());
      memoAgain = levels.Memo1->toPlainText();
      levels.Button2->click();
    };
    support::AnswerNextModal(answerLevels);
    viewer.Button1->click();
    progressShown = progress.isVisible();
    if (progressShown) {
      run.ExpectRunBeside();
      EXPECT_TRUE(run.EndRun());
    }

    ASSERT_EQ(messages.entries.size(), c.asks ? 1u : 0u) << messages.Texts().join("; ").toStdString();
    if (c.asks) {
      EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::Question);
      EXPECT_TRUE(messages.entries[0].text.contains(QStringLiteral("10 枚"))) << messages.entries[0].text.toStdString();
      EXPECT_TRUE(messages.entries[0].text.contains(QStringLiteral("、キャッシュにあるこのレイヤーのタイルの平均から）")))
          << messages.entries[0].text.toStdString();
    }
    EXPECT_EQ(progressShown, c.runs);
    EXPECT_EQ(levelShowings, c.asks && !c.answer ? 2 : 1);
    if (levelShowings == 2) {
      std::vector<bool> ticked(14, false);
      ticked[7] = ticked[8] = true;
      EXPECT_EQ(ticksAgain, ticked);
      EXPECT_TRUE(memoAgain.contains(QStringLiteral("総取得枚数:10"))) << memoAgain.toStdString();
    }
    EXPECT_EQ(QFileInfo::exists("./Maps/std/13/7273/3223.png"), c.runs);
    if (!c.runs) {
      EXPECT_TRUE(servers.Requests(demo::DemoServer::Gsi).empty());
    }
  }
}

// Both dialogs come up over the main window, wherever it is.
TEST_F(CashRequest, TheDialogsComeUpOverTheMainWindow) {
  demo::DemoServers servers(folder.Path("ca"));
  folder.WriteSettings("[Form]\nconfirm=1\n");
  servers.WriteServersSection(folder.SettingsPath());
  CachingViewer run(folder.SettingsPath());
  TForm1& viewer = run.viewer;
  viewer.CheckBox1->setChecked(true);
  run.Settle();
  viewer.View().ToggleMark({0, 0});
  const QRect screen = viewer.screen()->availableGeometry();
  viewer.move(screen.left() + 40, screen.top() + 30);
  support::ServeEventsOnce();
  // Twice the middle, so that an odd size has one too.
  auto twiceMiddle = [](const QRect& r) { return QPoint(2 * r.x() + r.width(), 2 * r.y() + r.height()); };
  const QPoint middle = twiceMiddle(viewer.frameGeometry());

  QPoint levelsMiddle;
  QPoint progressMiddle;
  support::AnswerNextModal([&](QWidget* modal) {
    levelsMiddle = twiceMiddle(modal->frameGeometry());
    for (int i = 0; i < 14; ++i) run.levels.LevelBoxes[static_cast<size_t>(i)]->setChecked(i == 7);
    run.levels.Button1->click();
  });
  viewer.Button1->click();
  run.ExpectRunBeside();
  progressMiddle = twiceMiddle(run.progress.frameGeometry());
  EXPECT_TRUE(run.EndRun());
  for (const QPoint& at : {levelsMiddle, progressMiddle}) {
    EXPECT_LE(std::abs(at.x() - middle.x()), 1) << at.x() << " for " << middle.x();
    EXPECT_LE(std::abs(at.y() - middle.y()), 1) << at.y() << " for " << middle.y();
  }
}

TEST_F(CashRequest, AConfirmTilesOutsideItsBoundsIsReportedAndTheDefaultUsed) {
  struct Case {
    const char* value;
    bool reported;
  };
  const Case cases[] = {
      {"0", true},  // would ask before every request
      {"-5", true},
      {"100000001", true},
      {"99999999999", true},  // past 32 bits, still a number too large
      {"many", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    support::WorkingFolder runFolder;
    platform::IniFile(runFolder.SettingsPath()).WriteString("Cache", "ConfirmTiles", c.value);
    QStringList reported;
    const CacheSettings cache =
        ReadCacheSettings(platform::IniFile(runFolder.SettingsPath()), [&](const QString& m) { reported << m; });
    EXPECT_EQ(cache.confirmTiles, 10000);
    ASSERT_EQ(reported.size(), c.reported ? 1 : 0);
    if (c.reported) {
      EXPECT_TRUE(reported[0].contains("ConfirmTiles"));
    }
  }
  support::WorkingFolder runFolder;
  platform::IniFile(runFolder.SettingsPath()).WriteString("Cache", "ConfirmTiles", "100000000");
  EXPECT_EQ(ReadCacheSettings(platform::IniFile(runFolder.SettingsPath()), [](const QString&) { FAIL(); }).confirmTiles,
            100000000);
}

TEST_F(CashRequest, ACachedAreaShowsOfflineWithItsHeights) {
  auto servers = std::make_unique<demo::DemoServers>(folder.Path("ca"));
  folder.WriteSettings("[Form]\nconfirm=1\n");
  servers->WriteServersSection(folder.SettingsPath());
  CachingViewer run(folder.SettingsPath());
  TForm1& viewer = run.viewer;
  TFormDownload& levels = run.levels;
  TFormDounloading& progress = run.progress;
  viewer.CheckBox1->setChecked(true);
  run.Settle();
  // Every cell the viewport shows.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) viewer.View().ToggleMark({i, j});

  // Levels 12 to 14: 12 + 48 + 192 map tiles, and the elevation tile of each.
  QString memo;
  support::AnswerNextModal([&](QWidget*) {
    for (int i = 0; i < 14; ++i) levels.LevelBoxes[static_cast<size_t>(i)]->setChecked(i >= 7 && i <= 9);
    memo = levels.Memo1->toPlainText();
    levels.Button1->click();
  });
  viewer.Button1->click();
  run.ExpectRunBeside();
  ASSERT_TRUE(run.EndRun());
  EXPECT_TRUE(memo.contains(QStringLiteral("ZLevel14 取得枚数:192 ＋dem_png 192"))) << memo.toStdString();
  EXPECT_TRUE(memo.contains(QStringLiteral("総取得枚数:504"))) << memo.toStdString();
  EXPECT_EQ(progress.Label3->text(), "480");
  EXPECT_EQ(progress.Label5->text(), "24") << "the view's own tiles and heights were there";
  EXPECT_EQ(progress.Label7->text(), "100%");
  ASSERT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();

  servers.reset();  // offline from here on
  for (int zoom = 12; zoom <= 14; ++zoom) {
    SCOPED_TRACE(zoom);
    if (zoom > 12) viewer.Button2->click();
    ASSERT_TRUE(support::WaitForTiles(viewer));
    EXPECT_EQ(viewer.StatusBar1->PanelText(8), "") << "no empty cell";
    // Corners and middle of the viewport.
    for (const QPoint at : {QPoint(2, 2), viewer.View().Middle(),
                            QPoint(viewer.Image1->width() - 3, viewer.Image1->height() - 3)}) {
      viewer.Image1MouseMove(Qt::NoButton, Qt::NoModifier, at.x(), at.y());
      EXPECT_TRUE(viewer.StatusBar1->PanelText(7).endsWith("m")) << at.x() << ", " << at.y();
    }
  }
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

}  // namespace

namespace {

// Runs action once dialog is the modal dialog up; other modal dialogs that
// come and go meanwhile (the export's own progress) are let be.
void WhenUp(QWidget& dialog, std::function<void()> action) {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, &dialog, action = std::move(action)] {
    if (QApplication::activeModalWidget() != &dialog || !dialog.isVisible()) return;
    timer->stop();
    timer->deleteLater();
    action();
  });
  timer->start(5);
}

}  // namespace

// "MBTiles に書き出す…" in the level dialog: what the cache lacks of the marked
// cell at the ticked levels is fetched first when the user says so, and the
// file written once the run has ended, every tile in it, though the run
// ends long after "Cash" has returned and the map has moved on.
TEST_F(CashRequest, TheMarkedAreaIsExportedFromTheLevelDialogAfterWhatIsMissingIsFetched) {
  demo::DemoServers servers(folder.Path("ca"));
  folder.WriteSettings("[Form]\nconfirm=1\n");
  servers.WriteServersSection(folder.SettingsPath());
  CachingViewer run(folder.SettingsPath());
  run.viewer.CheckBox1->setChecked(true);
  run.Settle();  // the cell's own tile at 12 is cached; its four at 13 are not
  run.viewer.View().ToggleMark({0, 0});
  messages.questionAnswer = true;  // fetch what is missing first
  const QString file = folder.Path("area.mbtiles");
  messages.fileAnswer = file;

  // The run's last tile waits until the test lets it go.
  const QByteArray held = "/xyz/std/13/7273/3223.png";
  servers.SetOverride([held](const demo::HttpRequest& request) -> std::optional<demo::HttpReply> {
    if (request.target != held) return std::nullopt;
    demo::HttpReply reply;
    reply.body = demo::DemoTileBody(demo::DemoServer::Gsi, held).value();
    reply.kind = demo::HttpReply::Kind::Hold;
    return reply;
  });
  const auto exported = [&] { return messages.Texts().join(u'\n').contains(QStringLiteral("書き出しました")); };

  WhenUp(run.levels, [&] {
    for (int i = 0; i < 14; ++i) run.levels.LevelBoxes[static_cast<size_t>(i)]->setChecked(i == 7 || i == 8);
    run.levels.ExportButton->click();
  });
  run.viewer.Button1->click();
  run.ExpectRunBeside();
  ASSERT_TRUE(support::WaitFor([&] {
    for (const demo::HttpRequest& request : servers.Requests(demo::DemoServer::Gsi))
      if (request.target == held) return true;
    return false;
  }));
  EXPECT_TRUE(run.progress.Running());
  run.viewer.Button2->click();  // the map goes on meanwhile
  EXPECT_EQ(run.viewer.View().Zoom(), 13);
  EXPECT_FALSE(exported()) << "nothing is written before the run has ended";
  EXPECT_FALSE(QFileInfo::exists(file));

  // The export follows the run by itself; its box says it is done.
  servers.Tls(demo::DemoServer::Gsi).Release();
  ASSERT_TRUE(support::WaitFor(exported, 60000)) << messages.Texts().join("; ").toStdString();
  ASSERT_TRUE(run.EndRun());

  ASSERT_FALSE(messages.entries.empty());
  EXPECT_TRUE(messages.entries[0].text.contains(QStringLiteral("全 5 枚のうち 4 枚がキャッシュにありません")))
      << messages.Texts().join("; ").toStdString();
  // The standard map's end box says what the Survey Act asks of copies.
  EXPECT_EQ(messages.entries.back().text,
            QStringLiteral("5 枚を %1 に書き出しました。\n"
                           "この地図は自分で使うためのものです。複製を他の人に渡すには、測量法に基づく国土地理院の承認が"
                           "必要になることがあります。")
                .arg(QDir::toNativeSeparators(file)));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  sqlite3_prepare_v2(db, "SELECT zoom_level, tile_column, tile_row FROM tiles ORDER BY 1, 2, 3", -1, &rows, nullptr);
  std::vector<std::tuple<int, int, int>> tiles;
  while (sqlite3_step(rows) == SQLITE_ROW)
    tiles.emplace_back(sqlite3_column_int(rows, 0), sqlite3_column_int(rows, 1), sqlite3_column_int(rows, 2));
  sqlite3_finalize(rows);
  sqlite3_close(db);
  // Rows from the south: 2^z - 1 - y.
  EXPECT_EQ(tiles, (std::vector<std::tuple<int, int, int>>{
                       {12, 3636, 4095 - 1611}, {13, 7272, 8191 - 3223}, {13, 7272, 8191 - 3222},
                       {13, 7273, 8191 - 3223}, {13, 7273, 8191 - 3222}}));
}
