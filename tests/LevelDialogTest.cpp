// The level dialog of a cache request: the counts and their memo lines, the
// state after creation, which levels a showing offers, the buttons for all
// and none, OK, the export and Cancel; the size estimate from the cache's
// own tiles and what the memo and the confirmation say it rests on; the
// figures' texts.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <cmath>
#include <initializer_list>

#include "caching/CountText.h"
#include "caching/DownloadForm.h"
#include "tests/support/DownloadRequests.h"
#include "tests/support/ViewerFixture.h"

// Must stay in the global namespace, where QString lives: gtest finds PrintTo through its
// argument's namespace and would not see one in the unnamed namespace below. It makes a failed
// comparison show the text itself.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using support::Levels;

// LevelFlags holds one flag per level box: index 0 is level 5 and index 13 is level 18, so a level
// is its index + 5 throughout these tests.
LevelFlags AllLevels() {
  LevelFlags flags{};
  flags.fill(true);
  return flags;
}

// Sets the boxes one after another. A box that already has the wanted state emits no change and so
// causes no recount; a test that alters the request's fields but not the ticks has to call
// RecountLevels or show the form.
void Tick(TFormDownload& form, const LevelFlags& flags) {
  for (size_t i = 0; i < flags.size(); ++i) form.LevelBoxes[i]->setChecked(flags[i]);
}

QStringList MemoLines(const TFormDownload& form) { return form.Memo1->toPlainText().split(u'\n'); }

// The lines are the whole memo in order: the cells, one line per counted level, the total, and the
// size last.
struct CountCase {
  const char* guards;
  int zoom;
  int cells;
  LevelFlags levels;
  QStringList lines;
};

// The figures are written as the C locale groups them (a comma, a point).
class LevelDialog : public ::testing::Test {
 protected:
  // The default locale belongs to the whole process. Fixing it before each test makes the expected
  // commas and points independent of the machine's settings; TearDown returns to the system's
  // locale for the tests that follow.
  void SetUp() override { QLocale::setDefault(QLocale::c()); }
  void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

TEST_F(LevelDialog, RecountWritesTheCellsThenEachLevelForAllOfThemThenTotalAndSize) {
  // Each level below a cell has four times the tiles of the one above: 3 cells at zoom 12 give 3 +
  // 12 + 48 = 63 tiles, at 0.07 MB each 4.41 MB. A cell at zoom 3 covers 4 x 4 = 16 tiles of level
  // 5, so two give 32. The largest request, 36 x (4^14 - 1) / 3 = 3,221,225,460, is beyond a
  // signed 32-bit integer.
  const CountCase cases[] = {
      {"the worked example: each level for all three cells", 12, 3, Levels({12, 13, 14}),
       {"選択セル数:3", "ZLevel12 取得枚数:3", "ZLevel13 取得枚数:12", "ZLevel14 取得枚数:48", "総取得枚数:63",
        "予想容量:4.41 MB（目安）"}},
      {"one cell", 12, 1, Levels({12, 13, 14}),
       {"選択セル数:1", "ZLevel12 取得枚数:1", "ZLevel13 取得枚数:4", "ZLevel14 取得枚数:16", "総取得枚数:21",
        "予想容量:1.47 MB（目安）"}},
      // The run fetches them whatever is ticked: a count without them ends above 100 %.
      {"the marked cells' own level counts, ticked or not", 12, 3, Levels({13, 14}),
       {"選択セル数:3", "ZLevel12 取得枚数:3", "ZLevel13 取得枚数:12", "ZLevel14 取得枚数:48", "総取得枚数:63",
        "予想容量:4.41 MB（目安）"}},
      {"request zoom 19 counts no level", 19, 1, AllLevels(), {"選択セル数:1", "総取得枚数:0", "予想容量:0 MB（目安）"}},
      {"nothing ticked: the cells alone", 12, 3, LevelFlags{},
       {"選択セル数:3", "ZLevel12 取得枚数:3", "総取得枚数:3", "予想容量:0.21 MB（目安）"}},
      {"a zoom below 5 is counted from level 5", 3, 2, Levels({5, 6}),
       {"選択セル数:2", "ZLevel5 取得枚数:32", "ZLevel6 取得枚数:128", "総取得枚数:160", "予想容量:11.2 MB（目安）"}},
      {"grouped digits, and gigabytes from 1000 MB", 12, 3, Levels({17, 18}),
       {"選択セル数:3", "ZLevel12 取得枚数:3", "ZLevel17 取得枚数:3,072", "ZLevel18 取得枚数:12,288",
        "総取得枚数:15,363", "予想容量:1.08 GB（目安）"}},
      {"the largest request is exact past 32 bits", 5, 36, AllLevels(),
       {"選択セル数:36", "ZLevel5 取得枚数:36", "ZLevel6 取得枚数:144", "ZLevel7 取得枚数:576",
        "ZLevel8 取得枚数:2,304", "ZLevel9 取得枚数:9,216", "ZLevel10 取得枚数:36,864", "ZLevel11 取得枚数:147,456",
        "ZLevel12 取得枚数:589,824", "ZLevel13 取得枚数:2,359,296", "ZLevel14 取得枚数:9,437,184",
        "ZLevel15 取得枚数:37,748,736", "ZLevel16 取得枚数:150,994,944", "ZLevel17 取得枚数:603,979,776",
        "ZLevel18 取得枚数:2,415,919,104", "総取得枚数:3,221,225,460", "予想容量:225,485.78 GB（目安）"}},
  };
  // One form serves all the cases, so each recount also has to replace what the previous case left
  // in the memo and the label.
  TFormDownload form;
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.guards);
    form.RequestZoom = c.zoom;
    form.RequestCount = c.cells;
    Tick(form, c.levels);
    // Called outright because Tick may change nothing: had two cases the same ticks and different
    // cells, the memo would keep the earlier figures. The return value is the total that the label
    // and CountLevels are checked against.
    const std::int64_t total = form.RecountLevels();

