#include "main/MapView.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "main/Overlays.h"
#include "main/PlaceText.h"
#include "tiles/Levels.h"
#include "platform/Format.h"

namespace {

using geometry::Wrap32;
constexpr int TileSize = MapView::TileSize;

// Rounds towards minus infinity where C++ division rounds towards zero, so pixels left of or above
// the world fall in tile -1, not in tile 0. FloorDiv(-3, 2): q is -1 with a remainder, the signs
// differ, so the result is -2. by must not be zero.
std::int64_t FloorDiv(std::int64_t value, std::int64_t by) {
  const std::int64_t q = value / by;
  return (value % by != 0 && (value < 0) != (by < 0)) ? q - 1 : q;
}

// World pixels a side at a zoom; beyond 2^40 tiles no 32-bit tile number is outside anyway.
std::int64_t WorldSide(int zoom) { return std::int64_t{TileSize} << std::clamp(zoom, 0, 40); }

// A pan along one axis: within the world, or at least no further out.
std::int64_t KeptToTheWorld(std::int64_t from, std::int64_t to, std::int64_t side) {
  using navigation::DistanceOutside;
  // A step that leads no further out is taken whole, so a view already outside can be pulled back
  // in.
  if (DistanceOutside(to, side) <= DistanceOutside(from, side)) return to;
  // From inside, a step too far stops at the edge: with side 1024, going from 1000 to 1100 ends at
  // 1023. From outside, a step further out is refused and the old value stays.
  if (DistanceOutside(from, side) == 0) return std::clamp<std::int64_t>(to, 0, side - 1);
  return from;
}

// Says why a cell without a picture is empty; no value means the tile is still to come, which
// Compose notes as waiting.
std::optional<RedrawNotes::Empty> EmptyFor(TileResult result) {
  switch (result) {
    case TileResult::Cached:
    case TileResult::Fetched:
    case TileResult::Refetched:
    case TileResult::NotModified:
    case TileResult::Updated:
      return std::nullopt;  // its picture is on its way again
    case TileResult::NotOnServer:
      return RedrawNotes::Empty::NotOnServer;
    case TileResult::NoAnswer:
    case TileResult::Stopped:
      return RedrawNotes::Empty::NoAnswer;
    case TileResult::Untrusted:
      return RedrawNotes::Empty::Untrusted;
    case TileResult::Rejected:
    case TileResult::Failed:
      return RedrawNotes::Empty::Failed;
    case TileResult::NotKept:
      return RedrawNotes::Empty::NotKept;
  }
  // Reached by a value that no case names; without a default label the compiler can warn about an
  // enumerator left out.
  return RedrawNotes::Empty::Failed;
}

bool ServesZoom(const TileLayer& layer, int zoom) { return zoom >= layer.MinZoom && zoom <= layer.MaxZoom; }

// Whether memory says the cache has no picture of a tile: a stand-in read
// found none, or its own lookup found none and went further.
bool KnownNotInCache(const TileMemory& memory, const LayerTileKey& key) {
  return memory.NotCached(key) || memory.OutcomeOf(key).has_value();
}

}  // namespace

// The layer whose tiles are painted: the chosen layer can name another one by index, and an index
// outside the table, such as a negative one, means the chosen layer itself.
int MapView::ShownLayerIndex() const {
  const int shownBy = Layer().ShownBy;
  return shownBy >= 0 && shownBy < static_cast<int>(m_layers.size()) ? shownBy : m_layer;
}

// Pairs of a layer index and the highest level that matters for it, for the layers used alongside
// the chosen one.
std::vector<std::pair<int, int>> MapView::CacheCompanions() const {
  std::vector<std::pair<int, int>> companions;
  if (ShownLayerIndex() != m_layer) companions.emplace_back(ShownLayerIndex(), HighestLevel);
  if (m_layer != ElevationLayerIndex) companions.emplace_back(ElevationLayerIndex, ElevationZoomLimit);
  return companions;
}

// The offset is held inside the tile, while the tile's numbers are taken as given. The flag set
// here lasts until the next SetMiddle and makes a settling Resize keep this middle instead of the
// top-left corner.
void MapView::Place(const TileKey& centre, QPoint offset) {
  m_zoom = centre.zoom;
  m_column = centre.column;
  m_row = centre.row;
  m_offset = {std::clamp(offset.x(), 0, TileSize - 1), std::clamp(offset.y(), 0, TileSize - 1)};
  m_placedByMiddle = true;
}

