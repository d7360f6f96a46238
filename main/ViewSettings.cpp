#include "main/ViewSettings.h"

#include "platform/IniFile.h"

namespace {
const QString kView = QStringLiteral("View");
}

int RestoreView(MapView& view, const LayerTable& layers, const platform::IniFile& settings) {
  const int layer = LayerOfFolder(layers, settings.ReadString(kView, QStringLiteral("Layer"), {}));
  if (layer >= 0) view.SetLayer(layer);
  const TileKey centre{settings.ReadInteger(kView, QStringLiteral("ZoomLevel"), view.Zoom()),
                       settings.ReadInteger(kView, QStringLiteral("CurrentCol"), view.Centre().column),
                       settings.ReadInteger(kView, QStringLiteral("CurrentRow"), view.Centre().row)};
  const int offsetX = settings.ReadInteger(kView, QStringLiteral("OffsetX"), -1);
  const int offsetY = settings.ReadInteger(kView, QStringLiteral("OffsetY"), -1);
  if (offsetX >= 0 && offsetX < MapView::TileSize && offsetY >= 0 && offsetY < MapView::TileSize)
    view.Place(centre, {offsetX, offsetY});
  else
    view.PlaceClassic(centre);
  return layer;
}

void KeepView(const MapView& view, platform::IniFile& settings) {
  settings.WriteInteger(kView, QStringLiteral("CurrentCol"), view.Centre().column);
  settings.WriteInteger(kView, QStringLiteral("CurrentRow"), view.Centre().row);
  settings.WriteInteger(kView, QStringLiteral("ZoomLevel"), view.Zoom());
  settings.WriteInteger(kView, QStringLiteral("OffsetX"), view.CentreOffset().x());
  settings.WriteInteger(kView, QStringLiteral("OffsetY"), view.CentreOffset().y());
  // A file's layer is not there at the next start; the last kept layer stays.
  if (!view.Layer().File) settings.WriteString(kView, QStringLiteral("Layer"), FolderOf(view.Layer()));
}
