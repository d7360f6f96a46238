#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <functional>
#include <vector>

#include "main/MapView.h"
#include "tiles/TileLayer.h"
#include "tiles/TileMemory.h"

namespace platform {
class IniFile;
}

// The window and the view kept across a restart in the settings' [Form] and
// [View] sections. A number outside its bounds, or no number, is said
// through report with platform's OutOfBoundsMessage, and its default used; a
// missing key or an empty value is its default, unsaid.

// The window's frame and state as [Form] keeps them: Top and Left from
// -100000 to 100000, Width and Height from 1 to 100000 (the placement then
// fits them to a screen), each defaulting to the frame given; confirm and
// InitMax any integer, non-zero being true, defaulting to false.
struct WindowSettings {
  QRect frame;
  bool termsAccepted = false;  // "confirm"
  bool maximized = false;      // "InitMax"
};
WindowSettings ReadWindowSettings(const platform::IniFile& settings, const QRect& frame,
                                  const std::function<void(const QString&)>& report);

// The view: the layer by its folder name, the zoom, the centre tile and the
// middle's pixel in it.
// Places the view as the settings left it; what they lack stays as the view
// has it. ZoomLevel goes from 5 to 18, CurrentCol and CurrentRow from 0 to
// the last tile of that zoom; any of them outside gives the view as it was
// given, whole, since the others alone would make a view nobody left. Files
// from before the map could move have no offset: the centre tile then stands
// where it always stood, as it does when OffsetX or OffsetY lies outside 0 to
// 255. Returns the layer chosen, -1 when the settings name none of the table.
int RestoreView(MapView& view, const LayerTable& layers, const platform::IniFile& settings,
                const std::function<void(const QString&)>& report);
// A centre off the world (right clicks can take the view there) is kept as
// the world's nearest tile, which the next start takes.
void KeepView(const MapView& view, platform::IniFile& settings);

// The map's size the window kept in [Form] leaves: its frame less what the
// window takes around the map (designedWindow less designedMap); screen's
// less the same when it was kept maximized. Without a kept size, or an empty
// screen, the designed map's.
QSize KeptMapSize(const platform::IniFile& settings, QSize designedWindow, QSize designedMap, QSize screen);
// The tiles the view kept in [View] covers in a map of mapSize, as the next
// start shows it first: the layer's pictures at its zoom (or the pictures
// shown for it and its own tiles), and up to zoom 14 their elevation tiles.
// As RestoreView places it; what is wrong in the settings is said there.
std::vector<LayerTileKey> KeptViewTiles(const LayerTable& layers, const platform::IniFile& settings, QSize mapSize);