// Picks the offset that makes ClassicShift zero, TileSize + (middle - TileSize) - middle, so the
// block's corner lies on the view's corner. That holds only while middle - TileSize is within a
// tile, as Place clamps it otherwise.
void MapView::PlaceClassic(const TileKey& centre) {
  const QPoint middle = Middle();
  Place(centre, {middle.x() - TileSize, middle.y() - TileSize});
  // Has to follow Place, which sets the flag: here a settling Resize should keep the corner, not
  // the middle.
  m_placedByMiddle = false;
}

// What to add to a view pixel to get a pixel of the block that starts one tile left of and above
// the centre tile. At the view's middle the sum is TileSize + m_offset, which is inside cell 1.
QPoint MapView::ClassicShift() const {
  const QPoint middle = Middle();
  return {TileSize + m_offset.x() - middle.x(), TileSize + m_offset.y() - middle.y()};
}

// Takes world pixels at the current zoom. With keepMarksOnGround the marks are renumbered, because
// they are counted from the centre tile and would otherwise travel with the view.
void MapView::SetMiddle(std::int64_t x, std::int64_t y, bool keepMarksOnGround) {
  const std::int64_t column = FloorDiv(x, TileSize);
  const std::int64_t row = FloorDiv(y, TileSize);
  if (keepMarksOnGround && (column != m_column || row != m_row)) {
    // Marks count half tiles while the next level's grid is on, so a move of one tile to the right
    // takes 2 from each mark's column: a mark at 3 becomes 1.
    const int k = showNextLevelRects ? 2 : 1;
    const std::int64_t du = (column - m_column) * k;
    const std::int64_t dv = (row - m_row) * k;
    std::set<navigation::Cell> moved;
    for (const navigation::Cell& mark : m_marks) moved.insert({Wrap32(mark.column - du), Wrap32(mark.row - dv)});
    m_marks.swap(moved);
  }
  m_column = Wrap32(column);
  m_row = Wrap32(row);
  // Uses the column and row before wrapping, which keeps the offset within 0 to TileSize - 1 for
  // negative pixels too: x = -1 gives column -1 and offset TileSize - 1.
  m_offset = {static_cast<int>(x - column * TileSize), static_cast<int>(y - row * TileSize)};
  m_placedByMiddle = false;
}

// Zooms one level with the ground under `at` held in place. Returns false at the first or last
// level, where nothing moves and a zoom beyond the limit is brought back to it.
bool MapView::ZoomAbout(bool in, QPoint at) {
  if (in && m_zoom >= HighestLevel) {
    m_zoom = HighestLevel;
    return false;
  }
  if (!in && m_zoom <= LowestLevel) {
    m_zoom = LowestLevel;
    return false;
  }
  const std::int64_t dx = std::int64_t{at.x()} - Middle().x();
  const std::int64_t dy = std::int64_t{at.y()} - Middle().y();
  // The ground under `at` is world pixel middle + d before and after.
  const std::int64_t x = in ? 2 * MiddleX() + dx : FloorDiv(MiddleX() + dx, 2) - dx;
  // With the middle at 1000 and the pointer 30 further on, zooming in gives 2030; the pointer is
  // then over 2060, twice the 1030 it was over. Zooming out from there gives 2060 / 2 - 30 = 1000
  // again.
  const std::int64_t y = in ? 2 * MiddleY() + dy : FloorDiv(MiddleY() + dy, 2) - dy;
  m_zoom += in ? 1 : -1;
  SetMiddle(x, y, false);
  // The clicked cell was counted at the level just left, so its number means other ground now.
  clickedCell.reset();
  return true;
}

// The ground follows the pointer, hence the minus signs. Each axis is limited by itself, so a
// slanting drag still slides along an edge; false means neither axis moved.
bool MapView::PanBy(QPoint by) {
  const std::int64_t side = WorldSide(m_zoom);
  const std::int64_t x = KeptToTheWorld(MiddleX(), MiddleX() - by.x(), side);
  const std::int64_t y = KeptToTheWorld(MiddleY(), MiddleY() - by.y(), side);
  if (x == MiddleX() && y == MiddleY()) return false;
  SetMiddle(x, y, true);
  return true;
}

