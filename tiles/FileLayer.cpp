/*
 * Turns an MBTiles file into a layer the map can show. The open reader is asked for its tile
 * format and zooms first, and a file that fails either check yields no layer but a message in
 * problem. Otherwise the layer and a starting view are filled from the reader, which the layer
 * then keeps for its tiles.
 */
#include "tiles/FileLayer.h"

#include <QDir>
#include <algorithm>

#include "tiles/Levels.h"
#include "tiles/MBTilesReader.h"

std::optional<FileLayer> OpenFileLayer(const QString& path, QString& problem,
                                       const std::shared_ptr<MBTilesStop>& stop) {
  std::unique_ptr<MBTilesReader> reader = MBTilesReader::Open(path, problem, stop);
  if (!reader) return std::nullopt;
  const QString shown = QDir::toNativeSeparators(path);
  // What the map decodes; other formats (vector tiles, WebP) would only fail cell by cell.
  const QString ext = reader->FileExt();
  if (ext != u".png" && ext != u".jpg") {
    problem = QStringLiteral("MBTiles ファイル %1 のタイルは PNG か JPEG の画像ではないため、表示できません（形式: %2）")
                  .arg(shown, reader->Format().isEmpty() ? QStringLiteral("不明") : reader->Format());
    return std::nullopt;
  }
  if (reader->MaxZoom() < LowestLevel) {
    problem = QStringLiteral("MBTiles ファイル %1 のタイルはズーム %2 から %3 までで、地図が表示するズーム %4 から %5 にありません")
                  .arg(shown)
                  .arg(reader->MinZoom())
                  .arg(reader->MaxZoom())
                  .arg(LowestLevel)
                  .arg(HighestLevel);
    return std::nullopt;
  }
  FileLayer opened;
  TileLayer& layer = opened.layer;
  layer.MinZoom = reader->MinZoom();
  // Tiles deeper than the view are left out: a file down to zoom 20 gives 18.
  layer.MaxZoom = std::min(reader->MaxZoom(), HighestLevel);
  layer.FileExt = ext;
  layer.Name = reader->Name() + QStringLiteral(" (MBTiles)");
  layer.Credit = {reader->AttributionText().isEmpty() ? reader->Name() : reader->AttributionText(), QString()};
  layer.BulkRefusal =
      QStringLiteral("%1 はファイル %2 から読むレイヤーです。ダウンロードするタイルはありません。").arg(layer.Name, shown);
  // The check above keeps MaxZoom at LowestLevel or more, as std::clamp needs. Zooms 2 to 12 give
  // 5 here, and a centre zoom of 14 becomes 12.
  const int lowest = std::clamp(layer.MinZoom, LowestLevel, layer.MaxZoom);
  if (const std::optional<MBTilesCenter> centre = reader->Center()) {
    opened.longitude = centre->longitude;
    opened.latitude = centre->latitude;
    opened.zoom = std::clamp(centre->zoom, lowest, layer.MaxZoom);
  } else if (const std::optional<MBTilesBounds> bounds = reader->Bounds()) {
    opened.longitude = (bounds->west + bounds->east) / 2;
    opened.latitude = (bounds->south + bounds->north) / 2;
    opened.zoom = lowest;
  } else {
    // Without centre or bounds, latitude and longitude stay empty.
    opened.zoom = lowest;
  }
  // Moved last, since the lines above still read through reader.
  layer.File = std::shared_ptr<const MBTilesReader>(std::move(reader));
  return opened;
}

LayerTable WithoutFileLayers(const LayerTable& layers) {
  LayerTable kept;
  // A set File marks a file's layer; the others keep their order.
  for (const TileLayer& layer : layers)
    if (!layer.File) kept.push_back(layer);
  return kept;
}