    EXPECT_EQ(MemoLines(form), c.lines);
    // The label repeats the memo's last line but one, the total; the size line comes after it.
    EXPECT_EQ(form.Label1->text(), c.lines.at(c.lines.size() - 2));
    EXPECT_EQ(form.LevelSelected, c.levels);  // every recount stores the ticks first
    EXPECT_EQ(CountLevels(c.zoom, c.cells, c.levels).total, total);
  }
}

// A companion is a further layer fetched along with the requested one, up to a highest zoom of its
// own. Its tiles are added to the level's line, the total and the size.
TEST_F(LevelDialog, CompanionTilesAreCountedAndSaidUpToTheirZoom) {
  TFormDownload form;
  form.RequestZoom = 13;
  form.RequestCount = 2;
  // Layer 6 (elevation as text): the standard map's pictures to 18, heights to 14.
  form.Companions = {{QStringLiteral("標準地図"), 18}, {QStringLiteral("dem_png"), 14}};
  Tick(form, Levels({13, 14, 15}));
  // Per cell, levels 13, 14 and 15 have 1, 4 and 16 tiles. The first two count for three layers;
  // at 15 dem_png has ended at 14, which leaves two. So 2 x (3 + 12 + 32) = 94.
  EXPECT_EQ(form.RecountLevels(), 2 * (1 * 3 + 4 * 3 + 16 * 2));
  EXPECT_EQ(MemoLines(form), (QStringList{"選択セル数:2", "ZLevel13 取得枚数:2 ＋標準地図 2 ＋dem_png 2",
                                          "ZLevel14 取得枚数:8 ＋標準地図 8 ＋dem_png 8",
                                          "ZLevel15 取得枚数:32 ＋標準地図 32", "総取得枚数:94",
                                          "予想容量:6.58 MB（目安）"}));
}