// Moves by whole tiles, so the offset inside the tile stays the same. Unlike PanBy, it does not
// hold the middle to the world.
void MapView::Recentre(const navigation::Cell& step) {
  SetMiddle(MiddleX() + std::int64_t{step.column} * TileSize, MiddleY() + std::int64_t{step.row} * TileSize, true);
}

// True only when the zoom had to drop to the layer's highest level. An index outside the table
// changes nothing, and a zoom below the layer's MinZoom is left as it is.
bool MapView::SetLayer(int index) {
  if (index < 0 || index >= static_cast<int>(m_layers.size())) return false;
  m_layer = index;
  const int highest = Layer().MaxZoom;
  if (m_zoom <= highest) return false;
  const std::int64_t d = std::int64_t{m_zoom} - highest;
  const auto climb = [d](std::int64_t value) {
    // Dividing by 2^d keeps the middle on its ground: three levels up, 5000 becomes 625. Large
    // differences are answered directly, since a shift by 64 or more bits is undefined.
    return d >= 40 ? (value < 0 ? -1 : 0) : FloorDiv(value, std::int64_t{1} << d);
  };
  const std::int64_t x = climb(MiddleX());
  const std::int64_t y = climb(MiddleY());
  m_zoom = highest;
  SetMiddle(x, y, false);
  clickedCell.reset();
  return true;
}

void MapView::Resize(QSize size, bool settling) {
  // The top-left stays on its ground, so nothing moves under the pointer when
  // the status bar takes a row more or the window grows to the right.
  size = size.expandedTo({0, 0});
  // The corner has to be worked out before m_size changes, because Middle() follows the size. If
  // Middle().x() goes from 400 to 500 with the world middle at 5000, left is 4600 and the new
  // middle 5100.
  const std::int64_t left = MiddleX() - Middle().x();
  const std::int64_t top = MiddleY() - Middle().y();
  m_size = size;
  if (!(settling && m_placedByMiddle)) SetMiddle(left + Middle().x(), top + Middle().y(), true);
}

// A tile from a level the view does not offer is shown at the nearest level it does, centred on
// the same ground: for a tile two levels too deep, the pixel at its centre is divided by 4.
void MapView::CentreOnTile(const TileKey& tile) {
  const int zoom = std::clamp(tile.zoom, LowestLevel, HighestLevel);
  const int from = std::clamp(tile.zoom, 0, 30);
  const auto at = [&](int number) {
    const std::int64_t pixel = std::int64_t{number} * TileSize + TileSize / 2;
    return zoom >= from ? pixel << (zoom - from) : FloorDiv(pixel, std::int64_t{1} << (from - zoom));
  };
  const std::int64_t x = at(tile.column);
  const std::int64_t y = at(tile.row);
  m_zoom = zoom;
  SetMiddle(x, y, false);
  clickedCell.reset();
}

void MapView::CentreOn(double latitude, double longitude) {
  // Web Mercator, world pixels at the zoom; the view's own limit of latitude.
  const double pixels = static_cast<double>(WorldSide(m_zoom));
  // The tangent grows without limit towards the poles, so the latitude is cut before the
  // projection. Latitude 0 gives asinh(0) = 0 and so y at half the world's height.
  const double lat = std::clamp(latitude, -geometry::MaxLatitude, geometry::MaxLatitude) * geometry::DegreesToRadians;
  const double x = (std::clamp(longitude, -180.0, 180.0) + 180.0) / 360.0 * pixels;
  const double y = (1.0 - std::asinh(std::tan(lat)) / geometry::Pi) / 2.0 * pixels;
  // Longitude 180 comes out as `pixels`, one past the last world pixel; the clamp brings it back
  // to pixels - 1.
  const auto inside = [pixels](double value) { return static_cast<std::int64_t>(std::clamp(value, 0.0, pixels - 1)); };
  SetMiddle(inside(x), inside(y), true);
}

void MapView::ShowPlace(double latitude, double longitude, int zoom) {
  // Set before CentreOn, which scales the world by m_zoom. The view's own limits are applied last
  // and so win over the layer's MaxZoom.
  m_zoom = std::clamp(std::min(zoom, Layer().MaxZoom), LowestLevel, HighestLevel);
  clickedCell.reset();
  CentreOn(latitude, longitude);
}

