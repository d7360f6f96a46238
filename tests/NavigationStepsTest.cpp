// The steps behind the navigation handlers and the overlays, called directly:
// the bounds and the 32-bit edges that clicks on a real window hardly reach.
#include <gtest/gtest.h>

#include <climits>

#include "main/Navigation.h"
#include "main/Overlays.h"
#include "main/RedrawNotes.h"
#include "platform/Canvas.h"

namespace {

using navigation::Cell;

std::string Text(const std::optional<Cell>& cell) {
  return cell ? std::to_string(cell->column) + "," + std::to_string(cell->row) : "none";
}

TEST(NavigationSteps, ZoomStepsHoldAtTheBoundsAndWrap) {
  struct Case {
    const char* what;
    bool in;
    TileKey from;
    TileKey to;
    bool moved;
  } const cases[] = {
      {"in doubles the centre", true, {12, 3637, 1612}, {13, 7274, 3224}, true},
      {"out halves it, truncating", false, {13, 7275, 3225}, {12, 3637, 1612}, true},
      {"out halves negative numbers toward zero", false, {6, -3, -1}, {5, -1, 0}, true},
      {"in at 18 stays", true, {18, 5, 6}, {18, 5, 6}, false},
      {"in above 18 (settings) is held at 18", true, {40, 5, 6}, {18, 5, 6}, false},
      {"out at 5 stays", false, {5, 28, 12}, {5, 28, 12}, false},
      {"out below 5 (settings) is held at 5", false, {INT_MIN, 28, 12}, {5, 28, 12}, false},
      {"in wraps at 32 bits", true, {12, INT_MAX, INT_MIN}, {13, -2, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const navigation::ZoomStep step = c.in ? navigation::ZoomIn(c.from) : navigation::ZoomOut(c.from);
    EXPECT_EQ(step.centre, c.to) << step.centre.Text().toStdString();
    EXPECT_EQ(step.moved, c.moved);
  }
}

TEST(NavigationSteps, ClimbingToTheLayersHighestZoom) {
  EXPECT_FALSE(navigation::ClampedToLayer({11, 5, 6}, 11));
  EXPECT_FALSE(navigation::ClampedToLayer({5, 5, 6}, 18));
  EXPECT_EQ(navigation::ClampedToLayer({14, 14549, 6451}, 11), (TileKey{11, 1818, 806}));
  EXPECT_EQ(navigation::ClampedToLayer({14, -5, -9}, 13), (TileKey{13, -2, -4}));
  // A zoom from the settings file far above any layer: every step is exact.
  EXPECT_EQ(navigation::ClampedToLayer({INT_MAX, INT_MAX, INT_MIN}, 4), (TileKey{4, 0, 0}));
  EXPECT_EQ(navigation::ClampedToLayer({35, INT_MIN, INT_MAX}, 4), (TileKey{4, -1, 0}));
}

TEST(NavigationSteps, RecentringStepAndTheCellUnderAClick) {
  struct Case {
    int x;
    int y;
    const char* step;
    const char* cell;
    const char* quarter;
  } const cases[] = {
      {0, 0, "-1,-1", "0,0", "0,0"},         {767, 767, "1,1", "2,2", "5,5"},
      {300, 300, "none", "1,1", "2,2"},      {256, 0, "0,-1", "1,0", "2,0"},
      {768, 100, "none", "none", "none"},    {100, 768, "none", "none", "none"},
      {-255, 10, "-1,-1", "0,0", "none"},    {-127, 10, "-1,-1", "0,0", "0,0"},
      {-256, 10, "none", "none", "none"},
      {INT_MIN, INT_MAX, "none", "none", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(Text(navigation::RecentringStep(c.x, c.y, 256, 256)), c.step);
    EXPECT_EQ(Text(navigation::CellUnder(c.x, c.y, 256, 256, false)), c.cell);
    EXPECT_EQ(Text(navigation::CellUnder(c.x, c.y, 256, 256, true)), c.quarter);
  }
  EXPECT_EQ(navigation::Recentred({12, INT_MAX, 0}, {1, -1}), (TileKey{12, INT_MIN, -1}));
}

TEST(NavigationSteps, MarksMoveWithTheMapAndDropAtTheEdge) {
  navigation::MarkGrid marks = {};
  marks[0][0] = marks[2][1] = marks[1][2] = 1;
  marks[4][4] = 1;  // outside the 3 x 3 cells: neither read nor kept
  navigation::ShiftMarks(marks, {1, 0}, false);  // the map moves one tile left
  EXPECT_EQ(marks[1][1], 1);
  EXPECT_EQ(marks[0][2], 1);
  int count = 0;
  for (auto& column : marks)
    for (std::uint8_t mark : column) count += mark;
  EXPECT_EQ(count, 3) << "the left column's mark dropped; the stray one stays untouched";

  navigation::MarkGrid quarters = {};
  quarters[5][5] = quarters[2][3] = 1;
  navigation::ShiftMarks(quarters, {-1, -1}, true);  // two quarter cells each way
  EXPECT_EQ(quarters[4][5], 1);
  EXPECT_EQ(quarters[5][5], 0);
  EXPECT_EQ(quarters[2][3], 0);
}

TEST(NavigationSteps, MarkedCellsBecomeTilesInColumnOrder) {
  navigation::MarkGrid marks = {};
  marks[2][1] = marks[0][0] = marks[0][2] = 1;
  navigation::MarkedTiles marked = navigation::TilesOfMarks(marks, {12, 3637, 1612}, false);
  EXPECT_EQ(marked.zoom, 12);
  EXPECT_EQ(marked.tiles, (std::vector<TileKey>{{12, 3636, 1611}, {12, 3636, 1613}, {12, 3638, 1612}}));

  navigation::MarkGrid quarters = {};
  quarters[5][0] = 1;
  marked = navigation::TilesOfMarks(quarters, {18, 232803, 103215}, true);
  EXPECT_EQ(marked.zoom, 19) << "the next level of 18 is asked for as it is";
  EXPECT_EQ(marked.tiles, (std::vector<TileKey>{{19, 465609, 206428}}));

  marked = navigation::TilesOfMarks(quarters, {12, INT_MIN, INT_MAX}, true);
  EXPECT_EQ(marked.tiles, (std::vector<TileKey>{{13, 3, -4}})) << "wraps instead of overflowing";
  EXPECT_TRUE(navigation::TilesOfMarks(navigation::MarkGrid{}, {12, 1, 1}, false).tiles.empty());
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
    const geometry::ViewState view{c.zoom, 0, c.row, 256, 256};
    overlays::DrawScaleBar(bitmap.GetCanvas(), view, geometry::MaxLatitude);
    int pixelsPerKm = 0;
    geometry::GroundScaleAt(view, 750, 20, pixelsPerKm);
    EXPECT_EQ(BlackRun(bitmap, 25, 0, 767), pixelsPerKm + 1) << "the bar from its left end to 750";
    EXPECT_EQ(BlackRun(bitmap, 22, 0, 767), c.ticks + 2) << "both ends and the ticks";
    EXPECT_EQ(BlackRun(bitmap, 18, 0, 767), 2) << "the ticks stay below 20";
  }
  // A zoom no view reaches: the ticks fall together and the loop still ends.
  platform::Bitmap bitmap;
  bitmap.SetSize(768, 768);
  overlays::DrawScaleBar(bitmap.GetCanvas(), {INT_MAX, 0, 0, 256, 256}, geometry::MaxLatitude);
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

}  // namespace
