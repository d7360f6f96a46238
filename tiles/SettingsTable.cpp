/*
 * Turns the setting constants and some literal wording into one list of described keys, then
 * derives the section names and a Markdown table from that list. Text() builds the entries that
 * are plain wording, Of() those backed by a Number, so a changed bound or default reaches the
 * documentation by itself unless words were given in its place. Sections() and MarkdownTable()
 * both walk Keys() from front to back, so the order of its entries is the order of their output.
 * The list is the only shared state and is constant once built; the functions may be called in any
 * order.
 */
#include "tiles/SettingsTable.h"

namespace setting {

namespace {

// Both ends are inclusive and printed without digit grouping: MaxTileBytes gives "1024 to
// 1073741824".
QString Range(const Number& number) { return QStringLiteral("%1 to %2").arg(number.least).arg(number.most); }

// Leaves Key::number null, which marks the entry as a text. The default here is only wording:
// "none" or "the Name" describes a behaviour and is not a value to store.
Key Text(const char* section, const char* key, const char* takes, const char* def, const char* text) {
  return {QLatin1String(section), QLatin1String(key), QString::fromUtf8(takes), QString::fromUtf8(def),
          QString::fromUtf8(text)};
}

// A number, its bounds and default as they are, or in other words where
// they need them.
Key Of(const Number& number, const char* text, const char* bounds = nullptr, const char* def = nullptr) {
  // The entry keeps the address of number, so pass a constant with static lifetime, never a
  // temporary. Bounds and default are replaced separately: OffsetX passes nullptr for the bounds
  // and still shows "0 to 255" beside a default in words.
  return {QLatin1String(number.section), QLatin1String(number.key),
          bounds ? QString::fromUtf8(bounds) : Range(number), def ? QString::fromUtf8(def) : QString::number(number.def),
          QString::fromUtf8(text), &number};
}

}  // namespace

// Built on the first call, which C++ makes safe between threads; the reference stays valid until
// the program's static objects are destroyed.
const std::vector<Key>& Keys() {
  // Some texts lean on the entry before them ("and from the top", "and its height"), so keep such
  // pairs together. Bounds given in words don't follow their Number: a new upper limit for
  // MaxSizeMB has to be typed here as well.
  static const std::vector<Key> keys = {
      Text("Servers", "GsiHost", "a host name, with :port or not", "cyberjapandata.gsi.go.jp",
           "the GSI tile server"),
      Text("Servers", "OsmHost", "a host name, with :port or not", "tile.openstreetmap.org",
           "the OpenStreetMap tile server; another one allows Cash"),
      Text("Servers", "TopoHost", "a host name, with :port or not", "tile.opentopomap.org",
           "the OpenTopoMap tile server; another one allows Cash"),
      Text("Servers", "TermsUrl", "an http or https address", "https://maps.gsi.go.jp/development/ichiran.html",
           "the GSI terms of use the links open"),
      Text("Servers", "CaFile", "a PEM file", "none", "certificates trusted besides the system's"),
      Text("Servers", "UserAgent", "text without control characters", "tileviewer/VERSION (+HOME PAGE)",
           "how the viewer names itself to tile servers"),
      Of(ConnectTimeout, "seconds to make a connection"),
      Of(StallTimeout, "seconds a transfer may move no byte"),
      Of(TransferTimeout, "seconds any one request may take"),
      Of(MaxTileBytes, "the longest answer kept as a tile"),
      Of(MaxConnections, "connections to one tile server at once"),
      Of(MaxRequests, "requests in flight to one tile server at once"),
      Text("Cache", "Root", "a folder, a relative one from the working folder",
           "where the way of running puts it", "the cache folder"),
      Of(ConfirmTiles, "an area download of more tiles asks once more"),
      Of(MinAgeDays, "days a tile without an expiry is fresh at least"),
      Of(MaxAgeDays, "days it is fresh at most", "0 to 36500, not below MinAgeDays"),
      Of(MaxSizeMB, "megabytes the cache is kept within", "0 to 16777216, 0 for no limit"),
      Text("View", "Layer", "a layer's cache folder (std, pale, Jpg, ...)", "std", "the layer shown"),
      Of(ZoomLevel, "the zoom level"),
      Of(CurrentCol, "the column of the tile at the middle of the map", "0 to 2^ZoomLevel - 1"),
      Of(CurrentRow, "the row of that tile", "0 to 2^ZoomLevel - 1"),
      Of(OffsetX, "the middle's pixel in that tile, from the left", nullptr,
         "none: the tile's corner 256 pixels from the map's"),
      Of(OffsetY, "and from the top", nullptr, "none: as OffsetX"),
      Of(MemoryMB, "megabytes of decoded tiles kept in memory"),
      Of(FormTop, "the window's place on the screen, from the top"),
      Of(FormLeft, "and from the left"),
      Of(FormWidth, "the window's width"),
      Of(FormHeight, "and its height"),
      Of(TermsAccepted, "the terms of use were accepted", "any 32-bit integer, non-zero for yes"),
      Of(InitMax, "the window starts maximized", "any 32-bit integer, non-zero for yes"),
      Text("Export", "Folders", "up to 16 absolute folders, separated by ;", "none",
           "the folders exported into, kept by the window: each start removes what a killed export left there"),
      Text("LayerN", "Name", "text", "none: required", "a tile source of one's own, as the layer list names it"),
      Text("LayerN", "Url", "an https address with {z}, {x} and {y} once each, ending in .png, .jpg or .jpeg",
           "none: required", "the address of its tiles"),
      Text("LayerN", "Folder", "1 to 64 letters, digits, - and _, no other layer's", "none: required",
           "its folder under the cache root"),
      Of(LayerMaxZoom, "its highest zoom level"),
      Text("LayerN", "Credit", "text", "the Name", "the tool bar's credit"),
      Text("LayerN", "CreditUrl", "an http or https address", "none", "the page the credit opens"),
      Of(LayerBulk, "whether the server allows area downloads", "0 or 1"),
  };
  return keys;
}

QStringList Sections() {
  QStringList sections;
  // A section is added where it first appears, so even entries of one section that stood apart
  // would name it once.
  for (const Key& key : Keys())
    if (!sections.contains(key.section)) sections << key.section;
  return sections;
}

QString MarkdownTable() {
  QString table = QStringLiteral("| Section | Key | Takes | Default | What it is |\n|---|---|---|---|---|\n");
  for (const Key& key : Keys()) {
    // One arg() call with all five strings fills the places in a single pass, so a "%1" inside a
    // text would stay as it is. Nothing is escaped: a "|" in a text would start another column.
    table += QStringLiteral("| `[%1]` | `%2` | %3 | %4 | %5 |\n").arg(key.section, key.key, key.bounds, key.def, key.text);
  }
  return table;
}

}  // namespace setting