TEST_F(LevelDialog, CreationTicksLevels5To17AndCountsThem) {
  TFormDownload form;
  EXPECT_EQ(form.windowTitle(), QStringLiteral("取得するレベルの選択"));
  // As designed, or wider where the font makes a row push the buttons right.
  EXPECT_GE(form.width(), 315);
  EXPECT_EQ(form.height(), 365);
  // Equal minimum and maximum sizes mean that the user can't resize the dialog.
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  EXPECT_EQ(form.RequestZoom, 5);
  EXPECT_EQ(form.RequestCount, 1);
  EXPECT_EQ(form.LayerMaxZoom, 18);
  EXPECT_EQ(form.LayerMinZoom, 5);

  // Rows of four, four, three and three boxes, for levels 5 to 18 in order. The y is checked
  // exactly, the x only as a lower bound, since a wide font may push boxes to the right.
  const QPoint places[14] = {{16, 16}, {88, 16}, {160, 16}, {232, 16}, {16, 40},  {88, 40},  {160, 40},
                             {232, 40}, {16, 64}, {88, 64}, {160, 64}, {16, 88}, {88, 88}, {160, 88}};
  for (size_t i = 0; i < 14; ++i) {
    const QString caption = QStringLiteral("Level %1").arg(i + 5);
    SCOPED_TRACE(caption.toStdString());
    EXPECT_EQ(form.LevelBoxes[i]->text(), caption);
    // In its row at its place, or pushed right by a neighbour the font made wider.
    EXPECT_EQ(form.LevelBoxes[i]->y(), places[i].y());
    EXPECT_GE(form.LevelBoxes[i]->x(), places[i].x());
    // Only neighbours in the same row are compared; the first box of a row starts again at the
    // left.
    if (i > 0 && places[i - 1].y() == places[i].y()) {
      EXPECT_GE(form.LevelBoxes[i]->x(), form.LevelBoxes[i - 1]->geometry().right());
    }
    EXPECT_TRUE(form.LevelBoxes[i]->isEnabled());
    EXPECT_EQ(form.LevelBoxes[i]->isChecked(), i != 13);  // level 18 only on request
    EXPECT_EQ(form.LevelSelected[i], i != 13);
  }
  EXPECT_EQ(form.Memo1->geometry(), QRect(8, 144, 289, 153));
  EXPECT_TRUE(form.Memo1->isReadOnly());
  EXPECT_EQ(form.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(form.AllLevelsButton->text(), "すべて");
  EXPECT_EQ(form.NoLevelsButton->text(), "なし");
  EXPECT_EQ(form.ExportButton->text(), "MBTiles に書き出す…");
  EXPECT_EQ(form.Button1->text(), "OK");
  EXPECT_EQ(form.Button2->text(), "Cancel");
  // The export beside OK, Cancel last.
  EXPECT_LE(form.ExportButton->geometry().right(), form.Button1->x());
  EXPECT_LE(form.Button1->geometry().right(), form.Button2->x());
  EXPECT_EQ(form.ExportButton->y(), form.Button1->y());

  // One cell at zoom 5, levels 5 to 17: (4^13 - 1) / 3 tiles.
  const QStringList lines = MemoLines(form);
  // One line of cells, 13 levels, the total and the size. It is an ASSERT because the at() calls
  // below need these indexes to exist.
  ASSERT_EQ(lines.size(), 16);
  EXPECT_EQ(lines.at(1), "ZLevel5 取得枚数:1");
  EXPECT_EQ(lines.at(13), "ZLevel17 取得枚数:16,777,216");
  EXPECT_EQ(lines.at(14), "総取得枚数:22,369,621");
  EXPECT_EQ(lines.at(15), "予想容量:1,565.87 GB（目安）");
  EXPECT_EQ(form.Label1->text(), "総取得枚数:22,369,621");
}

// A tick changed from code recounts as a click does; the same state again does not.
TEST_F(LevelDialog, OnlyATickThatChangesRecounts) {
  TFormDownload form;
  // Changing the field alone counts nothing, so the memo still speaks of the one cell from
  // creation. That stale text is the probe: ticking a box that is already ticked must leave it as
  // it is, while the real change further down brings in the two cells.
  form.RequestCount = 2;
  const QString before = form.Memo1->toPlainText();
  form.LevelBoxes[0]->setChecked(true);
  EXPECT_EQ(form.Memo1->toPlainText(), before);

  form.LevelBoxes[0]->setChecked(false);
  EXPECT_EQ(MemoLines(form).at(1), "ZLevel5 取得枚数:2") << "the cells themselves, ticked or not";
  EXPECT_EQ(MemoLines(form).at(2), "ZLevel6 取得枚数:8");
  // Level 5 is still counted although its tick is gone, since the request's cells are at that
  // zoom: 2 x 22,369,621.
  EXPECT_EQ(form.Label1->text(), "総取得枚数:44,739,242");
  EXPECT_FALSE(form.LevelSelected[0]);
}

// ruledOut names the levels that a showing must both disable and untick; the others must stay
// enabled and ticked.
struct ShowCase {
  const char* guards;
  int zoom;
  int layerMaxZoom;
  LevelFlags ruledOut;
};

TEST_F(LevelDialog, ShowingRulesOutLevelsBelowTheRequestAndAboveTheLayer) {
  const ShowCase cases[] = {
      {"zoom 12: levels below it", 12, 18, Levels({5, 6, 7, 8, 9, 10, 11})},
      {"layer up to 11: every level above, 18 included", 5, 11, Levels({12, 13, 14, 15, 16, 17, 18})},
      {"layer up to 14", 5, 14, Levels({15, 16, 17, 18})},
      {"layer up to 16", 5, 16, Levels({17, 18})},
      {"layer up to 17", 5, 17, Levels({18})},
      {"layer up to 18, lowest zoom 5: nothing (no rule on the lowest zoom)", 5, 18, LevelFlags{}},
      {"zoom 19: no level below it is ruled out", 19, 18, LevelFlags{}},
      {"both rules at once", 12, 14, Levels({5, 6, 7, 8, 9, 10, 11, 15, 16, 17, 18})},
  };
  for (const ShowCase& c : cases) {
    SCOPED_TRACE(c.guards);
    // A new form for each case, because a tick removed by one showing does not come back at the
    // next.
    TFormDownload form;
    // With every box ticked beforehand, level 18 included, an unticked box after show() can only
    // be the showing's work.
    Tick(form, AllLevels());
    form.RequestZoom = c.zoom;
    form.LayerMaxZoom = c.layerMaxZoom;
    // The rules are applied on showing, so the zoom and the layer's limit have to be set before
    // this call.
    form.show();
    for (size_t i = 0; i < 14; ++i) {
      SCOPED_TRACE(i + 5);
      EXPECT_EQ(form.LevelBoxes[i]->isEnabled(), !c.ruledOut[i]);
      EXPECT_EQ(form.LevelBoxes[i]->isChecked(), !c.ruledOut[i]);
    }
    form.hide();
  }
}

// A level ruled out for one request is offered again to the next, unticked.
TEST_F(LevelDialog, EachShowingOffersAgainWhatTheLastRuledOut) {
  TFormDownload form;
  // The first showing unticks 12 to 17, which creation had ticked; 18 was never ticked. The second
  // enables them all again but restores no tick, so only levels 5 to 11 remain checked.
  form.LayerMaxZoom = 11;
  form.show();
  form.hide();
  form.LayerMaxZoom = 18;
  form.show();
  for (size_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(i + 5);
    EXPECT_TRUE(form.LevelBoxes[i]->isEnabled());
    EXPECT_EQ(form.LevelBoxes[i]->isChecked(), i + 5 <= 11);
  }
  form.hide();
}

// The action is a plain function pointer, which the lambdas in the table convert to because they
// capture nothing. A totalTiles of -1 means that the close must not store a total.
struct CloseCase {
  const char* guards;
  void (*action)(TFormDownload&);
  int result;
  std::int64_t totalTiles;
};

TEST_F(LevelDialog, OkAndTheExportHandOnTheTotalAndAnythingElseCancels) {
  // At zoom 12 with 3 cells, levels 12 to 17 stay ticked: 3 x (4^6 - 1) / 3 tiles.
  const CloseCase cases[] = {
      {"OK recounts into TotalTiles", [](TFormDownload& f) { f.Button1->click(); }, TFormDownload::mrOk, 4095},
      {"the export stores as OK does", [](TFormDownload& f) { f.ExportButton->click(); }, TFormDownload::mrExport,
       4095},
      {"Cancel keeps the last total", [](TFormDownload& f) { f.Button2->click(); }, TFormDownload::mrCancel, -1},
      {"the close box cancels", [](TFormDownload& f) { f.close(); }, TFormDownload::mrCancel, -1},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.guards);
    TFormDownload form;
    form.RequestZoom = 12;
    form.RequestCount = 3;
    // No count can be negative, so finding -1 afterwards proves that TotalTiles was left alone.
    form.TotalTiles = -1;
    bool timedOut = false;
    // Queued before ShowModal, which doesn't return until the dialog closes: the action runs from
    // the event loop while the dialog is up.
    QTimer::singleShot(0, &form, [&] { c.action(form); });
    // The form is the timer's context object, so the timer dies with it at the end of the case and
    // can't fire later into the captured timedOut, which is gone by then.
    QTimer::singleShot(20000, &form, [&] {  // never left waiting for a person
      timedOut = true;
      form.done(-2);
    });
    const int result = form.ShowModal();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(form.TotalTiles, c.totalTiles);
    // Looked at only for the closes that store. Showing ruled out 5 to 11 and creation left 18
    // unticked, hence 12 to 17; the size is 4095 x 0.07 = 286.65 MB.
    if (c.totalTiles > 0) {
      EXPECT_EQ(form.LevelSelected, Levels({12, 13, 14, 15, 16, 17}));
      EXPECT_NEAR(form.TotalMegabytes, 4095 * 0.07, 1e-9);
    }
    EXPECT_FALSE(form.isVisible());
  }
}