void MapView::WorldPixelAt(QPoint at, int& worldX, int& worldY) const {
  const QPoint s = ClassicShift();
  // The sum is made in 64 bits and then wrapped, as a plain int addition could overflow for a
  // far-off pixel.
  geometry::ViewToWorldPixel(Geometry(), Wrap32(std::int64_t{at.x()} + s.x()), Wrap32(std::int64_t{at.y()} + s.y()),
                             worldX, worldY);
}

void MapView::LonLatAt(QPoint at, double& longitude, double& latitude) const {
  const QPoint s = ClassicShift();
  geometry::ViewToLonLat(Geometry(), Wrap32(std::int64_t{at.x()} + s.x()), Wrap32(std::int64_t{at.y()} + s.y()),
                         longitude, latitude);
}

QString MapView::PlaceTextAt(QPoint at) const {
  double longitude = 0;
  double latitude = 0;
  LonLatAt(at, longitude, latitude);
  // LonLatAt fills the longitude first and PlaceText takes the latitude first; both are doubles,
  // so the compiler would not notice a swap.
  return PlaceText(latitude, longitude);
}

// How many tiles `at` lies from the centre tile, in the form Recentre takes. The 1 taken off is
// the centre tile's own cell number; a point on the centre tile gives no step.
std::optional<navigation::Cell> MapView::TileStepAt(QPoint at) const {
  const QPoint s = ClassicShift();
  const std::int64_t a = FloorDiv(std::int64_t{at.x()} + s.x(), TileSize) - 1;
  const std::int64_t b = FloorDiv(std::int64_t{at.y()} + s.y(), TileSize) - 1;
  if (a == 0 && b == 0) return std::nullopt;
  return navigation::Cell{Wrap32(a), Wrap32(b)};
}

// The numbers can lie outside the world, for example negative to the left of it.
TileKey MapView::TileAt(QPoint at) const {
  const auto [x, y] = WorldAt(at);
  return {m_zoom, Wrap32(FloorDiv(x, TileSize)), Wrap32(FloorDiv(y, TileSize))};
}

std::pair<std::int64_t, std::int64_t> MapView::WorldAt(QPoint at) const {
  return {MiddleX() + at.x() - Middle().x(), MiddleY() + at.y() - Middle().y()};
}

// Touching the edge is not enough: a cell at left = -side is hidden, one at -side + 1 shows a
// single column of pixels.
bool MapView::CellShown(std::int64_t left, std::int64_t top, int side) const {
  return left < m_size.width() && left + side > 0 && top < m_size.height() && top + side > 0;
}

// Counts in the unit the marks use. With half-tile cells the centre tile covers cells 2 and 3 on
// each axis, otherwise cell 1.
navigation::Cell MapView::CellAt(QPoint at) const {
  const QPoint s = ClassicShift();
  const int cell = showNextLevelRects ? TileSize / 2 : TileSize;
  return {Wrap32(FloorDiv(std::int64_t{at.x()} + s.x(), cell)), Wrap32(FloorDiv(std::int64_t{at.y()} + s.y(), cell))};
}

void MapView::ToggleMark(const navigation::Cell& cell) {
  if (!m_marks.erase(cell)) m_marks.insert(cell);
}

// Marks that have moved out of sight stay in the set but are left out of the result.
navigation::MarkedTiles MapView::MarkedTiles() const {
  const int k = showNextLevelRects ? 2 : 1;
  const int cell = TileSize / k;
  const QPoint s = ClassicShift();
  navigation::MarkedTiles marked;
  marked.zoom = Wrap32(std::int64_t{m_zoom} + k - 1);
  for (const navigation::Cell& mark : m_marks) {
    if (!CellShown(std::int64_t{mark.column} * cell - s.x(), std::int64_t{mark.row} * cell - s.y(), cell)) continue;
    // Turns a block cell into a tile number: with centre column 10, half-tile cells and a mark at
    // 3, 2 * 9 + 3 = 21, the right-hand child column of tile 10.
    marked.tiles.push_back({marked.zoom, Wrap32(k * (std::int64_t{m_column} - 1) + mark.column),
                            Wrap32(k * (std::int64_t{m_row} - 1) + mark.row)});
  }
  return marked;
}

