#pragma once

#include <QPoint>
#include <QSize>
#include <QString>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "main/Navigation.h"
#include "main/RedrawNotes.h"
#include "tiles/TileGeometry.h"
#include "tiles/TileLayer.h"
#include "tiles/TileLoader.h"
#include "tiles/TileMemory.h"
#include "platform/Canvas.h"

// The map without a window: where it is (the point at the middle of the
// viewport, as a world pixel at a zoom), the layer shown, the marks, its
// steps, the tiles a viewport needs and the picture composed from the tiles
// at hand. The window turns events into steps and shows what comes back.
//
// Numbers follow the view's old 3 x 3 block where they meet it: view pixel
// p of the viewport is pixel p + ClassicShift() of a block whose top-left
// tile is (centre column - 1, centre row - 1), so the conversions of
// geometry:: apply unchanged, and at the designed size before any drag the
// centre tile lies at (256, 256) as it always did. Tile numbers wrap at 32
// bits, as the settings file can bring any centre.
class MapView {
 public:
  static constexpr int TileSize = 256;
  static constexpr int ElevationZoomLimit = 14;  // the elevation tiles' highest level
  static constexpr int StandInLevelsUp = 6;

  explicit MapView(const LayerTable& layers) : m_layers(layers) {}

  // ---- Where the view is
  int Zoom() const { return m_zoom; }
  // The tile under the middle of the viewport, and the middle's pixel in it.
  TileKey Centre() const { return {m_zoom, m_column, m_row}; }
  QPoint CentreOffset() const { return m_offset; }
  QSize Size() const { return m_size; }
  int LayerIndex() const { return m_layer; }
  const TileLayer& Layer() const { return m_layers[static_cast<size_t>(m_layer)]; }
  // The layer whose pictures the map shows: a layer of no pictures shows another's.
  int ShownLayerIndex() const;

  // The tile under the middle with the middle's pixel in it (each 0..255).
  void Place(const TileKey& centre, QPoint offset);
  // The centre tile's top-left at (256, 256) of the viewport, as far as the
  // tile still lies under the middle: how the view stood before it could move.
  void PlaceClassic(const TileKey& centre);

  // ---- Steps: each says whether the view changed
  // One level in or out about a viewport point, which stays on the same
  // ground (to the pixel). At or beyond the bounds (5, 18) the zoom is held
  // at the bound and nothing else moves.
  bool ZoomAbout(bool in, QPoint at);
  // About the middle of the viewport, as the buttons and keys zoom.
  bool ZoomAtMiddle(bool in) { return ZoomAbout(in, Middle()); }
  // The map follows the pointer by `by`; the middle stays in the world, or
  // goes no further out (the settings may have put it there).
  bool PanBy(QPoint by);
  // Whole tiles, as the arrow keys and a right click move; marks move along.
  void Recentre(const navigation::Cell& step);
  // The zoom climbs to the layer's highest level where it is above it;
  // true when it did.
  bool SetLayer(int index);
  // The top-left corner stays on the same ground. While the window is still
  // taking the size the view was placed at (settling), a view placed by its
  // middle keeps the middle instead, until its first step.
  void Resize(QSize size, bool settling = false);
  // Puts a place at the middle, at the zoom shown.
  void CentreOn(double latitude, double longitude);
  // Puts a place at the middle at a zoom, kept within 5..18 and the layer's.
  void ShowPlace(double latitude, double longitude, int zoom);
  // Puts the middle of a tile at the middle, at the tile's zoom kept within 5..18.
  void CentreOnTile(const TileKey& tile);

  // ---- View pixels
  QPoint Middle() const { return {m_size.width() / 2, m_size.height() / 2}; }
  QPoint ClassicShift() const;
  geometry::ViewState Geometry() const { return {m_zoom, m_column, m_row, TileSize, TileSize}; }
  void WorldPixelAt(QPoint at, int& worldX, int& worldY) const;
  void LonLatAt(QPoint at, double& longitude, double& latitude) const;
  // "latitude, longitude" of a view pixel, as Ctrl+C copies it.
  QString PlaceTextAt(QPoint at) const;
  // The step from the centre tile to the tile under a view pixel; none over the centre tile.
  std::optional<navigation::Cell> TileStepAt(QPoint at) const;
  // The tile of the current zoom under a view pixel.
  TileKey TileAt(QPoint at) const;