// The memo is the request's own from the moment it shows, whether or not
// a tick changes: never the total of the last request's cells.
TEST_F(LevelDialog, EveryShowingCountsItsOwnRequest) {
  // The same form goes through all the requests in order, and the later totals depend on it. The
  // third request unticks level 12, so the fourth counts its 36 cells at 12 as the request's own
  // and 144 tiles at 13, 180 in all.
  TFormDownload form;
  Tick(form, Levels({12, 13}));
  const struct {
    int zoom;
    int cells;
    const char* total;
  } requests[] = {
      {12, 3, "総取得枚数:15"},
      {12, 1, "総取得枚数:5"},   // fewer cells, the same ticks
      {13, 1, "総取得枚数:1"},   // level 12 ruled out now
      {12, 36, "総取得枚数:180"},  // level 12 offered again, unticked: the cells themselves still come
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.total);
    form.RequestZoom = r.zoom;
    form.RequestCount = r.cells;
    form.show();
    EXPECT_EQ(form.Label1->text(), r.total);
    EXPECT_EQ(MemoLines(form).front(), QStringLiteral("選択セル数:%1").arg(r.cells));
    EXPECT_TRUE(MemoLines(form).contains(r.total));
    form.hide();
  }
}

// A file of size bytes at root/relative, its folders made.
void WriteSized(const QString& root, const QString& relative, qsizetype size) {
  const QString path = QDir(root).filePath(relative);
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(QByteArray(size, 'x')), size);
}

