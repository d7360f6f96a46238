// The map without a window: zoom about a point, drag and resize, the tiles a
// viewport needs, and composing with stand-ins from other levels.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <array>
#include <climits>

#include "main/MapView.h"
#include "main/Overlays.h"
#include "tiles/Levels.h"

namespace {

QImage Solid(QRgb colour) {
  QImage image(256, 256, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// A picture whose every pixel tells where it lies in the tile: red = x, green = y.
QImage Gradient() {
  QImage image(256, 256, QImage::Format_RGB32);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) image.setPixel(x, y, qRgb(x, y, 77));
  return image;
}

class MapViewTest : public ::testing::Test {
 protected:
  LayerTable layers = MakeLayerTable(ServerSettings{});
  MapView view{layers};
  TileMemory memory{64 << 20};

  void SetUp() override {
    view.Resize({783, 655});
    view.PlaceClassic({12, 3637, 1612});
  }

  // The world pixel under a view pixel, at the view's zoom.
  std::pair<std::int64_t, std::int64_t> Ground(QPoint at) const {
    const QPoint s = view.ClassicShift();
    return {(std::int64_t{view.Centre().column} - 1) * 256 + at.x() + s.x(),
            (std::int64_t{view.Centre().row} - 1) * 256 + at.y() + s.y()};
  }
};

TEST_F(MapViewTest, TheDesignedSizeKeepsTheCentreTileWhereItAlwaysWas) {
  EXPECT_EQ(view.ClassicShift(), QPoint(0, 0));
  EXPECT_EQ(view.TileAt({256, 256}), (TileKey{12, 3637, 1612}));
  EXPECT_EQ(view.TileAt({255, 511}), (TileKey{12, 3636, 1612}));
  int wx = 0, wy = 0;
  view.WorldPixelAt({100, 200}, wx, wy);
  EXPECT_EQ(wx, 3636 * 256 + 100);
  EXPECT_EQ(wy, 1611 * 256 + 200);
}

TEST_F(MapViewTest, ZoomAboutAPointKeepsThatGroundUnderItToThePixel) {
  struct Case {
    bool in;
    QPoint at;
  };
  for (const Case& c : {Case{true, {10, 20}}, Case{true, {700, 600}}, Case{false, {391, 327}},
                        Case{false, {3, 650}}, Case{true, {391, 327}}}) {
    const auto [x, y] = Ground(c.at);
    ASSERT_TRUE(view.ZoomAbout(c.in, c.at));
    const auto [x2, y2] = Ground(c.at);
    if (c.in) {
      EXPECT_EQ(x2, 2 * x);
      EXPECT_EQ(y2, 2 * y);
    } else {
      EXPECT_EQ(x2, x / 2) << "within half a pixel of the old ground";
      EXPECT_EQ(y2, y / 2);
    }
  }
  view.Place({HighestLevel, 1, 1}, {0, 0});
  EXPECT_FALSE(view.ZoomAbout(true, {0, 0})) << "held at the bound";
  EXPECT_EQ(view.Centre(), (TileKey{HighestLevel, 1, 1}));
}

TEST_F(MapViewTest, ADragMovesTheGroundByThePixelsDraggedAndMarksStayOnTheirTiles) {
  view.ToggleMark({2, 1});  // tile 3638, 1612
  const auto before = Ground({300, 300});
  ASSERT_TRUE(view.PanBy({-300, 40}));
  EXPECT_EQ(Ground({0, 340}), before);
  const navigation::MarkedTiles marked = view.MarkedTiles();
  ASSERT_EQ(marked.tiles.size(), 1u);
  EXPECT_EQ(marked.tiles[0], (TileKey{12, 3638, 1612}));

  // Resizing keeps the top-left on its ground (nothing moves when the status
  // bar takes another row) and shows more tiles.
  const auto corner = Ground({0, 0});
  const auto markedBefore = view.MarkedTiles().tiles;
  view.Resize({1920, 1080});
  EXPECT_EQ(Ground({0, 0}), corner);
  EXPECT_EQ(view.MarkedTiles().tiles, markedBefore);
  view.Resize({783, 636});
  EXPECT_EQ(Ground({0, 0}), corner);
}

TEST_F(MapViewTest, PansStopAtTheWorldsEdge) {
  view.Place({5, 0, 0}, {10, 10});
  view.PanBy({500, 500});
  EXPECT_EQ(view.Centre(), (TileKey{5, 0, 0}));
  EXPECT_EQ(view.CentreOffset(), QPoint(0, 0));
}

TEST_F(MapViewTest, NeededListsTheShownTilesNearestFirstThenElevation) {
  const std::vector<TileLoader::Want> wanted = view.Needed(memory);
  // 783 x 655 from the old block's origin: 4 columns, 3 rows, of each layer.
  ASSERT_EQ(wanted.size(), 24u);
  EXPECT_EQ(wanted.front().key, (LayerTileKey{0, {12, 3637, 1612}}));
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(wanted[i].key.layer, 0);
  for (size_t i = 12; i < 24; ++i) EXPECT_EQ(wanted[i].key.layer, ElevationLayerIndex);

  memory.Put({0, {12, 3637, 1612}}, Solid(qRgb(1, 2, 3)));
  memory.PutOutcome({0, {12, 3636, 1612}}, {TileResult::NotOnServer, {}});
  EXPECT_EQ(view.Needed(memory).size(), 22u) << "what memory knows is not asked again";

  view.Place({16, 100, 100}, {0, 0});
  for (const TileLoader::Want& want : view.Needed(memory)) EXPECT_NE(want.key.layer, ElevationLayerIndex);
}

// A step wishes for the view's own tiles first; the stand-in reads come
// last, nearest the middle first, each naming only what memory knows
// nothing of: a level found missing is not asked again, a level in memory
// ends the climb, a cell with its own picture asks nothing.
TEST_F(MapViewTest, StandInsAreWishedForLastAndOnlyWhereMemoryKnowsNothing) {
  const std::vector<TileLoader::Want> needed = view.Needed(memory);
  std::vector<TileLoader::Want> wanted = view.Wanted(memory);
  ASSERT_EQ(wanted.size(), needed.size() + 12);
  for (size_t i = 0; i < needed.size(); ++i) {
    EXPECT_EQ(wanted[i].key, needed[i].key);
    EXPECT_FALSE(wanted[i].standIns);
  }
  EXPECT_EQ(wanted[needed.size()].key, (LayerTileKey{0, {12, 3637, 1612}})) << "the middle's cell first";
  for (size_t i = needed.size(); i < wanted.size(); ++i) {
    const TileLoader::Want& want = wanted[i];
    ASSERT_TRUE(want.standIns);
    EXPECT_EQ(want.key.layer, 0);
    const TileKey& tile = want.key.tile;
    ASSERT_EQ(want.standIns->above.size(), size_t{MapView::StandInLevelsUp});
    for (int up = 1; up <= MapView::StandInLevelsUp; ++up)
      EXPECT_EQ(want.standIns->above[up - 1], (TileKey{12 - up, tile.column >> up, tile.row >> up}));
    const std::array<TileKey, 4> children = tile.Children();
    EXPECT_EQ(want.standIns->below, std::vector<TileKey>(children.begin(), children.end()));
  }

  // The cells' parents at zoom 11 are not cached; zoom 10's (909, 403), over
  // the lower two rows, is in memory; the centre has its own picture.
  for (int column = 3636 / 2; column <= 3639 / 2; ++column)
    for (int row = 1611 / 2; row <= 1613 / 2; ++row) memory.PutNotCached({0, {11, column, row}});
  memory.Put({0, {10, 909, 403}}, Solid(qRgb(1, 2, 3)), true);
  memory.Put({0, {12, 3637, 1612}}, Solid(qRgb(4, 5, 6)));
  wanted = view.Wanted(memory);
  std::vector<TileKey> standingIn;
  for (const TileLoader::Want& want : wanted) {
    if (!want.standIns) continue;
    standingIn.push_back(want.key.tile);
    ASSERT_FALSE(want.standIns->above.empty());
    EXPECT_EQ(want.standIns->above.front(), (TileKey{10, 909, 402})) << "zoom 11 is known not to be cached";
  }
  EXPECT_EQ(standingIn.size(), 4u) << "only the top row, which zoom 10's tile in memory does not cover";
  for (const TileKey& tile : standingIn) EXPECT_EQ(tile.row, 1611);
}

// A picture read only to stand in still has its own level's lookup when
// that level is viewed, so that it is judged (and asked after) as any tile.
TEST_F(MapViewTest, APictureReadAsAStandInIsStillLookedUpAtItsOwnLevel) {
  const LayerTileKey tile{0, {12, 3638, 1612}};
  const auto asked = [&] {
    const std::vector<TileLoader::Want> needed = view.Needed(memory);
    return std::any_of(needed.begin(), needed.end(), [&](const TileLoader::Want& want) { return want.key == tile; });
  };
  memory.Put(tile, Solid(qRgb(1, 2, 3)), true);
  EXPECT_TRUE(memory.CameAsStandIn(tile));
  EXPECT_TRUE(asked());
  memory.Put(tile, Solid(qRgb(1, 2, 3)));
  EXPECT_FALSE(memory.CameAsStandIn(tile));
  EXPECT_FALSE(asked());
  memory.Put(tile, Solid(qRgb(1, 2, 3)), true);
  EXPECT_FALSE(memory.CameAsStandIn(tile)) << "looked up for its own level already";

  // And a stand-in found missing is forgotten once its picture comes.
  const LayerTileKey parent{0, {11, 1819, 806}};
  memory.PutNotCached(parent);
  EXPECT_TRUE(memory.NotCached(parent));
  memory.Put(parent, Solid(qRgb(1, 2, 3)));
  EXPECT_FALSE(memory.NotCached(parent));
  memory.PutNotCached(parent);
  EXPECT_FALSE(memory.NotCached(parent)) << "its picture is at hand";
}

// Past a layer's highest level its last level stands in; nothing is asked
// of levels it does not have.
TEST_F(MapViewTest, PastALayersHighestLevelOnlyItsLevelsStandIn) {
  constexpr int english = 2;  // up to zoom 11
  ASSERT_EQ(layers[english].MaxZoom, 11);
  view.SetLayer(english);
  ASSERT_EQ(view.Zoom(), 11);
  ASSERT_TRUE(view.ZoomAtMiddle(true));
  ASSERT_TRUE(view.ZoomAtMiddle(true));
  const std::vector<TileLoader::Want> wanted = view.Wanted(memory);
  ASSERT_FALSE(wanted.empty());
  for (const TileLoader::Want& want : wanted) {
    if (want.key.layer != english) continue;
    ASSERT_TRUE(want.standIns) << "zoom 13 is not the layer's";
    EXPECT_EQ(want.standIns->above.front().zoom, 11);
    EXPECT_EQ(want.standIns->above.back().zoom, 7);
    EXPECT_TRUE(want.standIns->below.empty());
  }
}

TEST_F(MapViewTest, ComposingDrawsTilesStandInsAndEmptyCells) {
  QImage surface(783, 655, QImage::Format_RGB32);
  platform::Canvas canvas(&surface);
  // The centre tile itself; its right neighbour only as the parent's part;
  // the tile below the centre from its four children.
  memory.Put({0, {12, 3637, 1612}}, Solid(qRgb(10, 20, 30)));
  memory.Put({0, {11, 3638 / 2, 1612 / 2}}, Gradient());
  for (const TileKey& child : TileKey{12, 3637, 1613}.Children()) memory.Put({0, child}, Solid(qRgb(200, 0, 0)));
  RedrawNotes notes;
  view.Compose(canvas, memory, notes);

  EXPECT_EQ(surface.pixel(300, 300), qRgb(10, 20, 30));
  // 3638 is the parent's left half (even column), 1612 its top half: the
  // parent's pixel (x / 2, y / 2), scaled smoothly.
  const QRgb part = surface.pixel(512 + 100, 256 + 60);
  EXPECT_NEAR(qRed(part), 50, 2);
  EXPECT_NEAR(qGreen(part), 30, 2);
  EXPECT_EQ(surface.pixel(300, 600), qRgb(200, 0, 0));
  // The parent stands in for all four of its tiles in view; the rest wait, hatched.
  EXPECT_EQ(notes.StandIns(), 5);
  EXPECT_EQ(notes.WaitingCells(), 12 - 1 - 5);
  EXPECT_EQ(surface.pixel(100, 100) | 0xFF000000, overlays::EmptyCellFill);
}

}  // namespace

namespace {

QRgb Colour(const TileKey& tile) { return qRgb(tile.column % 256, tile.row % 256, 99); }

bool IsBlack(const QImage& image, int x, int y) { return (image.pixel(x, y) & 0xFFFFFF) == 0; }

// A larger viewport shows more tiles, each where its ground is, and asks for
// them; the top-left corner stays where it was.
TEST_F(MapViewTest, AResizeShowsMoreTilesWhereTheirGroundIs) {
  const auto corner = Ground({0, 0});
  view.Resize({1920, 1080});
  EXPECT_EQ(Ground({0, 0}), corner);
  // From the old block's top-left tile: columns 3636..3643, rows 1611..1615.
  const std::vector<TileLoader::Want> wanted = view.Needed(memory);
  ASSERT_EQ(wanted.size(), 2u * 8 * 5);
  int left = INT_MAX, right = INT_MIN, top = INT_MAX, bottom = INT_MIN;
  for (const TileLoader::Want& want : wanted) {
    left = std::min(left, want.key.tile.column);
    right = std::max(right, want.key.tile.column);
    top = std::min(top, want.key.tile.row);
    bottom = std::max(bottom, want.key.tile.row);
  }
  EXPECT_EQ(std::make_pair(left, right), std::make_pair(3636, 3643));
  EXPECT_EQ(std::make_pair(top, bottom), std::make_pair(1611, 1615));

  for (const TileLoader::Want& want : wanted)
    if (want.key.layer == 0) memory.Put(want.key, Solid(Colour(want.key.tile)));
  QImage surface(1920, 1080, QImage::Format_RGB32);
  platform::Canvas canvas(&surface);
  RedrawNotes notes;
  view.Compose(canvas, memory, notes);
  EXPECT_EQ(notes.PanelText(), "");
  for (const QPoint at : {QPoint(0, 0), QPoint(1919, 1079), QPoint(1919, 0), QPoint(0, 1079), QPoint(960, 540)})
    EXPECT_EQ(surface.pixel(at), Colour(view.TileAt(at))) << at.x() << "," << at.y();
}

// While the next level's cells are shown the marks are quarter tiles,
// numbered from the old block's top-left tile, anywhere in view.
TEST_F(MapViewTest, MarksOfQuarterCellsAreTilesOfTheNextLevel) {
  view.showNextLevelRects = true;
  struct Case {
    QPoint at;
    navigation::Cell cell;
  } const cases[] = {
      {{0, 0}, {0, 0}},       // the first quarter
      {{127, 128}, {0, 1}},   // the last pixel of one, the first of the next
      {{767, 10}, {5, 0}},    // the old block's last quarter
      {{770, 654}, {6, 5}},   // where the grey strip was
  };
  for (const Case& c : cases) EXPECT_EQ(view.CellAt(c.at), c.cell) << c.at.x() << "," << c.at.y();

  view.ToggleMark({6, 5});
  view.ToggleMark({5, 0});
  view.ToggleMark({7, 0});  // x 896: out of view, kept but not asked for
  navigation::MarkedTiles marked = view.MarkedTiles();
  EXPECT_EQ(marked.zoom, 13);
  EXPECT_EQ(marked.tiles, (std::vector<TileKey>{{13, 7277, 3222}, {13, 7278, 3227}}));

  // A step of whole tiles moves them by two cells and keeps their tiles;
  // a zoom step leaves the numbers as they are.
  view.Recentre({1, 0});
  EXPECT_EQ(view.Marks(), (std::set<navigation::Cell>{{3, 0}, {4, 5}, {5, 0}}));
  marked = view.MarkedTiles();
  EXPECT_EQ(marked.tiles, (std::vector<TileKey>{{13, 7277, 3222}, {13, 7278, 3227}, {13, 7279, 3222}}));
  ASSERT_TRUE(view.ZoomAtMiddle(true));
  EXPECT_EQ(view.Marks(), (std::set<navigation::Cell>{{3, 0}, {4, 5}, {5, 0}}));

  // Drawn with the rectangles: the hatch of a marked quarter cell.
  view.PlaceClassic({12, 3637, 1612});
  view.ClearMarks();
  view.ToggleMark({6, 0});
  view.showTileRects = true;
  QImage surface(783, 655, QImage::Format_RGB32);
  platform::Canvas canvas(&surface);
  memory.Put({0, {12, 3639, 1611}}, Solid(qRgb(255, 255, 255)));
  RedrawNotes notes;
  view.Compose(canvas, memory, notes);
  EXPECT_EQ(surface.pixel(768 + 5, 2), qRgb(0, 0, 255)) << "(x + y) % 8 == 7";
  EXPECT_EQ(surface.pixel(768 + 6, 2), qRgb(255, 255, 255));
}

// The scale bar keeps its place near the top-right corner: its right end at
// width - 33, where the old 768-pixel block had it at the designed size.
TEST_F(MapViewTest, TheScaleBarsRightEndIsAt33FromTheRight) {
  for (const int width : {783, 1300, 600}) {
    SCOPED_TRACE(width);
    view.Resize({width, 655});
    view.PlaceClassic({12, 3638, 1613});
    QImage surface(width, 655, QImage::Format_RGB32);
    platform::Canvas canvas(&surface);
    RedrawNotes notes;
    view.Compose(canvas, memory, notes);
    const int end = width - 33;
    for (int y = 16; y <= 24; ++y) EXPECT_TRUE(IsBlack(surface, end, y)) << y;
    EXPECT_FALSE(IsBlack(surface, end + 1, 20));
    EXPECT_FALSE(IsBlack(surface, end, 15));
    EXPECT_TRUE(IsBlack(surface, end - 10, 25)) << "the bar";
  }
}

// The height comes from this level's elevation tile under the pixel, never
// from another level's, nor from the map's own tile.
TEST_F(MapViewTest, ElevationReadsOnlyTheExactTile) {
  const QPoint at(300, 400);  // pixel (44, 144) of tile (12, 3637, 1612)
  EXPECT_FALSE(view.ElevationAt(at, memory)) << "nothing at hand";
  memory.Put({ElevationLayerIndex, {11, 1818, 806}}, Gradient());
  memory.Put({0, {12, 3637, 1612}}, Gradient());
  for (const TileKey& child : TileKey{12, 3637, 1612}.Children()) memory.Put({ElevationLayerIndex, child}, Gradient());
  EXPECT_FALSE(view.ElevationAt(at, memory)) << "no stand-in from the parent, the children or the map";

  memory.Put({ElevationLayerIndex, {12, 3637, 1612}}, Gradient());
  const std::optional<double> height = view.ElevationAt(at, memory);
  ASSERT_TRUE(height);
  EXPECT_NEAR(*height, (44 * 65536 + 144 * 256 + 77) * 0.01, 1e-6);

  view.Place({15, 29096, 12896}, {0, 0});
  memory.Put({ElevationLayerIndex, view.TileAt(at)}, Gradient());
  EXPECT_FALSE(view.ElevationAt(at, memory)) << "above zoom 14";
}

}  // namespace

namespace {

TEST_F(MapViewTest, AStepsFirstFrameScalesStandInsRoughlyAndTheNextSmoothly) {
  QImage surface(783, 655, QImage::Format_RGB32);
  platform::Canvas canvas(&surface);
  memory.Put({0, {11, 3637 / 2, 1612 / 2}}, Gradient());
  RedrawNotes notes;
  EXPECT_TRUE(view.Compose(canvas, memory, notes, true)) << "stand-ins made roughly: draw again";
  const QRgb rough = surface.pixel(300, 300);
  EXPECT_FALSE(view.Compose(canvas, memory, notes)) << "made smoothly now";
  EXPECT_FALSE(view.Compose(canvas, memory, notes, true)) << "the smooth ones are kept for later steps";
  const QRgb smooth = surface.pixel(300, 300);
  EXPECT_NEAR(qRed(rough), qRed(smooth), 2) << "the same part of the same tile";
  EXPECT_NEAR(qGreen(rough), qGreen(smooth), 2);
}

}  // namespace

namespace {

// The memory keeps what was used last within its bound, asks again for
// what could not be had once RetryAfter has passed, and lets a tile's own
// picture replace its stand-in.
TEST(TileMemoryBounds, LeastRecentlyUsedGoFirstAndFailuresAreAskedAgainLater) {
  const QImage tile = Solid(qRgb(1, 2, 3));
  const LayerTileKey a{0, {12, 1, 1}}, b{0, {12, 2, 1}}, c{0, {12, 3, 1}};
  TileMemory memory(tile.sizeInBytes() * 2 + 2 * qint64{sizeof(QImage)});
  memory.Put(a, tile);
  memory.Put(b, tile);
  ASSERT_NE(memory.Picture(a), nullptr);  // a is now the most recently used
  memory.Put(c, tile);
  EXPECT_TRUE(memory.HasPicture(a));
  EXPECT_FALSE(memory.HasPicture(b)) << "the least recently used goes";
  EXPECT_TRUE(memory.HasPicture(c));
  EXPECT_LE(memory.Bytes(), tile.sizeInBytes() * 2 + 2 * qint64{sizeof(QImage)});

  const auto now = TileMemory::Clock::now();
  memory.PutOutcome(b, {TileResult::NoAnswer, "gone"}, now);
  memory.PutOutcome({5, {12, 2, 1}}, {TileResult::Cached, {}}, now);
  EXPECT_TRUE(memory.OutcomeOf(b, now + TileMemory::RetryAfter - std::chrono::seconds(1)));
  EXPECT_FALSE(memory.OutcomeOf(b, now + TileMemory::RetryAfter)) << "asked again";
  EXPECT_TRUE(memory.OutcomeOf({5, {12, 2, 1}}, now + std::chrono::hours(1))) << "a file that is there stays known";

  memory.PutStandIn(c, 1, tile);
  EXPECT_EQ(memory.StandIn(c, 2), nullptr) << "made from something else";
  ASSERT_NE(memory.StandIn(c, 1), nullptr);
  memory.Put(c, tile);
  EXPECT_EQ(memory.StandIn(c, 1), nullptr) << "its own picture came";
}

}  // namespace
