#pragma once

#include <QRect>
#include <QString>
#include <functional>

#include "main/MapView.h"
#include "tiles/TileLayer.h"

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