// The mean is of the level's tile files alone; whatever else lies in the
// folder is no tile of the layer's and is left out.
TEST(TileSizeSample, TheMeanOfALevelIsOfItsTileFilesAlone) {
  // The three real tiles average (1000 + 3000 + 5000) / 3 = 3000 bytes. The strays are sized to
  // show up: a single one of 90,000 bytes would lift the mean to 24,750, and counting the empty
  // file would lower it to 2,250.
  QTemporaryDir dir;
  const QString layer = dir.filePath("std");
  WriteSized(layer, "12/3637/1612.png", 1000);
  WriteSized(layer, "12/3637/1613.png", 3000);
  WriteSized(layer, "12/3638/1612.png", 5000);
  const struct {
    const char* path;
    qsizetype size;
    const char* guards;
  } notTiles[] = {
      {"12/3637/1614.jpg", 90000, "another layer's extension"},
      {"12/3637/01615.png", 90000, "a leading zero: not the store's name"},
      {"12/3637/4096.png", 90000, "a row outside the world at 12"},
      {"12/4096/1.png", 90000, "a column outside the world at 12"},
      {"12/3637/1616.png", 0, "an empty file, a write that never came"},
      {"12/3637/.1617.png.tileviewer-ab12", 90000, "a transfer's temporary file"},
      {"12/3637/notes.txt", 90000, "a user's own file"},
      {"12/x/1.png", 90000, "a column that is no number"},
      {"13/7274/3224.png", 90000, "the next level"},
  };
  // This also writes the tile at level 13, which the link below points to and which gives that
  // level its mean of 90,000 in the check of all levels.
  for (const auto& file : notTiles) WriteSized(layer, file.path, file.size);
  ASSERT_TRUE(QDir().mkpath(layer + "/12/3637/1618.png")) << "a folder named as a tile";
  ASSERT_TRUE(QFile::link(layer + "/13/7274/3224.png", layer + "/12/3637/1619.png")) << "a link to a large tile";

  const std::optional<double> mean = SampleLevelMean(layer, ".png", 12);
  // The mean is optional, and the next line dereferences it.
  ASSERT_TRUE(mean);
  EXPECT_DOUBLE_EQ(*mean, 3000);
  EXPECT_FALSE(SampleLevelMean(layer, ".png", 11)) << "no folder for the level";
  EXPECT_FALSE(SampleLevelMean(dir.filePath("pale"), ".png", 12)) << "no folder for the layer";
  EXPECT_FALSE(SampleLevelMean(layer, ".jpg", 13)) << "no tile of the extension";

  // At most the sample's files are read: equal sizes make any sample's mean exact.
  for (int row = 0; row < 40; ++row) WriteSized(layer, QStringLiteral("9/450/%1.png").arg(row), 2500);
  EXPECT_DOUBLE_EQ(SampleLevelMean(layer, ".png", 9, 7).value_or(0), 2500);

  // Levels without a single tile are absent from the result rather than present with a mean of 0,
  // which would make them look cached.
  const LevelMeans means = SampleLevelMeans(layer, ".png");
  EXPECT_EQ(means, (LevelMeans{{9, 2500}, {12, 3000}, {13, 90000}}));
  // Set before the call, so the sampling finds the request to stop as soon as it looks and returns
  // no level at all.
  std::atomic<bool> stop{true};
  EXPECT_TRUE(SampleLevelMeans(layer, ".png", SampledTilesPerLevel, &stop).empty()) << "stopped before the first file";
}

