// The level dialog of a cache request: the counts and their memo lines, the
// state after creation, which levels a showing offers, the buttons for all
// and none, OK, the export and Cancel; the figures' texts.
#include <gtest/gtest.h>

#include <QCheckBox>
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

namespace {

using support::Levels;

LevelFlags AllLevels() {
  LevelFlags flags{};
  flags.fill(true);
  return flags;
}

void Tick(TFormDownload& form, const LevelFlags& flags) {
  for (size_t i = 0; i < flags.size(); ++i) form.LevelBoxes[i]->setChecked(flags[i]);
}

QStringList MemoLines(const TFormDownload& form) { return form.Memo1->toPlainText().split(u'\n'); }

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
  void SetUp() override { QLocale::setDefault(QLocale::c()); }
  void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

TEST_F(LevelDialog, RecountWritesTheCellsThenEachLevelForAllOfThemThenTotalAndSize) {
  const CountCase cases[] = {
      {"the worked example: each level for all three cells", 12, 3, Levels({12, 13, 14}),
       {"選択セル数:3", "ZLevel12 取得枚数:3", "ZLevel13 取得枚数:12", "ZLevel14 取得枚数:48", "総取得枚数:63",
        "予想容量:4.41 MB"}},
      {"one cell", 12, 1, Levels({12, 13, 14}),
       {"選択セル数:1", "ZLevel12 取得枚数:1", "ZLevel13 取得枚数:4", "ZLevel14 取得枚数:16", "総取得枚数:21",
        "予想容量:1.47 MB"}},
      // The run fetches them whatever is ticked: a count without them ends above 100 %.
      {"the marked cells' own level counts, ticked or not", 12, 3, Levels({13, 14}),
       {"選択セル数:3", "ZLevel12 取得枚数:3", "ZLevel13 取得枚数:12", "ZLevel14 取得枚数:48", "総取得枚数:63",
        "予想容量:4.41 MB"}},
      {"request zoom 19 counts no level", 19, 1, AllLevels(), {"選択セル数:1", "総取得枚数:0", "予想容量:0 MB"}},
      {"nothing ticked: the cells alone", 12, 3, LevelFlags{},
       {"選択セル数:3", "ZLevel12 取得枚数:3", "総取得枚数:3", "予想容量:0.21 MB"}},
      {"a zoom below 5 is counted from level 5", 3, 2, Levels({5, 6}),
       {"選択セル数:2", "ZLevel5 取得枚数:32", "ZLevel6 取得枚数:128", "総取得枚数:160", "予想容量:11.2 MB"}},
      {"grouped digits, and gigabytes from 1000 MB", 12, 3, Levels({17, 18}),
       {"選択セル数:3", "ZLevel12 取得枚数:3", "ZLevel17 取得枚数:3,072", "ZLevel18 取得枚数:12,288",
        "総取得枚数:15,363", "予想容量:1.08 GB"}},
      {"the largest request is exact past 32 bits", 5, 36, AllLevels(),
       {"選択セル数:36", "ZLevel5 取得枚数:36", "ZLevel6 取得枚数:144", "ZLevel7 取得枚数:576",
        "ZLevel8 取得枚数:2,304", "ZLevel9 取得枚数:9,216", "ZLevel10 取得枚数:36,864", "ZLevel11 取得枚数:147,456",
        "ZLevel12 取得枚数:589,824", "ZLevel13 取得枚数:2,359,296", "ZLevel14 取得枚数:9,437,184",
        "ZLevel15 取得枚数:37,748,736", "ZLevel16 取得枚数:150,994,944", "ZLevel17 取得枚数:603,979,776",
        "ZLevel18 取得枚数:2,415,919,104", "総取得枚数:3,221,225,460", "予想容量:225,485.78 GB"}},
  };
  TFormDownload form;
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.guards);
    form.RequestZoom = c.zoom;
    form.RequestCount = c.cells;
    Tick(form, c.levels);
    const std::int64_t total = form.RecountLevels();

    EXPECT_EQ(MemoLines(form), c.lines);
    EXPECT_EQ(form.Label1->text(), c.lines.at(c.lines.size() - 2));
    EXPECT_EQ(form.LevelSelected, c.levels);  // every recount stores the ticks first
    EXPECT_EQ(CountLevels(c.zoom, c.cells, c.levels).total, total);
  }
}

TEST_F(LevelDialog, CompanionTilesAreCountedAndSaidUpToTheirZoom) {
  TFormDownload form;
  form.RequestZoom = 13;
  form.RequestCount = 2;
  // Layer 6 (elevation as text): the standard map's pictures to 18, heights to 14.
  form.Companions = {{QStringLiteral("標準地図"), 18}, {QStringLiteral("dem_png"), 14}};
  Tick(form, Levels({13, 14, 15}));
  EXPECT_EQ(form.RecountLevels(), 2 * (1 * 3 + 4 * 3 + 16 * 2));
  EXPECT_EQ(MemoLines(form), (QStringList{"選択セル数:2", "ZLevel13 取得枚数:2 ＋標準地図 2 ＋dem_png 2",
                                          "ZLevel14 取得枚数:8 ＋標準地図 8 ＋dem_png 8",
                                          "ZLevel15 取得枚数:32 ＋標準地図 32", "総取得枚数:94",
                                          "予想容量:6.58 MB"}));
}

