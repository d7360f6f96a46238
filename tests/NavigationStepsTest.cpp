// The steps behind the navigation handlers, called directly on the view:
// the bounds and the 32-bit edges that clicks on a real window hardly reach;
// the scale bar on a bare canvas, the notes of the last panel and the
// failures of a run.
#include <gtest/gtest.h>

#include <set>

#include <QImage>
#include <climits>

#include "main/MapView.h"
#include "main/Overlays.h"
#include "main/RedrawNotes.h"
#include "platform/Canvas.h"
#include "tiles/Levels.h"

namespace {

using navigation::Cell;

std::string Text(const std::optional<Cell>& cell) {
  return cell ? std::to_string(cell->column) + "," + std::to_string(cell->row) : "none";
}

class NavigationSteps : public ::testing::Test {
 protected:
  void SetUp() override { view.Resize({783, 655}); }

  LayerTable layers = MakeLayerTable(ServerSettings{});
  MapView view{layers};
};

// The middle at the top-left pixel of its tile, so a step's tile is plain to read.
TEST_F(NavigationSteps, ZoomStepsHoldAtTheBoundsAndWrap) {
  struct Case {
    const char* what;
    bool in;
    TileKey from;
    TileKey to;
    bool moved;
  } const cases[] = {
      {"in doubles the middle", true, {12, 3637, 1612}, {13, 7274, 3224}, true},
      {"out halves it", false, {13, 7275, 3225}, {12, 3637, 1612}, true},
      {"out floors negative numbers", false, {6, -3, -1}, {5, -2, -1}, true},
      {"in at 18 stays", true, {18, 5, 6}, {18, 5, 6}, false},
      {"in above 18 (settings) is held at 18", true, {40, 5, 6}, {18, 5, 6}, false},
      {"out at 5 stays", false, {5, 28, 12}, {5, 28, 12}, false},
      {"out below 5 (settings) is held at 5", false, {INT_MIN, 28, 12}, {5, 28, 12}, false},
      {"in wraps at 32 bits", true, {12, INT_MAX, INT_MIN}, {13, -2, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view.Place(c.from, {0, 0});
    EXPECT_EQ(view.ZoomAtMiddle(c.in), c.moved);
    EXPECT_EQ(view.Centre(), c.to) << view.Centre().Text().toStdString();
  }
}

// A layer whose highest level is below the zoom shown: the view climbs to
// it about the middle, by exact floors however far it climbs.
TEST_F(NavigationSteps, ClimbingToTheLayersHighestZoom) {
  constexpr int English = 2;  // up to 11
  struct Case {
    const char* what;
    TileKey from;
    int layer;
    TileKey to;
    bool climbed;
  } const cases[] = {
      {"at the highest level", {11, 5, 6}, English, {11, 5, 6}, false},
      {"below it", {5, 5, 6}, 0, {5, 5, 6}, false},
      {"three levels", {14, 14549, 6451}, English, {11, 1818, 806}, true},
      {"negative numbers floor", {14, -5, -9}, English, {11, -1, -2}, true},
      {"far above any layer (settings)", {INT_MAX, INT_MAX, INT_MIN}, English, {11, 0, -1}, true},
      {"24 levels", {35, INT_MIN, INT_MAX}, English, {11, -128, 127}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view.Place(c.from, {0, 0});
    view.clickedCell = Cell{1, 1};
    EXPECT_EQ(view.SetLayer(c.layer), c.climbed);
    EXPECT_EQ(view.Centre(), c.to) << view.Centre().Text().toStdString();
    EXPECT_EQ(view.clickedCell.has_value(), !c.climbed);
    EXPECT_EQ(view.LayerIndex(), c.layer);
  }
}

// At the designed size, the centre tile at (256, 256): the step a right
// click takes and the cell a left click toggles, anywhere, also at pixels
// far outside the view.
TEST_F(NavigationSteps, RecentringStepAndTheCellUnderAClick) {
  struct Case {
    int x;
    int y;
    const char* step;
    const char* cell;
    const char* quarter;
  } const cases[] = {
      {0, 0, "-1,-1", "0,0", "0,0"},
      {767, 767, "1,1", "2,2", "5,5"},
      {300, 300, "none", "1,1", "2,2"},
      {256, 0, "0,-1", "1,0", "2,0"},
      {768, 100, "2,-1", "3,0", "6,0"},  // where the grey strip was
      {-255, 10, "-2,-1", "-1,0", "-2,0"},
      {-129, 10, "-2,-1", "-1,0", "-2,0"},
      {INT_MIN, INT_MAX, "-8388609,8388606", "-8388608,8388607", "-16777216,16777215"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    view.PlaceClassic({12, 3637, 1612});
    view.showNextLevelRects = false;
    EXPECT_EQ(Text(view.TileStepAt({c.x, c.y})), c.step);
    EXPECT_EQ(Text(view.CellAt({c.x, c.y})), c.cell);
    view.showNextLevelRects = true;
    EXPECT_EQ(Text(view.CellAt({c.x, c.y})), c.quarter);
  }
  view.Place({12, INT_MAX, 0}, {128, 128});
  view.Recentre({1, -1});
  EXPECT_EQ(view.Centre(), (TileKey{12, INT_MIN, -1}));
}

TEST_F(NavigationSteps, MarkedCellsBecomeTilesInColumnOrder) {
  view.PlaceClassic({12, 3637, 1612});
  for (const Cell& cell : {Cell{2, 1}, Cell{0, 0}, Cell{0, 2}}) view.ToggleMark(cell);
  navigation::MarkedTiles marked = view.MarkedTiles();
  EXPECT_EQ(marked.zoom, 12);
  EXPECT_EQ(marked.tiles, (std::vector<TileKey>{{12, 3636, 1611}, {12, 3636, 1613}, {12, 3638, 1612}}));

  struct Case {
    const char* what;
    TileKey centre;
    TileKey tile;
  } const quarters[] = {
      {"the next level of 18 is asked for as it is", {18, 232803, 103215}, {19, 465609, 206428}},
      {"wraps instead of overflowing", {12, INT_MIN, INT_MAX}, {13, 3, -4}},
  };
  view.showNextLevelRects = true;
  for (const Case& c : quarters) {
    SCOPED_TRACE(c.what);
    view.ClearMarks();
    view.PlaceClassic(c.centre);
    view.ToggleMark({5, 0});
    marked = view.MarkedTiles();
    EXPECT_EQ(marked.zoom, c.tile.zoom);
    EXPECT_EQ(marked.tiles, (std::vector<TileKey>{c.tile}));
  }
  view.ClearMarks();
  EXPECT_TRUE(view.MarkedTiles().tiles.empty());
}

// Black pixels of row y between x0 and x1, both included.
int BlackRun(const platform::Bitmap& bitmap, int y, int x0, int x1) {
  int black = 0;
  for (int x = x0; x <= x1; ++x) black += bitmap.Image().pixel(x, y) == qRgb(0, 0, 0) ? 1 : 0;
  return black;
}

TEST(Overlays, ScaleBarTicksByZoomOnABareCanvas) {
  struct Case {
    int zoom;
    int row;
    int ticks;  // inner ticks between the bar's ends
  } const cases[] = {{12, 1613, 0}, {13, 3226, 1}, {15, 12904, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoom);
    platform::Bitmap bitmap;
    bitmap.SetSize(768, 768);
    int pixelsPerKm = 0;
    geometry::GroundScaleAt({c.zoom, 0, c.row, 256, 256}, 750, overlays::ScaleBarProbeY, pixelsPerKm);
    overlays::DrawScaleBarAt(bitmap.GetCanvas(), c.zoom, pixelsPerKm, 750);
    EXPECT_EQ(BlackRun(bitmap, 25, 0, 767), pixelsPerKm + 1) << "the bar from its left end to 750";
    EXPECT_EQ(BlackRun(bitmap, 22, 0, 767), c.ticks + 2) << "both ends and the ticks";
    EXPECT_EQ(BlackRun(bitmap, 18, 0, 767), 2) << "the ticks stay below 20";
  }
  // A zoom no view reaches: the ticks fall together and the loop still ends.
  platform::Bitmap bitmap;
  bitmap.SetSize(768, 768);
  overlays::DrawScaleBarAt(bitmap.GetCanvas(), INT_MAX, 32, 750);
  EXPECT_EQ(bitmap.Image().pixel(750, 20), qRgb(0, 0, 0));
}

TEST(RedrawNotes, TheWeightiestReasonAndOneMessageForAllFailures) {
  RedrawNotes notes;
  EXPECT_EQ(notes.PanelText(), "");
  EXPECT_EQ(notes.FailureMessage(), "");
  notes.EmptyCell(RedrawNotes::Empty::NotOnServer);
  notes.EmptyCell(RedrawNotes::Empty::NotOnServer);
  EXPECT_EQ(notes.PanelText(), "2枚 配信なし");
  notes.EmptyCell(RedrawNotes::Empty::Failed);
  EXPECT_EQ(notes.PanelText(), "3枚 エラー");
  notes.EmptyCell(RedrawNotes::Empty::NoAnswer);
  EXPECT_EQ(notes.PanelText(), "4枚 応答なし");
  notes.EmptyCell(RedrawNotes::Empty::Untrusted);
  EXPECT_EQ(notes.PanelText(), "5枚 証明書不正");
  EXPECT_EQ(notes.PanelToolTip().split(u'\n').size(), 4);

  notes.Failure("first");
  EXPECT_EQ(notes.FailureMessage(), "first");
  notes.Failure("second");
  notes.Failure("third");
  EXPECT_EQ(notes.FailureMessage(), QStringLiteral("first\n（この表示ではほかに 2 件失敗しました）"));
}

// Cells on their way and cells drawn from another level join the empty
// ones in the panel; the tool tip names the hosts that do not answer.
TEST(RedrawNotes, WaitingAndStandInCellsAndTheHostsThatDoNotAnswer) {
  RedrawNotes notes;
  for (int i = 0; i < 3; ++i) notes.Waiting();
  EXPECT_EQ(notes.PanelText(), "読込中 3枚");
  for (int i = 0; i < 4; ++i) notes.StandIn();
  EXPECT_EQ(notes.PanelText(), "読込中 3枚・代替 4枚");
  for (int i = 0; i < 9; ++i) notes.EmptyCell(RedrawNotes::Empty::NoAnswer);
  EXPECT_EQ(notes.PanelText(), "9枚 応答なし・読込中 3枚・代替 4枚");
  notes.Unanswered({"a.test:443", "b.test:8443"});
  EXPECT_TRUE(notes.PanelToolTip().contains("a.test:443, b.test:8443"));
  EXPECT_EQ(notes.FailureMessage(), "") << "no answer is no failure to tell";
}

// A run's failures are told with their cause, the kind with its host or
// folder, so that the message bar counts one cause's repeats. Each row adds
// one failure and says whether its cause is new.
TEST(RunFailures, EachFailureWithItsCause) {
  using platform::FailureKind;
  struct Row {
    const char* what;
    platform::Failure failure;
    bool newCause;
  };
  const Row rows[] = {
      {"the first", {FailureKind::DiskFull, "/c/std/5/1/1.png", {}, {}, "No space left on device"}, true},
      {"a full disk in another folder is the same disk", {FailureKind::DiskFull, "/c/std/6/2/1.png", {}, {}, {}}, false},
      {"another kind", {FailureKind::HttpStatus, "https://a.test/5/1/1.png", {}, {}, "HTTP/1.1 503 x"}, true},
      {"the same kind from the same host", {FailureKind::HttpStatus, "https://a.test/5/1/2.png", {}, {}, {}}, false},
      {"from another host", {FailureKind::HttpStatus, "https://b.test/5/1/1.png", {}, {}, {}}, true},
      {"a redirect's target is its host",
       {FailureKind::HttpStatus, "https://a.test/5/1/3.png", "https://c.test/x", {}, {}}, true},
      {"a folder closed to us", {FailureKind::NoPermission, "/c/std/5/1/1.png", {}, {}, {}}, true},
      {"another folder closed to us", {FailureKind::NoPermission, "/c/std/5/2/1.png", {}, {}, {}}, true},
      {"the first again, after others", {FailureKind::DiskFull, "/c/std/7/1/1.png", {}, {}, {}}, false},
      {"no kind: its text", {FailureKind::Other, {}, {}, {}, "damaged picture"}, true},
  };
  RunFailures failures;
  std::set<QString> causes;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const QString text = platform::FailureText(row.failure);
    failures.Add(row.failure, text);
    const std::vector<RunFailures::Notice> notices = failures.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, text);
    EXPECT_EQ(causes.insert(notices[0].cause).second, row.newCause);
    EXPECT_TRUE(failures.TakeNotices().empty()) << "each is told once";
  }

  // Said again: the last panel and its tool tip count it, until another cause comes.
  const platform::Failure full{FailureKind::DiskFull, "/c/std/8/1/1.png", {}, {}, "No space left on device"};
  const QString fullText = platform::FailureText(full);
  failures.Add(full, fullText);
  ASSERT_EQ(failures.TakeNotices().size(), 1u);
  RedrawNotes notes;
  failures.Note(notes);
  EXPECT_EQ(notes.PanelText(), QStringLiteral("ディスクが満杯 4件"));
  EXPECT_EQ(notes.PanelToolTip(), QStringLiteral("同じ原因のエラー 4 件。最後: ") + fullText);
  failures.Add({FailureKind::CutTransfer, "https://d.test/1.png", {}, {}, {}}, "cut");
  RedrawNotes after;
  failures.Note(after);
  EXPECT_EQ(after.PanelText(), "") << "the latest cause has not come again";

  // Failures that come together are told in the order they came.
  failures.Add({FailureKind::NotAPicture, "https://e.test/1.png", {}, {}, {}}, "first");
  failures.Add({FailureKind::NotAPicture, "https://e.test/2.png", {}, {}, {}}, "same cause");
  failures.Add({FailureKind::Compressed, "https://e.test/3.png", {}, {}, {}}, "second");
  std::vector<RunFailures::Notice> together = failures.TakeNotices();
  ASSERT_EQ(together.size(), 4u);
  EXPECT_EQ(together[0].text, "cut");
  EXPECT_EQ(together[1].text, "first");
  EXPECT_EQ(together[2].cause, together[1].cause);
  EXPECT_NE(together[3].cause, together[1].cause);
}

}  // namespace