namespace {

// The cells of the old block's numbering that a viewport shows.
struct CellRange {
  // As it stands the range is empty, since last is below first, and loops over it do nothing.
  int first = 0;
  int last = -1;
};

// The 1 taken off finds the cell of the last visible pixel: shift 0 and an extent of two tiles
// give cells 0 to 1, not 2.
CellRange Shown(int shift, int extent) {
  if (extent <= 0) return {};
  return {static_cast<int>(FloorDiv(shift, TileSize)),
          static_cast<int>(FloorDiv(std::int64_t{shift} + extent - 1, TileSize))};
}

}  // namespace

// Lists the tiles in view to ask for, in three groups: the shown layer's, then the chosen layer's
// own if another is shown for it, then the elevation under them. A tile with a recorded outcome is
// not asked for again, nor is a picture already held for its own level.
std::vector<TileLoader::Want> MapView::Needed(const TileMemory& memory) const {
  const QPoint s = ClassicShift();
  const CellRange columns = Shown(s.x(), m_size.width());
  const CellRange rows = Shown(s.y(), m_size.height());
  const QPoint middle = Middle();
  const int shown = ShownLayerIndex();
  struct Ranked {
    int group;
    std::int64_t distance;
    TileLoader::Want want;
  };
  std::vector<Ranked> ranked;
  const auto add = [&](int group, int layer, const TileKey& tile, bool picture, std::int64_t distance) {
    const TileLayer& source = m_layers[static_cast<size_t>(layer)];
    const LayerTileKey key{layer, tile};
    // A picture read only to stand in for other levels is looked up as its own level's.
    if (!ServesZoom(source, tile.zoom) || memory.OutcomeOf(key) ||
        (picture && memory.HasPicture(key) && !memory.CameAsStandIn(key)))
      return;
    ranked.push_back({group, distance, {key, source, picture}});
  };
  for (int i = columns.first; i <= columns.last; ++i) {
    for (int j = rows.first; j <= rows.last; ++j) {
      const TileKey tile{m_zoom, Wrap32(std::int64_t{m_column} - 1 + i), Wrap32(std::int64_t{m_row} - 1 + j)};
      if (!tile.InWorld()) continue;
      // From the cell's centre to the view's middle in view pixels; the squares are enough for
      // ordering.
      const std::int64_t dx = std::int64_t{i} * TileSize - s.x() + TileSize / 2 - middle.x();
      const std::int64_t dy = std::int64_t{j} * TileSize - s.y() + TileSize / 2 - middle.y();
      const std::int64_t distance = dx * dx + dy * dy;
      add(0, shown, tile, true, distance);
      // Asked for with picture false, as the screen shows the other layer; a picture in memory
      // therefore does not rule it out, only an outcome does.
      if (shown != m_layer) add(1, m_layer, tile, false, distance);
      if (m_zoom <= ElevationZoomLimit && shown != ElevationLayerIndex)
        add(2, ElevationLayerIndex, tile, true, distance);
    }
  }
  // Stable, so tiles equally far away keep their order by column and row, and an unchanged view
  // gives an unchanged list.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.group != b.group ? a.group < b.group : a.distance < b.distance;
  });
  std::vector<TileLoader::Want> wanted;
  wanted.reserve(ranked.size());
  for (Ranked& next : ranked) wanted.push_back(std::move(next.want));
  return wanted;
}

