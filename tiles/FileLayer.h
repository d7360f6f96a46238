#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "tiles/TileLayer.h"

class MBTilesStop;

// An MBTiles file handed to the viewer, shown as a layer after the others:
// read-only, never fetched, working offline.
struct FileLayer {
  TileLayer layer;
  // Where the file's maker wanted the view, else the middle of its bounds;
  // the zoom within the layer's and the view's.
  std::optional<double> latitude, longitude;
  int zoom = 0;
};

// The file as a layer, or none with problem saying why in a sentence naming
// the file: one the reader refuses, tiles that are no PNG or JPEG pictures,
// or zooms the view never shows, or one whose open takes too long or is
// stopped. Any thread.
std::optional<FileLayer> OpenFileLayer(const QString& path, QString& problem,
                                       const std::shared_ptr<MBTilesStop>& stop = nullptr);

// The layers whose tiles the cache keeps: the table without those of files.
LayerTable WithoutFileLayers(const LayerTable& layers);
