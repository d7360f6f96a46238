/*
 * Carries the window's frame and the map's view between the settings file and the running program.
 * ReadWindowSettings and RestoreView read bounded numbers and pass on what is wrong through
 * report; KeepView writes the keys that RestoreView reads. KeptMapSize and KeptViewTiles go
 * through the same readers with a silent report, so what they work out ahead follows the same
 * rules as the window itself.
 */
#include "main/ViewSettings.h"

#include <algorithm>
#include <cstdint>

#include "platform/IniFile.h"
#include "tiles/Levels.h"
#include "tiles/SettingsTable.h"

namespace {

const QString kForm = QStringLiteral("Form");
const QString kView = QStringLiteral("View");

// The last tile number of a side at a zoom.
std::int64_t LastTile(int zoom) { return (std::int64_t{1} << std::clamp(zoom, 0, 30)) - 1; }

}  // namespace

WindowSettings ReadWindowSettings(const platform::IniFile& settings, const QRect& frame,
                                  const std::function<void(const QString&)>& report) {
  const auto number = [&](const setting::Number& key, std::int64_t def) {
    return static_cast<int>(
        platform::ReadBoundedInteger(settings, kForm, QLatin1String(key.key), def, key.least, key.most, report));
  };
  const int top = number(setting::FormTop, frame.top());
  const int left = number(setting::FormLeft, frame.left());
  const int width = number(setting::FormWidth, frame.width());
  const int height = number(setting::FormHeight, frame.height());
  WindowSettings window;
  // QRect takes left before top, the reverse of the reading order above.
  window.frame = QRect(left, top, width, height);
  window.termsAccepted = number(setting::TermsAccepted, setting::TermsAccepted.def) != 0;
  window.maximized = number(setting::InitMax, setting::InitMax.def) != 0;
  return window;
}

int RestoreView(MapView& view, const LayerTable& layers, const platform::IniFile& settings,
                const std::function<void(const QString&)>& report) {
  using Kind = platform::IniFile::Bounded::Kind;
  // The layer is settled before any number is read, and it stands even when the numbers are
  // refused: both early returns below leave it set.
  const int layer = LayerOfFolder(layers, settings.ReadString(kView, QStringLiteral("Layer"), {}));
  if (layer >= 0) view.SetLayer(layer);
  const TileKey given = view.Centre();
  const QString givenView = QStringLiteral("既定の表示（ズーム %1、列 %2、行 %3）を使います")
                                .arg(given.zoom)
                                .arg(given.column)
                                .arg(given.row);
  // Only Outside is reported. A key with no value comes back as neither Within nor Outside, and
  // the callers then keep what they had.
  const auto read = [&](const char* key, std::int64_t least, std::int64_t most, const QString& instead) {
    platform::IniFile::Bounded value = settings.ReadBounded(kView, QLatin1String(key), least, most);
    if (value.kind == Kind::Outside)
      report(platform::OutOfBoundsMessage(kView, QLatin1String(key), value.text, least, most, instead));
    return value;
  };

  // Read first, since the bounds of column and row depend on it.
  const auto zoom = read("ZoomLevel", setting::ZoomLevel.least, setting::ZoomLevel.most, givenView);
  if (zoom.kind == Kind::Outside) {
    view.PlaceClassic(given);  // its column and row belong to no zoom shown
    return layer;
  }
  TileKey centre = given;
  if (zoom.kind == Kind::Within) centre.zoom = static_cast<int>(zoom.value);
  // At zoom 5 the last tile is (1 << 5) - 1 = 31, so a kept column of 40 is refused there, while
  // zoom 6 with its 63 takes it. Without a ZoomLevel the given zoom sets the bound.
  const auto column = read("CurrentCol", 0, LastTile(centre.zoom), givenView);
  const auto row = read("CurrentRow", 0, LastTile(centre.zoom), givenView);
  // Tested after both reads, so two bad numbers give two reports.
  if (column.kind == Kind::Outside || row.kind == Kind::Outside) {
    view.PlaceClassic(given);
    return layer;
  }
  if (column.kind == Kind::Within) centre.column = static_cast<int>(column.value);
  if (row.kind == Kind::Within) centre.row = static_cast<int>(row.value);

  const QString classic = QStringLiteral("中央のタイルを従来の位置に置きます");
  // Offsets are pixels inside the centre tile; a change of TileSize without the table stops the
  // build here.
  static_assert(setting::OffsetX.most == MapView::TileSize - 1 && setting::OffsetY.most == MapView::TileSize - 1);
  const auto offsetX = read("OffsetX", setting::OffsetX.least, setting::OffsetX.most, classic);
  const auto offsetY = read("OffsetY", setting::OffsetY.least, setting::OffsetY.most, classic);
  // Half an offset is no position: if one is missing or refused the other is dropped too, while
  // the centre, already checked, stays.
  if (offsetX.kind == Kind::Within && offsetY.kind == Kind::Within)
    view.Place(centre, {static_cast<int>(offsetX.value), static_cast<int>(offsetY.value)});
  else
    view.PlaceClassic(centre);
  return layer;
}

void KeepView(const MapView& view, platform::IniFile& settings) {
  const TileKey centre = view.Centre();
  // At zoom 5 a column of -1 is written as 0 and one of 40 as 31, which RestoreView's bounds
  // accept.
  const auto inWorld = [&](int number) {
    return static_cast<int>(std::clamp<std::int64_t>(number, 0, LastTile(centre.zoom)));
  };
  settings.WriteInteger(kView, QStringLiteral("CurrentCol"), inWorld(centre.column));
  settings.WriteInteger(kView, QStringLiteral("CurrentRow"), inWorld(centre.row));
  settings.WriteInteger(kView, QStringLiteral("ZoomLevel"), view.Zoom());
  settings.WriteInteger(kView, QStringLiteral("OffsetX"), view.CentreOffset().x());
  settings.WriteInteger(kView, QStringLiteral("OffsetY"), view.CentreOffset().y());
  // A file's layer is not there at the next start; the last kept layer stays.
  if (!view.Layer().File) settings.WriteString(kView, QStringLiteral("Layer"), FolderOf(view.Layer()));
}

QSize KeptMapSize(const platform::IniFile& settings, QSize designedWindow, QSize designedMap, QSize screen) {
  const auto quiet = [](const QString&) {};
  const WindowSettings window = ReadWindowSettings(settings, QRect({0, 0}, designedWindow), quiet);
  // With a designed window of 1000 x 700 and a map of 800 x 600 this is 200 x 100, so a kept frame
  // of 1200 x 900 leaves a map of 1000 x 800.
  const QSize around = designedWindow - designedMap;
  QSize frame = window.frame.size();
  if (window.maximized) frame = screen.isEmpty() ? designedWindow : screen;
  const QSize map = frame - around;
  // One side of zero or less is enough to be empty: a kept width of 150 less 200 gives -50, and
  // the designed map is used whole.
  return map.isEmpty() ? designedMap : map;
}

std::vector<LayerTileKey> KeptViewTiles(const LayerTable& layers, const platform::IniFile& settings, QSize mapSize) {
  if (layers.empty()) return {};
  MapView view(layers);
  view.Resize(mapSize);
  view.PlaceClassic(view.Centre());
  RestoreView(view, layers, settings, [](const QString&) {});
  // Nothing has been put into this memory, so Needed finds no tile there to leave out.
  const TileMemory nothingAtHand(0);
  std::vector<LayerTileKey> tiles;
  for (const TileLoader::Want& want : view.Needed(nothingAtHand)) tiles.push_back(want.key);
  return tiles;
}