TEST(TileSizeSample, ALevelWithoutTilesTakesTheNearestLevelsMean) {
  // Levels 10 and 14 leave an odd number of levels between them, so that 12 is equally far from
  // both and the tie has to be decided.
  const LevelMeans means{{10, 1000}, {14, 5000}};
  const struct {
    int level;
    std::optional<double> mean;
    const char* guards;
  } cases[] = {
      {10, 1000, "its own"},
      {5, 1000, "below every cached level: the shallowest"},
      {11, 1000, "one level from 10, three from 14"},
      {12, 1000, "as near to both: the shallower"},
      {13, 5000, "one from 14"},
      {18, 5000, "past every cached level: the deepest"},
  };
  for (const auto& c : cases) EXPECT_EQ(MeanNear(means, c.level), c.mean) << c.guards;
  EXPECT_FALSE(MeanNear({}, 12)) << "nothing cached";
}

TEST(TileSizeSample, TheEstimateIsEachLayersMeanNearEachLevelElseTheRule) {
  // One cell at zoom 12, levels 12 to 14: 1, 4 and 16 tiles of the layer.
  const LevelFlags levels = Levels({12, 13, 14});
  // The fields are the name shown, the highest zoom, the folder and the file extension. Ending at
  // 13, this companion adds 1 + 4 = 5 tiles to the layer's 21.
  const std::vector<LevelCompanion> heights = {{QStringLiteral("dem_png"), 13, QStringLiteral("dem_png"), ".png"}};
  const struct {
    const char* guards;
    std::vector<LevelCompanion> companions;
    // The layer's own means come first, then one set of means per companion, in the order of the
    // companions.
    TileSizes sizes;
    double megabytes;
    SizeBasis basis;
  } cases[] = {
      {"nothing cached: 70 kB a tile", {}, {}, 21 * 0.07, SizeBasis::Rule},
      {"each level its own mean", {}, {{{12, 1000}, {13, 2000}, {14, 3000}}, {}}, (1000 + 4 * 2000 + 16 * 3000) / 1e6,
       SizeBasis::Cached},
      {"levels without tiles take the nearest", {}, {{{12, 1000}}, {}}, 21 * 1000 / 1e6, SizeBasis::Cached},
      {"a companion of its own folder's mean", heights, {{{12, 1000}}, {{{13, 500}}}},
       (21 * 1000 + 5 * 500) / 1e6, SizeBasis::Cached},
      {"a companion with nothing cached by the rule", heights, {{{12, 1000}}, {{}}},
       (21 * 1000 + 5 * 70000) / 1e6, SizeBasis::PartlyCached},
      {"only the companion cached", heights, {{}, {{{13, 500}}}}, (21 * 70000 + 5 * 500) / 1e6,
       SizeBasis::PartlyCached},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guards);
    const LevelCounts counts = CountLevels(12, 1, levels, c.companions, c.sizes);
    EXPECT_NEAR(counts.megabytes, c.megabytes, 1e-12);
    EXPECT_EQ(counts.basis, c.basis);
  }
  // The layer has a mean here, but zoom 19 counts no tiles for it to apply to, so the basis stays
  // the rule.
  EXPECT_EQ(CountLevels(19, 1, levels, {}, {{{12, 1000}}, {}}).basis, SizeBasis::Rule) << "nothing counted";
}