  // ---- Overlays and marks
  bool showTileRects = false;
  bool showNextLevelRects = false;
  // The cell of the last toggle, in the marks' numbering; none after a zoom
  // step, a layer change that climbs and either overlay switch.
  std::optional<navigation::Cell> clickedCell;
  // The cell under a view pixel, counted from the top-left tile of the old
  // 3 x 3 block (quarter tiles while the next level's cells are shown), the
  // numbering the marks keep.
  navigation::Cell CellAt(QPoint at) const;
  void ToggleMark(const navigation::Cell& cell);
  const std::set<navigation::Cell>& Marks() const { return m_marks; }
  void ClearMarks() { m_marks.clear(); }
  // The marked cells that the viewport shows, as the tiles they stand for,
  // column by column.
  navigation::MarkedTiles MarkedTiles() const;

  // The layers a cache request fetches beside the current one, so that the
  // cached area shows offline as it does online: their index in the table,
  // and the zoom they go up to.
  std::vector<std::pair<int, int>> CacheCompanions() const;

  // ---- Tiles
  // What the viewport shows that memory knows nothing of, nearest the middle
  // first: the shown layer's pictures, the layer's own tiles where another's
  // are shown, then up to zoom 14 the elevation tiles the readout samples.
  std::vector<TileLoader::Want> Needed(const TileMemory& memory) const;
  // What a step wishes for: Needed, then, nearest the middle first, a
  // stand-in read for each cell of the shown layer whose picture memory
  // lacks: its levels up to StandInLevelsUp above, nearest first, that
  // memory knows nothing of (none once one above is in memory), then its
  // four tiles of the level below. Read from the cache only.
  std::vector<TileLoader::Want> Wanted(const TileMemory& memory) const;
  // The whole picture from what memory holds: tiles, stand-ins from other
  // levels, empty cells, the scale bar and the overlays. notes hear what
  // each cell is made of. quick: stand-ins not at hand are scaled roughly,
  // for a step's first frame; true comes back when some were, to be drawn
  // again without quick.
  bool Compose(platform::Canvas& canvas, TileMemory& memory, RedrawNotes& notes, bool quick = false) const;
  // The pointer's panels at a view pixel: latitude, longitude, view pixel,
  // world pixel, and the height; no height text above zoom 14, where the
  // last one stays, and an empty one where this level's tile is not at hand.
  struct Readouts {
    QString latitude, longitude, view, world;
    std::optional<QString> height;
  };
  Readouts ReadoutsAt(QPoint at, TileMemory& memory) const;
  // The ground height under a view pixel, from the elevation tile of this
  // very level only; none above zoom 14 or where that tile is not at hand.
  std::optional<double> ElevationAt(QPoint at, TileMemory& memory) const;

 private:
  // The world pixel at the middle, at the zoom.
  std::int64_t MiddleX() const { return std::int64_t{m_column} * TileSize + m_offset.x(); }
  std::int64_t MiddleY() const { return std::int64_t{m_row} * TileSize + m_offset.y(); }
  // The world pixel under a view pixel, at the zoom.
  std::pair<std::int64_t, std::int64_t> WorldAt(QPoint at) const;
  std::vector<TileLoader::Want> StandInsNeeded(const TileMemory& memory) const;
  // Whether a square of the given side at a view position shows in the viewport.
  bool CellShown(std::int64_t left, std::int64_t top, int side) const;
  // Puts the middle at a world pixel; the marks stay on their tiles unless
  // the zoom changed with it. The view is no longer where it was placed.
  void SetMiddle(std::int64_t x, std::int64_t y, bool keepMarksOnGround);
  // Draws the tile's picture or a stand-in into the cell; false when no
  // level has anything for it.
  bool DrawCell(QPainter& painter, TileMemory& memory, int layer, const TileKey& tile, QRect cell, bool quick,
                bool& standIn, bool& rough) const;

  const LayerTable& m_layers;
  int m_zoom = 5;
  int m_column = 28;
  int m_row = 12;
  QPoint m_offset{128, 128};
  QSize m_size{768, 768};
  int m_layer = 0;
  std::set<navigation::Cell> m_marks;
  bool m_placedByMiddle = false;
};
