// The level dialog of a cache request: the counts and their memo lines, the
// state after creation, which levels a showing offers, OK and Cancel.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <initializer_list>

#include "caching/DownloadForm.h"

namespace {

LevelFlags Levels(std::initializer_list<int> levels) {
  LevelFlags flags{};
  for (int level : levels) flags[static_cast<size_t>(level - 5)] = true;
  return flags;
}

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

TEST(LevelDialog, RecountWritesOneLinePerLevelThenTotalAndSize) {
  const CountCase cases[] = {
      {"the worked example", 12, 3, Levels({12, 13, 14}),
       {"ZLevel12 取得枚数:1", "ZLevel13 取得枚数:4", "ZLevel14 取得枚数:16", "総取得枚数:63", "予想容量:4.41Mbyte"}},
      {"the level lines are per cell; total and size are not", 12, 1, Levels({12, 13, 14}),
       {"ZLevel12 取得枚数:1", "ZLevel13 取得枚数:4", "ZLevel14 取得枚数:16", "総取得枚数:21", "予想容量:1.47Mbyte"}},
      {"the request zoom's own level unticked is not counted", 12, 3, Levels({13, 14}),
       {"ZLevel13 取得枚数:4", "ZLevel14 取得枚数:16", "総取得枚数:60", "予想容量:4.2Mbyte"}},
      {"request zoom 19 counts no level", 19, 1, AllLevels(), {"総取得枚数:0", "予想容量:0Mbyte"}},
      {"nothing ticked", 12, 3, LevelFlags{}, {"総取得枚数:0", "予想容量:0Mbyte"}},
      {"a zoom below 5 is counted from level 5", 3, 2, Levels({5, 6}),
       {"ZLevel5 取得枚数:16", "ZLevel6 取得枚数:64", "総取得枚数:160", "予想容量:11.2Mbyte"}},
      {"the largest request is exact past 32 bits", 5, 36, AllLevels(),
       {"ZLevel5 取得枚数:1", "ZLevel6 取得枚数:4", "ZLevel7 取得枚数:16", "ZLevel8 取得枚数:64",
        "ZLevel9 取得枚数:256", "ZLevel10 取得枚数:1024", "ZLevel11 取得枚数:4096", "ZLevel12 取得枚数:16384",
        "ZLevel13 取得枚数:65536", "ZLevel14 取得枚数:262144", "ZLevel15 取得枚数:1048576",
        "ZLevel16 取得枚数:4194304", "ZLevel17 取得枚数:16777216", "ZLevel18 取得枚数:67108864",
        "総取得枚数:3221225460", "予想容量:225485782.2Mbyte"}},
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
    EXPECT_EQ(QStringLiteral("総取得枚数:") + QString::number(total), c.lines.at(c.lines.size() - 2));
    EXPECT_EQ(form.LevelSelected, c.levels);  // every recount stores the ticks first
    EXPECT_EQ(CountLevels(c.zoom, c.cells, c.levels).total, total);
  }
}

TEST(LevelDialog, CompanionTilesAreCountedAndSaidUpToTheirZoom) {
  TFormDownload form;
  form.RequestZoom = 13;
  form.RequestCount = 2;
  // Layer 6 (elevation as text): the standard map's pictures to 18, heights to 14.
  form.Companions = {{QStringLiteral("標準地図"), 18}, {QStringLiteral("dem_png"), 14}};
  Tick(form, Levels({13, 14, 15}));
  EXPECT_EQ(form.RecountLevels(), 2 * (1 * 3 + 4 * 3 + 16 * 2));
  EXPECT_EQ(MemoLines(form), (QStringList{"ZLevel13 取得枚数:1 ＋標準地図 1 ＋dem_png 1",
                                          "ZLevel14 取得枚数:4 ＋標準地図 4 ＋dem_png 4",
                                          "ZLevel15 取得枚数:16 ＋標準地図 16", "総取得枚数:94",
                                          "予想容量:6.58Mbyte"}));
}

TEST(LevelDialog, CreationTicksLevels5To17AndCountsThem) {
  TFormDownload form;
  EXPECT_EQ(form.windowTitle(), QStringLiteral("取得するレベルの選択"));
  // As designed, or wider where the font makes the total push the buttons right.
  EXPECT_GE(form.width(), 315);
  EXPECT_EQ(form.height(), 345);
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  EXPECT_EQ(form.RequestZoom, 5);
  EXPECT_EQ(form.RequestCount, 1);
  EXPECT_EQ(form.LayerMaxZoom, 18);
  EXPECT_EQ(form.LayerMinZoom, 5);

  struct Box {
    const char* caption;
    QPoint place;
  };
  // The program's own captions, misspellings included.
  const Box boxes[14] = {
      {"Level5", {16, 16}},  {"Levle6", {88, 16}},  {"Levl7", {160, 16}},   {"Level8", {232, 16}},
      {"Levl9", {16, 40}},   {"Level10", {88, 40}}, {"Levl11", {160, 40}},  {"Level12", {232, 40}},
      {"Level13", {16, 64}}, {"Level14", {88, 64}}, {"Level15", {160, 64}}, {"Levl16", {16, 88}},
      {"Level17", {88, 88}}, {"Levl18", {160, 88}},
  };
  for (size_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(boxes[i].caption);
    EXPECT_EQ(form.LevelBoxes[i]->text(), boxes[i].caption);
    EXPECT_EQ(form.LevelBoxes[i]->pos(), boxes[i].place);
    EXPECT_TRUE(form.LevelBoxes[i]->isEnabled());
    EXPECT_EQ(form.LevelBoxes[i]->isChecked(), i != 13);  // level 18 only on request
    EXPECT_EQ(form.LevelSelected[i], i != 13);
  }
  EXPECT_EQ(form.Memo1->geometry(), QRect(8, 120, 289, 153));
  EXPECT_TRUE(form.Memo1->isReadOnly());
  EXPECT_EQ(form.Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(form.Button1->text(), "OK");
  EXPECT_EQ(form.Button2->text(), "Cancel");

  // One cell at zoom 5, levels 5 to 17: (4^13 - 1) / 3 tiles.
  const QStringList lines = MemoLines(form);
  ASSERT_EQ(lines.size(), 15);
  EXPECT_EQ(lines.front(), "ZLevel5 取得枚数:1");
  EXPECT_EQ(lines.at(12), "ZLevel17 取得枚数:16777216");
  EXPECT_EQ(lines.at(13), "総取得枚数:22369621");
  EXPECT_EQ(lines.at(14), "予想容量:1565873.47Mbyte");
  EXPECT_EQ(form.Label1->text(), "総取得枚数:22369621");
}

// A tick changed from code recounts as a click does; the same state again does not.
TEST(LevelDialog, OnlyATickThatChangesRecounts) {
  TFormDownload form;
  form.RequestCount = 2;
  const QString before = form.Memo1->toPlainText();
  form.LevelBoxes[0]->setChecked(true);
  EXPECT_EQ(form.Memo1->toPlainText(), before);

  form.LevelBoxes[0]->setChecked(false);
  EXPECT_EQ(MemoLines(form).front(), "ZLevel6 取得枚数:4");
  EXPECT_EQ(form.Label1->text(), "総取得枚数:44739240");
  EXPECT_FALSE(form.LevelSelected[0]);
}

struct ShowCase {
  const char* guards;
  int zoom;
  int layerMaxZoom;
  LevelFlags ruledOut;
};

TEST(LevelDialog, ShowingRulesOutLevelsBelowTheRequestAndAboveTheLayer) {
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
TEST(LevelDialog, EachShowingOffersAgainWhatTheLastRuledOut) {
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

TEST(LevelDialog, OkHandsOnTheTotalAndAnythingElseCancels) {
  // At zoom 12 with 3 cells, levels 12 to 17 stay ticked: 3 x (4^6 - 1) / 3 tiles.
  const CloseCase cases[] = {
      {"OK recounts into TotalTiles", [](TFormDownload& f) { f.Button1->click(); }, TFormDownload::mrOk, 4095},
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
    EXPECT_FALSE(form.isVisible());
  }
}

}  // namespace