TEST_F(LevelDialog, CreationTicksLevels5To17AndCountsThem) {
  TFormDownload form;
  EXPECT_EQ(form.windowTitle(), QStringLiteral("取得するレベルの選択"));
  // As designed, or wider where the font makes a row push the buttons right.
  EXPECT_GE(form.width(), 315);
  EXPECT_EQ(form.height(), 365);
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  EXPECT_EQ(form.RequestZoom, 5);
  EXPECT_EQ(form.RequestCount, 1);
  EXPECT_EQ(form.LayerMaxZoom, 18);
  EXPECT_EQ(form.LayerMinZoom, 5);

  const QPoint places[14] = {{16, 16}, {88, 16}, {160, 16}, {232, 16}, {16, 40},  {88, 40},  {160, 40},
                             {232, 40}, {16, 64}, {88, 64}, {160, 64}, {16, 88}, {88, 88}, {160, 88}};
  for (size_t i = 0; i < 14; ++i) {
    const QString caption = QStringLiteral("Level %1").arg(i + 5);
    SCOPED_TRACE(caption.toStdString());
    EXPECT_EQ(form.LevelBoxes[i]->text(), caption);
    // In its row at its place, or pushed right by a neighbour the font made wider.
    EXPECT_EQ(form.LevelBoxes[i]->y(), places[i].y());
    EXPECT_GE(form.LevelBoxes[i]->x(), places[i].x());
    if (i > 0 && places[i - 1].y() == places[i].y())
      EXPECT_GE(form.LevelBoxes[i]->x(), form.LevelBoxes[i - 1]->geometry().right());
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
  ASSERT_EQ(lines.size(), 16);
  EXPECT_EQ(lines.at(1), "ZLevel5 取得枚数:1");
  EXPECT_EQ(lines.at(13), "ZLevel17 取得枚数:16,777,216");
  EXPECT_EQ(lines.at(14), "総取得枚数:22,369,621");
  EXPECT_EQ(lines.at(15), "予想容量:1,565.87 GB");
  EXPECT_EQ(form.Label1->text(), "総取得枚数:22,369,621");
}

// A tick changed from code recounts as a click does; the same state again does not.
TEST_F(LevelDialog, OnlyATickThatChangesRecounts) {
  TFormDownload form;
  form.RequestCount = 2;
  const QString before = form.Memo1->toPlainText();
  form.LevelBoxes[0]->setChecked(true);
  EXPECT_EQ(form.Memo1->toPlainText(), before);

  form.LevelBoxes[0]->setChecked(false);
  EXPECT_EQ(MemoLines(form).at(1), "ZLevel5 取得枚数:2") << "the cells themselves, ticked or not";
  EXPECT_EQ(MemoLines(form).at(2), "ZLevel6 取得枚数:8");
  EXPECT_EQ(form.Label1->text(), "総取得枚数:44,739,242");
  EXPECT_FALSE(form.LevelSelected[0]);
}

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
    TFormDownload form;
    Tick(form, AllLevels());
    form.RequestZoom = c.zoom;
    form.LayerMaxZoom = c.layerMaxZoom;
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
    form.TotalTiles = -1;
    bool timedOut = false;
    QTimer::singleShot(0, &form, [&] { c.action(form); });
    QTimer::singleShot(20000, &form, [&] {  // never left waiting for a person
      timedOut = true;
      form.done(-2);
    });
    const int result = form.ShowModal();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(form.TotalTiles, c.totalTiles);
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

// "すべて" ticks every level the request is offered, "なし" none; each
// counts once they are all set.
TEST_F(LevelDialog, AllAndNoneTickEveryLevelOnOffer) {
  TFormDownload form;
  form.RequestZoom = 12;
  form.RequestCount = 2;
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
  RateMeter meter;
  EXPECT_FALSE(meter.PerSecond());
  meter.Add(0, 0);
  meter.Add(100, 10);
  EXPECT_FALSE(meter.PerSecond()) << "too short a span to judge";
  meter.Add(1000, 100);
  ASSERT_TRUE(meter.PerSecond());
  EXPECT_DOUBLE_EQ(*meter.PerSecond(), 100);
  EXPECT_EQ(meter.SecondsFor(250), 3) << "rounded up";
  EXPECT_EQ(meter.SecondsFor(0), 0);

  // A slow stretch: after five seconds the fast start no longer counts.
  meter.Add(8000, 170);
  meter.Add(11000, 200);
  ASSERT_TRUE(meter.PerSecond());
  EXPECT_DOUBLE_EQ(*meter.PerSecond(), 10);
  // Nothing done for a while: no pace, no time left.
  meter.Add(17000, 200);
  meter.Add(18000, 200);
  EXPECT_FALSE(meter.SecondsFor(10));
}

}  // namespace