// The dialog samples the cache at its showing, off the window's thread, and
// says what its estimate rests on; OK hands the estimate and its basis on.
TEST_F(LevelDialog, TheEstimateComesFromTheLayersCachedTilesAndSaysSo) {
  QTemporaryDir root;
  // The standard map: 2,000-byte tiles at 12, 3,000 at 13; elevation at 12 only, 4,000 bytes.
  WriteSized(root.path(), "std/12/3637/1612.png", 2000);
  WriteSized(root.path(), "std/13/7274/3224.png", 3000);
  WriteSized(root.path(), "dem_png/12/3637/1612.png", 4000);
  const struct {
    const char* guards;
    QString folder;
    std::vector<LevelCompanion> companions;
    const char* size;
    SizeBasis basis;
  } cases[] = {
      // 3 cells, levels 12 to 14: 3 + 12 + 48 tiles, 14 sized as 13: 186,000 bytes.
      {"the layer's own tiles", "std", {}, "0.19 MB（キャッシュの平均から）", SizeBasis::Cached},
      // And 3 + 12 elevation tiles of 4,000 bytes.
      {"elevation up to 13 from its own folder", "std", {{"dem_png", 13, "dem_png", ".png"}},
       "0.25 MB（キャッシュの平均から）", SizeBasis::Cached},
      {"nothing of the layer cached", "pale", {}, "4.41 MB（目安）", SizeBasis::Rule},
      {"nothing of the companion cached", "std", {{"dem", 13, "dem", ".txt"}}, "1.24 MB（一部はキャッシュの平均から）",
       SizeBasis::PartlyCached},
  };
  // The last case adds 15 tiles of the uncached companion at 70,000 bytes each to the layer's
  // 186,000: 1,236,000 bytes, shown as 1.24 MB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guards);
    TFormDownload form;
    form.RequestZoom = 12;
    form.RequestCount = 3;
    form.MapRoot = root.path();
    form.LayerFolder = c.folder;
    form.LayerExt = ".png";
    form.Companions = c.companions;
    Tick(form, Levels({12, 13, 14}));
    // Connected before show(), which starts the sampling, so that its signal can't be missed.
    QSignalSpy sampled(&form, &TFormDownload::SizesSampled);
    form.show();
    ASSERT_TRUE(form.Sampling());
    // Compares only what follows the opening bracket, as the figure in front of it differs between
    // the cases with and without a companion.
    EXPECT_EQ(MemoLines(form).back().section(u'（', 1), "目安）") << "the rule until the sample is in";
    // Runs the event loop until the signal arrives; after 20 seconds it gives up and the test
    // fails instead of hanging.
    ASSERT_TRUE(sampled.wait(20000));
    EXPECT_FALSE(form.Sampling());
    EXPECT_EQ(MemoLines(form).back(), QStringLiteral("予想容量:") + c.size);
    // OK stores the basis together with the total, so it has to come after the sample is in to
    // hand on the cache's figures.
    form.Button1->click();
    EXPECT_EQ(form.TotalBasis, c.basis);
  }
}