// For cells whose own picture is missing, lists the tiles at other levels that may be read to
// stand in. A cell is passed over when a tile above it or all four children are at hand, or when
// memory knows that none of the candidates is in the cache.
std::vector<TileLoader::Want> MapView::StandInsNeeded(const TileMemory& memory) const {
  const QPoint s = ClassicShift();
  const CellRange columns = Shown(s.x(), m_size.width());
  const CellRange rows = Shown(s.y(), m_size.height());
  const QPoint middle = Middle();
  const int shown = ShownLayerIndex();
  const TileLayer& layer = m_layers[static_cast<size_t>(shown)];
  std::vector<std::pair<std::int64_t, TileLoader::Want>> ranked;
  for (int i = columns.first; i <= columns.last; ++i) {
    for (int j = rows.first; j <= rows.last; ++j) {
      const TileKey tile{m_zoom, Wrap32(std::int64_t{m_column} - 1 + i), Wrap32(std::int64_t{m_row} - 1 + j)};
      // Past the layer's highest level too, where its last level is all there is.
      if (!tile.InWorld() || memory.HasPicture({shown, tile})) continue;
      TileLoader::StandIns reads;
      bool atHand = false;
      for (int up = 1; up <= StandInLevelsUp && tile.zoom - up >= layer.MinZoom; ++up) {
        // Skips a level instead of ending the loop, because further up the layer has tiles again:
        // with MaxZoom 17 and the view at 19, level 18 is skipped and 17 is looked up.
        if (tile.zoom - up > layer.MaxZoom) continue;
        // Each level up halves the numbers: column 13 two levels up is column 3.
        const TileKey above{tile.zoom - up, tile.column >> up, tile.row >> up};  // in the world: not negative
        if (memory.HasPicture({shown, above})) {
          atHand = true;
          break;
        }
        if (!KnownNotInCache(memory, {shown, above})) reads.above.push_back(above);
      }
      if (atHand) continue;
      if (tile.zoom < 30 && tile.zoom < layer.MaxZoom && tile.zoom + 1 >= layer.MinZoom) {
        int childrenAtHand = 0;
        for (const TileKey& child : tile.Children()) {
          if (memory.HasPicture({shown, child}))
            ++childrenAtHand;
          else if (!KnownNotInCache(memory, {shown, child}))
            reads.below.push_back(child);
        }
        // Fewer than four children leave gaps, so the others are still asked for.
        if (childrenAtHand == 4) continue;
      }
      if (reads.above.empty() && reads.below.empty()) continue;
      const std::int64_t dx = std::int64_t{i} * TileSize - s.x() + TileSize / 2 - middle.x();
      const std::int64_t dy = std::int64_t{j} * TileSize - s.y() + TileSize / 2 - middle.y();
      ranked.push_back({dx * dx + dy * dy, {{shown, tile}, layer, true, std::move(reads)}});
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TileLoader::Want> wanted;
  wanted.reserve(ranked.size());
  for (auto& next : ranked) wanted.push_back(std::move(next.second));
  return wanted;
}

std::vector<TileLoader::Want> MapView::Wanted(const TileMemory& memory) const {
  std::vector<TileLoader::Want> wanted = Needed(memory);
  std::vector<TileLoader::Want> standIns = StandInsNeeded(memory);
  wanted.insert(wanted.end(), std::make_move_iterator(standIns.begin()), std::make_move_iterator(standIns.end()));
  return wanted;
}

bool MapView::DrawCell(QPainter& painter, TileMemory& memory, int layer, const TileKey& tile, QRect cell, bool quick,
                       bool& standIn, bool& rough) const {
  standIn = false;
  rough = false;
  const LayerTileKey key{layer, tile};
  if (const QImage* picture = memory.Picture(key)) {
    // Only where the picture leaves something uncovered is there white beneath.
    if (picture->hasAlphaChannel() || picture->width() < TileSize || picture->height() < TileSize)
      painter.fillRect(cell, Qt::white);
    painter.drawImage(cell.topLeft(), *picture,
                      QRect(0, 0, std::min(picture->width(), TileSize), std::min(picture->height(), TileSize)));
    return true;
  }
  // Zooming out, the level just left is sharpest; otherwise the nearest level
  // above. What a stand-in is made from is its tag: the levels up, or 100 and
  // the children at hand.
  std::array<const QImage*, 4> children{};
  int childMask = 0;
  if (tile.zoom < 30) {
    const std::array<TileKey, 4> keys = tile.Children();
    for (size_t c = 0; c < keys.size(); ++c) {
      children[c] = memory.Picture({layer, keys[c]});
      if (children[c]) childMask |= 1 << c;
    }
  }
  // Four children beat an ancestor, the nearest ancestor beats fewer children. All four give 100 +
  // 15 = 115; children 0 and 2 alone give 105.
  int madeFrom = childMask == 15 ? 100 + childMask : 0;
  const QImage* ancestor = nullptr;
  for (int up = 1; !madeFrom && up <= StandInLevelsUp && tile.zoom - up >= 0; ++up) {
    ancestor = memory.Picture({layer, {tile.zoom - up, tile.column >> up, tile.row >> up}});
    if (ancestor) madeFrom = up;
  }
  if (!madeFrom && childMask) madeFrom = 100 + childMask;
  if (!madeFrom) return false;
  standIn = true;
  // Scaling is the costly part of a frame: each stand-in is drawn once, and
  // for a step's first frame roughly (tagged apart), smoothly a moment later.
  constexpr int Roughly = 1000;
  const QImage* madeBefore = memory.StandIn(key, madeFrom);
  if (!madeBefore && quick) {
    madeBefore = memory.StandIn(key, madeFrom + Roughly);
    rough = madeBefore != nullptr;
  }
  if (madeBefore) {
    painter.drawImage(cell.topLeft(), *madeBefore);
    return true;
  }
  rough = quick;
  QImage made(TileSize, TileSize, QImage::Format_RGB32);
  {
    // The enclosing block ends this painter before the image is drawn and moved away, as a painter
    // must not outlive the image it paints on.
    QPainter scaled(&made);
    scaled.setRenderHint(QPainter::SmoothPixmapTransform, !quick);
    if (madeFrom < 100) {
      const int up = madeFrom;
      // The low bits place the tile inside its ancestor: two levels up, column 13 & 3 = 1, so the
      // part cut out starts a quarter of the way across. sx and sy allow for ancestors that are
      // not TileSize wide or high.
      const int mask = (1 << up) - 1;
      const double part = static_cast<double>(TileSize >> up);
      const double sx = ancestor->width() / double(TileSize);
      const double sy = ancestor->height() / double(TileSize);
      made.fill(Qt::white);
      scaled.drawImage(QRectF(0, 0, TileSize, TileSize), *ancestor,
                       QRectF((tile.column & mask) * part * sx, (tile.row & mask) * part * sy, part * sx, part * sy));
    } else {
      // Quarters whose child is missing keep the look of an empty cell.
      made.fill(QColor::fromRgb(overlays::EmptyCellFill));
      const int half = TileSize / 2;
      for (size_t c = 0; c < children.size(); ++c) {
        if (!children[c]) continue;
        // Children are ordered left to right, then top to bottom: c = 2 goes to column 0, row 1,
        // the lower left.
        scaled.drawImage(QRectF(static_cast<int>(c % 2) * half, static_cast<int>(c / 2) * half, half, half),
                         *children[c], QRectF(children[c]->rect()));
      }
    }
  }
  painter.drawImage(cell.topLeft(), made);
  memory.PutStandIn(key, quick ? madeFrom + Roughly : madeFrom, std::move(made));
  return true;
}

bool MapView::Compose(platform::Canvas& canvas, TileMemory& memory, RedrawNotes& notes, bool quick) const {
  bool anyRough = false;
  const QPoint s = ClassicShift();
  const CellRange columns = Shown(s.x(), m_size.width());
  const CellRange rows = Shown(s.y(), m_size.height());
  const int shown = ShownLayerIndex();
  const TileLayer& shownLayer = m_layers[static_cast<size_t>(shown)];
  struct EmptyCell {
    QRect cell;
    std::optional<RedrawNotes::Empty> why;  // none: on its way
  };
  std::vector<EmptyCell> empty;
  {
    // Closed at the end of this block, before the overlays draw on the canvas: Qt allows one
    // active painter per image.
    QPainter painter(&canvas.Image());  // tiles at their own size: no scaling here
    for (int i = columns.first; i <= columns.last; ++i) {
      for (int j = rows.first; j <= rows.last; ++j) {
        const QRect cell(i * TileSize - s.x(), j * TileSize - s.y(), TileSize, TileSize);
        const TileKey tile{m_zoom, Wrap32(std::int64_t{m_column} - 1 + i), Wrap32(std::int64_t{m_row} - 1 + j)};
        bool standIn = false;
        bool rough = false;
        if (tile.InWorld() && DrawCell(painter, memory, shown, tile, cell, quick, standIn, rough)) {
          if (standIn) notes.StandIn();
          anyRough = anyRough || rough;
          continue;
        }
        // Holds for cells outside the world or the layer's levels, so these do not count as
        // waiting.
        std::optional<RedrawNotes::Empty> why = RedrawNotes::Empty::NotOnServer;
        if (tile.InWorld() && ServesZoom(shownLayer, tile.zoom)) {
          const std::optional<TileMemory::Outcome> outcome = memory.OutcomeOf({shown, tile});
          // Without an outcome nothing has been settled yet, and the cell counts as on its way.
          why = outcome ? EmptyFor(outcome->result) : std::nullopt;
        }
        // A file's layer has no server: what it lacks, the file lacks.
        if (shownLayer.File && why == RedrawNotes::Empty::NotOnServer) why = RedrawNotes::Empty::NotInFile;
        empty.push_back({cell, why});
      }
    }
  }
  for (const EmptyCell& cell : empty) {
    overlays::DrawEmptyCellAt(canvas, cell.cell.left(), cell.cell.top(), TileSize, TileSize);
    if (cell.why)
      notes.EmptyCell(*cell.why);
    else
      notes.Waiting();
  }

  if (m_zoom >= overlays::ScaleBarFromZoom) {
    // The bar keeps its place near the top-right corner as the window grows.
    const int barRight = m_size.width() - 33;
    int pixelsPerKm = 0;
    // Mercator's scale changes with latitude, so it is measured at the bar's own place.
    geometry::GroundScaleAt(Geometry(), Wrap32(std::int64_t{barRight} + s.x()),
                            Wrap32(std::int64_t{overlays::ScaleBarProbeY} + s.y()), pixelsPerKm);
    overlays::DrawScaleBarAt(canvas, m_zoom, pixelsPerKm, barRight);
  }
  if (showTileRects && columns.first <= columns.last && rows.first <= rows.last) {
    const int k = showNextLevelRects ? 2 : 1;
    const int cell = TileSize / k;
    const QPoint origin(columns.first * TileSize - s.x(), rows.first * TileSize - s.y());
    std::vector<navigation::Cell> marked;
    for (const navigation::Cell& mark : m_marks) {
      // Renumbers a mark from the block to the first cell drawn: with columns.first = -1 and
      // half-tile cells, mark 3 becomes 5. The check for visibility comes before the cast to int,
      // so the cast values are small.
      const std::int64_t u = std::int64_t{mark.column} - std::int64_t{columns.first} * k;
      const std::int64_t v = std::int64_t{mark.row} - std::int64_t{rows.first} * k;
      if (!CellShown(u * cell + origin.x(), v * cell + origin.y(), cell)) continue;
      marked.push_back({static_cast<int>(u), static_cast<int>(v)});
    }
    overlays::DrawTileGrid(canvas, origin, columns.last - columns.first + 1, rows.last - rows.first + 1, TileSize,
                           showNextLevelRects, marked);
  }
  canvas.Changed();
  return anyRough;
}

MapView::Readouts MapView::ReadoutsAt(QPoint at, TileMemory& memory) const {
  double longitude = 0;
  double latitude = 0;
  LonLatAt(at, longitude, latitude);
  int worldX = 0;
  int worldY = 0;
  WorldPixelAt(at, worldX, worldY);
  // Seven places are about a centimetre: enough for any map, and one row of the status bar.
  Readouts readouts{platform::DecimalsToStr(latitude, 7, "lat ", ""), platform::DecimalsToStr(longitude, 7, "lon ", ""),
                    platform::PairText("X", at.x(), " Y", at.y()), platform::PairText("WX", worldX, " WY", worldY),
                    std::nullopt};
  // The height has three states: no value at levels too deep for elevation, an empty text while no
  // elevation pixel is at hand, and otherwise the figure.
  if (m_zoom <= ElevationZoomLimit) {
    const std::optional<double> height = ElevationAt(at, memory);
    readouts.height = height ? platform::FloatToStr(*height, "", "m") : QString();
  }
  return readouts;
}

// Reads only what memory already holds and asks for nothing; the elevation tile is the one at the
// view's own zoom.
std::optional<double> MapView::ElevationAt(QPoint at, TileMemory& memory) const {
  if (m_zoom > ElevationZoomLimit) return std::nullopt;
  const auto [x, y] = WorldAt(at);
  const TileKey tile = TileAt(at);
  const QImage* picture = memory.Picture({ElevationLayerIndex, tile});
  if (!picture) return std::nullopt;
  const int px = static_cast<int>(x - FloorDiv(x, TileSize) * TileSize);
  const int py = static_cast<int>(y - FloorDiv(y, TileSize) * TileSize);
  // A picture smaller than a tile has no pixel here, which counts as no height.
  if (px >= picture->width() || py >= picture->height()) return std::nullopt;
  const QRgb p = picture->pixel(px, py);
  // Red is the lowest byte, then green, then blue: a pixel of (1, 2, 0) is handed over as 1 + 2 *
  // 256 = 513.
  return geometry::DecodeElevation(std::uint32_t(qRed(p)) | std::uint32_t(qGreen(p)) << 8 |
                                   std::uint32_t(qBlue(p)) << 16);
}
