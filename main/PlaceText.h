#pragma once

#include <QString>
#include <optional>
#include <variant>

#include "tiles/TileGeometry.h"

// The text of a place as Ctrl+C copies it and Ctrl+G reads it back. Plain
// functions, so tests need no window.

// A point on the map in degrees, north and east positive.
struct LatLon {
  double latitude = 0;
  double longitude = 0;

  friend bool operator==(const LatLon&, const LatLon&) = default;
};

// What a typed place names: a point, or a tile of the slippy-map numbering.
using Place = std::variant<LatLon, TileKey>;

// "35.681236, 139.767125": six decimals, '.' and '-' whatever the locale,
// so the text pastes into other programs and back into ParsePlace.
QString PlaceText(double latitude, double longitude);

// Reads "latitude, longitude" (a comma and/or blanks between, signs and
// decimals allowed; full-width characters as typed with an input method
// count as their ASCII forms) or a tile "z/x/y". Latitude is within
// +-geometry::MaxLatitude, the band the map shows; longitude within +-180;
// z within 0..MaxPlaceZoom and x, y within the world at z. nullopt for any
// other text, with error (when given) saying in Japanese what is wrong.
std::optional<Place> ParsePlace(const QString& text, QString* error);

constexpr int MaxPlaceZoom = 30;