TEST_F(LevelDialog, TheConfirmationSaysWhatTheEstimateRestsOn) {
  support::MessageRecorder messages;
  // Answers each question with yes in place of a person, which is why ConfirmLargeRequest returns
  // true below.
  messages.questionAnswer = true;
  const struct {
    SizeBasis basis;
    const char* text;
  } cases[] = {
      {SizeBasis::Cached, "1,064,958 枚のタイル（予想容量 74.55 GB、キャッシュにあるこのレイヤーのタイルの平均から）を取得します。よろしいですか？"},
      {SizeBasis::PartlyCached, "1,064,958 枚のタイル（予想容量 74.55 GB、一部はキャッシュにあるタイルの平均から、ほかは目安）を取得します。よろしいですか？"},
      {SizeBasis::Rule, "1,064,958 枚のタイル（予想容量 74.55 GB、目安）を取得します。よろしいですか？"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the recorded texts are exactly the one question just asked.
    messages.entries.clear();
    EXPECT_TRUE(ConfirmLargeRequest(1064958, 74547.06, c.basis, 10000));
    EXPECT_EQ(messages.Texts(), QStringList{QString::fromUtf8(c.text)});
  }
  messages.entries.clear();
  // The true returned here is no recorded answer: 10,000 tiles don't exceed the limit of 10,000,
  // so no question is put, as the empty list confirms.
  EXPECT_TRUE(ConfirmLargeRequest(10000, 700, SizeBasis::Rule, 10000)) << "the limit itself goes unasked";
  EXPECT_TRUE(messages.entries.empty());
}

// "すべて" ticks every level the request is offered, "なし" none; each
// counts once they are all set.
TEST_F(LevelDialog, AllAndNoneTickEveryLevelOnOffer) {
  TFormDownload form;
  form.RequestZoom = 12;
  form.RequestCount = 2;
  // Together with zoom 12 this leaves only levels 12 to 14 on offer, boxes 7 to 9. All of them for
  // two cells make 2 + 8 + 32 = 42 tiles.
  form.LayerMaxZoom = 14;
  form.show();
  form.NoLevelsButton->click();
  EXPECT_EQ(form.LevelSelected, LevelFlags{});
  EXPECT_EQ(form.Label1->text(), "総取得枚数:2") << "the cells themselves";

  form.AllLevelsButton->click();
  EXPECT_EQ(form.LevelSelected, Levels({12, 13, 14})) << "not the levels ruled out";
  EXPECT_EQ(form.Label1->text(), "総取得枚数:42");
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(form.LevelBoxes[i]->isEnabled(), i >= 7 && i <= 9) << i + 5;

  // Level 18 comes with all where the layer serves it.
  form.hide();
  // Changed while the form is hidden, because the next showing is what puts levels 15 to 18 on
  // offer.
  form.LayerMaxZoom = 18;
  form.show();
  form.AllLevelsButton->click();
  EXPECT_EQ(form.LevelSelected, Levels({12, 13, 14, 15, 16, 17, 18}));
  form.hide();
}

struct FigureCase {
  const char* guards;
  QString text;
  const char* expected;
};

TEST_F(LevelDialog, FiguresAreGroupedAndInTheUnitThatSuitsThem) {
  // Built inside the test and not as a static table, so the texts are made after SetUp has set the
  // C locale. Units step at 1000, not 1024. 999.996 MB rounds to 1000.00 at two decimals and so
  // becomes 1 GB, where 999.99 stays in megabytes. 7530 seconds are 2 hours, 5 minutes and 30
  // seconds, and the seconds are dropped once hours are shown.
  const FigureCase cases[] = {
      {"small counts as they are", GroupedNumber(999), "999"},
      {"thousands grouped", GroupedNumber(1064958), "1,064,958"},
      {"the largest count", GroupedNumber(INT64_MAX), "9,223,372,036,854,775,807"},
      {"no size", MegabytesText(0), "0 MB"},
      {"no trailing zeros", MegabytesText(4.2), "4.2 MB"},
      {"two decimals at most", MegabytesText(74.548), "74.55 MB"},
      {"just below a gigabyte", MegabytesText(999.99), "999.99 MB"},
      {"a unit chosen after rounding", MegabytesText(999.996), "1 GB"},
      {"gigabytes grouped", MegabytesText(74547.06), "74.55 GB"},
      {"not a number reads as nothing", MegabytesText(std::nan("")), "0 MB"},
      {"no bytes", BytesText(0), "0 KB"},
      {"bytes in kilobytes", BytesText(1500), "1.5 KB"},
      {"megabytes from 1000 KB", BytesText(12'345'678), "12.35 MB"},
      {"gigabytes", BytesText(3'000'000'000), "3 GB"},
      {"seconds", DurationText(45), "45 秒"},
      {"minutes and seconds", DurationText(200), "3 分 20 秒"},
      {"hours and minutes", DurationText(7530), "2 時間 5 分"},
      {"a long run grouped", DurationText(3600LL * 12345), "12,345 時間 0 分"},
      {"no time below zero", DurationText(-5), "0 秒"},
      {"a slow pace", RateText(8.54), "8.5 枚/秒"},
      {"a fast pace grouped", RateText(1234.4), "1,234 枚/秒"},
      {"no pace", RateText(0), "0 枚/秒"},
  };
  for (const FigureCase& c : cases) EXPECT_EQ(c.text, c.expected) << c.guards;
}

// The pace over the last seconds, and the time left at it.
TEST_F(LevelDialog, RateMeterTakesThePaceOfTheLastSeconds) {
  // Add takes the time in milliseconds and the number done so far, not the number done since the
  // last call.
  RateMeter meter;
  EXPECT_FALSE(meter.PerSecond());
  meter.Add(0, 0);
  meter.Add(100, 10);
  EXPECT_FALSE(meter.PerSecond()) << "too short a span to judge";
  meter.Add(1000, 100);
  ASSERT_TRUE(meter.PerSecond());
  EXPECT_DOUBLE_EQ(*meter.PerSecond(), 100);
  // 250 tiles at 100 a second take 2.5 seconds.
  EXPECT_EQ(meter.SecondsFor(250), 3) << "rounded up";
  EXPECT_EQ(meter.SecondsFor(0), 0);

  // A slow stretch: after five seconds the fast start no longer counts.
  meter.Add(8000, 170);
  meter.Add(11000, 200);
  ASSERT_TRUE(meter.PerSecond());
  // Measured from the sample at 8000: 30 tiles in 3 seconds. Taken from the very start it would be
  // 200 in 11 seconds, about 18.
  EXPECT_DOUBLE_EQ(*meter.PerSecond(), 10);
  // Nothing done for a while: no pace, no time left.
  meter.Add(17000, 200);
  meter.Add(18000, 200);
  // The samples at 17000 and 18000 have the same count. With no progress there is no pace to
  // divide by, so the result is empty rather than an endless time.
  EXPECT_FALSE(meter.SecondsFor(10));
}

}  // namespace
