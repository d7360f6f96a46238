#pragma once

#include "main/MapView.h"
#include "tiles/TileLayer.h"

namespace platform {
class IniFile;
}

// The view kept across a restart in the settings' [View] section: the
// layer by its folder name, the zoom, the centre tile and the middle's pixel
// in it.
// Places the view as the settings left it; what they lack stays as the view
// has it. Files from before the map could move have no offset: the centre
// tile then stands where it always stood. Returns the layer chosen, -1 when
// the settings name none of the table.
int RestoreView(MapView& view, const LayerTable& layers, const platform::IniFile& settings);
void KeepView(const MapView& view, platform::IniFile& settings);
