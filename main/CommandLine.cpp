/*
 * Turns the program's arguments into one CommandLine value and builds the texts a run without a
 * window prints. ParseCommandLine walks the arguments once, and the small parsers it calls hand
 * back an error text that is empty on success. An export then goes through CheckExportLayer, which
 * finds the layer's index, and ExportJobOf, which needs that index to fill the writer's job. Once
 * the writer has finished, ExportSummary or ExportProblem words its result. Nothing here writes a
 * file or prints; the texts go back to the caller.
 */
#include "main/CommandLine.h"

#include <QDir>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <tuple>

#include "tiles/SettingsTable.h"
#include "tiles/TileStore.h"

namespace {

const QString kExport = QStringLiteral("--export-mbtiles");
const QString kLayer = QStringLiteral("--layer");
const QString kZoom = QStringLiteral("--zoom");
const QString kArea = QStringLiteral("--area");
const QString kBox = QStringLiteral("--bbox");
const QString kForce = QStringLiteral("--force");

// Decimal digits only, few enough for an int.
bool ParseNumber(QStringView text, int& value) {
  // Nine digits reach at most 999999999, which an int holds; a tenth could overflow the sum below.
  if (text.isEmpty() || text.size() > 9) return false;
  value = 0;
  for (const QChar c : text) {
    // Compared with the ASCII digits, so a sign, a space or another script's digits are refused
    // and the value cannot be negative.
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c.unicode() - u'0');
  }
  return true;
}

QString ParseZooms(const QString& text, ExportArguments& arguments) {
  const QStringList parts = text.split(u'-');
  // One level is written as "7-7": a bare "7" splits into one part, and "-7" leaves an empty MIN
  // that ParseNumber refuses.
  if (parts.size() != 2 || !ParseNumber(parts[0], arguments.minZoom) || !ParseNumber(parts[1], arguments.maxZoom))
    return QStringLiteral("%1 %2 is not MIN-MAX").arg(kZoom, text);
  if (arguments.minZoom > arguments.maxZoom) return QStringLiteral("%1 %2 goes from high to low").arg(kZoom, text);
  // Deeper tiles have numbers past an int.
  if (arguments.maxZoom > 30) return QStringLiteral("%1 %2 goes past zoom 30").arg(kZoom, text);
  return {};
}

QString ParseArea(const QString& text, ExportArguments& arguments) {
  // Empty items are kept by the split, so a trailing comma as in "5/28/12," is an error and not
  // ignored.
  for (const QString& item : text.split(u',')) {
    const QStringList parts = item.split(u'/');
    TileKey tile;
    if (parts.size() != 3 || !ParseNumber(parts[0], tile.zoom) || !ParseNumber(parts[1], tile.column) ||
        !ParseNumber(parts[2], tile.row))
      return QStringLiteral("%1: \"%2\" is not a tile Z/X/Y").arg(kArea, item);
    if (!tile.InWorld()) return QStringLiteral("%1: tile %2 is outside the world").arg(kArea, tile.Text());
    // Tiles are kept in the order given, repeats included, and their zoom is not compared with
    // --zoom, which may come later on the line.
    arguments.area.push_back(tile);
  }
  return {};
}

// Degrees, west < east and south < north.
struct Box {
  double west = 0, south = 0, east = 0, north = 0;
};

// Plain decimals as people write degrees: no exponent, no "nan" or "inf".
bool ParseDegrees(const QString& text, double& value) {
  // Takes "12", "12.", ".5" and "-7.25"; refuses "1e3", a lone "." and a decimal comma.
  static const QRegularExpression pattern(QStringLiteral(R"(^[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)$)"));
  if (!pattern.match(text).hasMatch()) return false;
  // In the C locale's form whatever the user's; a digit string past the
  // double range gives infinity, out of every range below.
  value = text.toDouble() + 0.0;
  return true;
}

// Checks form and range value by value, so the first bad one is named, and only then compares the
// edges with each other. The box is written before those comparisons; use it only when the
// returned text is empty.
QString ParseBox(const QString& text, Box& box) {
  const QStringList parts = text.split(u',');
  if (parts.size() != 4) return QStringLiteral("%1 %2 is not WEST,SOUTH,EAST,NORTH").arg(kBox, text);
  static const char* const kNames[] = {"WEST", "SOUTH", "EAST", "NORTH"};
  double values[4] = {};
  for (int i = 0; i < 4; ++i) {
    const QString part = parts[i].trimmed();
    const QLatin1String name(kNames[i]);
    if (!ParseDegrees(part, values[i]))
      return QStringLiteral("%1: %2 \"%3\" is not a number of degrees").arg(kBox, name, part);
    // Even places are longitudes (WEST, EAST), odd ones latitudes (SOUTH, NORTH).
    const double limit = i % 2 == 0 ? 180.0 : 90.0;
    // Written as "not within" so that infinity, and any value that does not compare, fails too.
    if (!(std::fabs(values[i]) <= limit))
      return QStringLiteral("%1: %2 %3 is outside -%4 to %4").arg(kBox, name, part).arg(limit);
  }
  box = {values[0], values[1], values[2], values[3]};
  // Equal edges are refused as well: a box without width or height has no inside to meet a tile.
  if (!(box.west < box.east))
    return QStringLiteral("%1: WEST %2 is not west of EAST %3 (a box across 180° is two exports)")
        .arg(kBox, parts[0].trimmed(), parts[2].trimmed());
  if (!(box.south < box.north))
    return QStringLiteral("%1: SOUTH %2 is not south of NORTH %3").arg(kBox, parts[1].trimmed(), parts[3].trimmed());
  // Only a box wholly beyond the limit is refused. One from 80 to 90 north passes, and TilesOfBox
  // cuts it at the map's end.
  if (box.south >= geometry::MaxLatitude || box.north <= -geometry::MaxLatitude)
    return QStringLiteral("%1: the box lies beyond 85.0511° north or south, where the map ends").arg(kBox);
  return {};
}

// The most tiles a box is listed as; more would take memory beyond reason
// (a box along the whole world at zoom 30 has a billion tiles on its edges).
constexpr std::size_t kMostBoxTiles = 1'000'000;

// The tiles at zoom whose inside the box's inside meets, as the fewest
// tiles of that zoom or above: four tiles that make one above are given as
// that one, which holds the same tiles from the zoom on. A country at a
// deep zoom is so the tiles along its edges, not millions. Empty when that
// is more than kMostBoxTiles.
std::vector<TileKey> TilesOfBox(const Box& box, int zoom) {
  // Tiles along one side of the world at this zoom: 8 at zoom 3.
  const double side = std::ldexp(1.0, zoom);
  // Longitude in tile units from the west: at zoom 3, 0° gives 4.0 and 180° gives 8.0, one past
  // the last column, which span brings back to 7.
  const auto x = [side](double longitude) { return std::clamp((longitude + 180.0) / 360.0 * side, 0.0, side); };
  // Web Mercator rows, counted from the north, so a higher latitude gives a smaller number. The
  // latitude is clamped first because the projection runs off to infinity at the poles.
  const auto y = [side](double latitude) {
    const double radians =
        std::clamp(latitude, -geometry::MaxLatitude, geometry::MaxLatitude) * std::numbers::pi / 180.0;
    return std::clamp((1.0 - std::asinh(std::tan(radians)) / std::numbers::pi) / 2.0 * side, 0.0, side);
  };
  // Zoom <= 30: every number here fits 64 bits, and a tile's an int.
  const std::int64_t lastTile = (std::int64_t{1} << zoom) - 1;
  // Turns a stretch in tile units into its first and last tile: 2.3 to 4.0 gives 2 and 3. The last
  // is held at or above the first, so even a box so narrow that both edges round to the same
  // number gives one tile.
  const auto span = [lastTile](double from, double to, std::int64_t& first, std::int64_t& last) {
    first = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(from)), 0, lastTile);
    // A box edge on a tile's edge does not touch the tile beyond it.
    last = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(to)) - 1, first, lastTile);
  };
  std::int64_t west = 0, east = 0, north = 0, south = 0;
  span(x(box.west), x(box.east), west, east);
  // North goes first, since rows grow southward.
  span(y(box.north), y(box.south), north, south);

  std::vector<TileKey> tiles;
  bool tooMany = false;
  // Walks down the tile tree from the tile that is the whole world, keeping a tile as soon as the
  // box's range holds all of it. It takes itself as a parameter because a lambda cannot call
  // itself by name.
  const auto cover = [&](const auto& self, const TileKey& tile) -> void {
    if (tooMany) return;
    const int below = zoom - tile.zoom;
    // The columns and rows this tile spans at the wanted zoom. Tile 1/1/0 seen at zoom 3 has below
    // = 2, so it spans columns 4 to 7 and rows 0 to 3.
    const std::int64_t left = std::int64_t{tile.column} << below;
    const std::int64_t right = ((std::int64_t{tile.column} + 1) << below) - 1;
    const std::int64_t top = std::int64_t{tile.row} << below;
    const std::int64_t bottom = ((std::int64_t{tile.row} + 1) << below) - 1;
    if (right < west || left > east || bottom < north || top > south) return;
    // A tile kept whole is not descended into, so no ground is listed twice. At the wanted zoom a
    // tile spans just itself and is either outside or wholly inside, which ends the recursion
    // there.
    if (left >= west && right <= east && top >= north && bottom <= south) {
      // Exactly kMostBoxTiles tiles still pass; the next one sets the flag, and the calls still
      // pending return at once.
      tooMany = tiles.size() == kMostBoxTiles;
      if (!tooMany) tiles.push_back(tile);
      return;
    }
    for (const TileKey& child : tile.Children()) self(self, child);
  };
  cover(cover, TileKey(0, 0, 0));
  // Empty can stand for "too many" because span yields at least one tile in each direction, so a
  // finished walk has something to list.
  if (tooMany) return {};
  // The walk finds tiles branch by branch, with zooms mixed; sorting puts the largest tiles first,
  // then goes by column and row.
  std::sort(tiles.begin(), tiles.end(), [](const TileKey& a, const TileKey& b) {
    return std::tie(a.zoom, a.column, a.row) < std::tie(b.zoom, b.column, b.row);
  });
  return tiles;
}

// Starts from a fresh CommandLine, so options and files read before the error are not passed on.
CommandLine Wrong(const QString& error) { return {CommandLine::Action::Error, error, {}, {}}; }

// The layers whose tiles an export can write.
QStringList PictureFolders(const LayerTable& layers) {
  QStringList folders;
  for (const TileLayer& layer : layers)
    if (!TilePictureSignature(layer.FileExt).isEmpty()) folders << FolderOf(layer);
  return folders;
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments) {
  CommandLine command;
  bool help = false;
  bool version = false;
  QStringList given;  // the export's options, in order
  // Refers into the result, so the parsers below fill the returned value directly.
  ExportArguments& exported = command.exportMBTiles;
  // Held aside until the loop ends, since turning it into tiles needs MIN and --zoom may follow
  // --bbox.
  Box box;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
      help = true;
      continue;
    }
    if (argument == QLatin1String("--version")) {
      version = true;
      continue;
    }
    // Anything else that is no option is a file to open.
    if (!argument.startsWith(u'-') || argument == QLatin1String("-")) {
      command.files << argument;
      continue;
    }
    const bool takesValue =
        argument == kExport || argument == kLayer || argument == kZoom || argument == kArea || argument == kBox;
    if (!takesValue && argument != kForce) return Wrong(QStringLiteral("unknown option %1").arg(argument));
    // Applies to the export's options only; --help or --version may be repeated.
    if (given.contains(argument)) return Wrong(QStringLiteral("%1 is given twice").arg(argument));
    given << argument;
    if (argument == kForce) {
      exported.force = true;
      continue;
    }
    // An option where its value should be is a value left out.
    if (i + 1 == arguments.size() || arguments[i + 1].startsWith(QLatin1String("--")) || arguments[i + 1].isEmpty()) {
      // Only two dashes mark a missing value, so "--bbox -5,40,3,51" keeps its negative WEST.
      const char* wanted = argument == kExport  ? "FILE"
                           : argument == kLayer ? "FOLDER"
                           : argument == kZoom  ? "MIN-MAX"
                           : argument == kBox   ? "WEST,SOUTH,EAST,NORTH"
                                                : "Z/X/Y";
      return Wrong(QStringLiteral("%1 needs %2").arg(argument, QLatin1String(wanted)));
    }
    // Moves past the value, or the next round would take it for a file or an option.
    const QString& value = arguments[++i];
    QString wrong;
    if (argument == kExport) exported.file = value;
    if (argument == kLayer) exported.folder = value;
    if (argument == kZoom) wrong = ParseZooms(value, exported);
    if (argument == kArea) wrong = ParseArea(value, exported);
    if (argument == kBox) wrong = ParseBox(value, box);
    if (!wrong.isEmpty()) return Wrong(wrong);
  }
  // Names the first option given: "--force" alone reports that --force is only for
  // --export-mbtiles.
  if (!given.isEmpty() && !given.contains(kExport))
    return Wrong(QStringLiteral("%1 is only for %2").arg(given.front(), kExport));
  if (!given.isEmpty() && !command.files.isEmpty())
    return Wrong(QStringLiteral("%1 opens no file: %2").arg(kExport, command.files.front()));
  // Help and version come before the checks for missing options, so "--export-mbtiles a --help"
  // shows the help though --layer is absent.
  if (help) {
    command.action = CommandLine::Action::Help;
  } else if (version) {
    command.action = CommandLine::Action::Version;
  } else if (!given.isEmpty()) {
    for (const QString& needed : {kLayer, kZoom})
      if (!given.contains(needed)) return Wrong(QStringLiteral("%1 needs %2").arg(kExport, needed));
    // Equal means both or neither; exactly one must give the area.
    if (given.contains(kArea) == given.contains(kBox))
      return Wrong(given.contains(kArea) ? QStringLiteral("%1 and %2 both give the area; give one").arg(kArea, kBox)
                                         : QStringLiteral("%1 needs %2 or %3").arg(kExport, kArea, kBox));
    if (given.contains(kBox)) {
      // The list holds tiles at MIN or above it, so a lower MIN means fewer tiles along the box's
      // edges and can bring it under the bound.
      exported.area = TilesOfBox(box, exported.minZoom);
      if (exported.area.empty())
        return Wrong(QStringLiteral("%1: at zoom %2 the box is more than %3 tiles to list; give a lower MIN")
                         .arg(kBox)
                         .arg(exported.minZoom)
                         .arg(kMostBoxTiles));
    }
    command.action = CommandLine::Action::ExportMBTiles;
  }
  return command;
}

// layerIndex is set even when a problem is returned, and is negative for an unknown folder; use it
// only when the text is empty.
QString CheckExportLayer(const ExportArguments& arguments, const LayerTable& layers, int& layerIndex) {
  layerIndex = LayerOfFolder(layers, arguments.folder);
  if (layerIndex < 0)
    return QStringLiteral("%1 %2 is no layer's folder; the layers are %3")
        .arg(kLayer, arguments.folder, PictureFolders(layers).join(QStringLiteral(", ")));
  const TileLayer& layer = layers[static_cast<size_t>(layerIndex)];
  // The whole range must lie within the layer's; it is not trimmed to fit.
  if (arguments.minZoom < layer.MinZoom || arguments.maxZoom > layer.MaxZoom)
    return QStringLiteral("%1 %2-%3 is outside the %4 layer's zooms %5-%6")
        .arg(kZoom)
        .arg(arguments.minZoom)
        .arg(arguments.maxZoom)
        .arg(arguments.folder)
        .arg(layer.MinZoom)
        .arg(layer.MaxZoom);
  return {};
}

// Call it only after CheckExportLayer found nothing wrong: layerIndex is used unchecked, and a
// negative one would become a huge index.
MBTilesExport ExportJobOf(const ExportArguments& arguments, const LayerTable& layers, int layerIndex,
                          const QString& cacheRoot) {
  MBTilesExport job;
  job.file = arguments.file;
  job.mapRoot = cacheRoot;
  job.layer = layers[static_cast<size_t>(layerIndex)];
  // Name and credit are read from job.layer, so it has to be set first.
  job.layerName = job.layer.Name;
  job.credit = job.layer.Credit;
  job.minZoom = arguments.minZoom;
  job.maxZoom = arguments.maxZoom;
  job.area = arguments.area;
  job.force = arguments.force;
  return job;
}

QString ExportSummary(const MBTilesResult& result, const TileLayer& layer) {
  QString lines = QStringLiteral("%1 tiles written, %2 not in the cache\n").arg(result.written).arg(result.notInCache);
  if (const QString notice = SurveyActNoticeInEnglish(layer); !notice.isEmpty()) lines += notice + u'\n';
  return lines;
}

QString ExportProblem(const MBTilesResult& result) {
  if (result.fileThere) return QStringLiteral("%1; add %2 to replace it").arg(result.problem, kForce);
  return result.problem;
}

QString UsageText() {
  return QStringLiteral(
      "usage: tileviewer [--help] [--version] [FILE.mbtiles...]\n"
      // One line a form, as the manual page's synopsis takes them.
      "       tileviewer --export-mbtiles FILE --layer FOLDER --zoom MIN-MAX "
      "(--area Z/X/Y[,Z/X/Y...] | --bbox WEST,SOUTH,EAST,NORTH) [--force]\n");
}

namespace {

// The keys of each section of the settings file, on lines of at most 80.
QString SettingsSummary() {
  QString text = QStringLiteral("Settings (every key's bounds and default: tileviewer(1), SETTINGS):\n");
  constexpr int kKeysAt = 13;
  for (const QString& section : setting::Sections()) {
    // Keys start at column 13: "  [Cache]" has 9 characters, is padded to 12 and gets a space. A
    // longer section name is not cut but pushes its keys to the right.
    QString line = QStringLiteral("  [%1]").arg(section).leftJustified(kKeysAt - 1) + u' ';
    bool first = true;
    for (const setting::Key& key : setting::Keys()) {
      if (key.section != section) continue;
      // The 1 is the space before the key: a 10-letter key still fits after 69 characters (80) but
      // wraps after 70. The first key of a line is placed whatever its length, so no line is left
      // without a key.
      if (!first && line.size() + 1 + key.key.size() > 80) {
        text += line + u'\n';
        line = QString(kKeysAt, u' ');
        first = true;
      }
      line += (first ? QString() : QStringLiteral(" ")) + key.key;
      first = false;
    }
    text += line + u'\n';
  }
  return text;
}

}  // namespace

QString HelpText(const FileLocations& where, const QString& cacheRoot) {
  const auto shown = [](const QString& path) { return QDir::toNativeSeparators(QDir::cleanPath(QDir(path).absolutePath())); };
  // The four values go in by one arg call, so a "%1" within a path is left as it is. The layers
  // listed come from default server settings, not from the user's own [LayerN] sections.
  return UsageText() + QStringLiteral(
                           "\n"
                           "A map-tile viewer for GSI, OpenStreetMap and OpenTopoMap tiles, with an offline cache.\n"
                           "\n"
                           "  FILE.mbtiles               show an MBTiles file as a layer after the\n"
                           "                             others: read only, never fetched (also Ctrl+O)\n"
                           "  -h, --help                 show this text and exit\n"
                           "      --version              show the version and exit\n"
                           "      --export-mbtiles FILE  write an area's cached tiles to FILE, an MBTiles\n"
                           "                             file for phone apps and GIS, and exit; nothing\n"
                           "                             is fetched\n"
                           "      --layer FOLDER         the layer, by its cache folder:\n"
                           "                             %4\n"
                           "                             or a [LayerN] section's Folder\n"
                           "      --zoom MIN-MAX         the zoom levels to write; the file tells those\n"
                           "                             the cache held\n"
                           "      --area Z/X/Y,...       the area's tiles, each with every tile under it\n"
                           "      --bbox W,S,E,N         or the area as a box in degrees (WGS84), west\n"
                           "                             below east: the tiles at MIN that it touches,\n"
                           "                             up to 85.0511 north and south\n"
                           "      --force                replace FILE when it is there already\n"
                           "\n"
                           "On this machine (%1):\n"
                           "  settings  %2\n"
                           "  cache     %3\n"
                           "\n"
                           "Portable: the settings beside the program, the cache under the working\n"
                           "folder; when a settings file lies beside the program or its folder can be\n"
                           "written to, and it is not installed (in /usr/bin, /usr/local/bin).\n"
                           "Installed: the user's own folders. Root in the settings' [Cache] section\n"
                           "names another cache folder.\n"
                           "\n")
                           .arg(where.portable ? QStringLiteral("portable") : QStringLiteral("installed"),
                                shown(where.settingsPath), shown(cacheRoot),
                                PictureFolders(MakeLayerTable(ServerSettings{})).join(QStringLiteral(", "))) +
         SettingsSummary();
}

QString VersionText() { return QStringLiteral("tileviewer %1\n").arg(QStringLiteral(TILEVIEWER_VERSION)); }

// The caller passes the three values in. One that is not empty is enough; whether that display
// answers is not tried here.
QString NoDisplayReason(const QString& qpaPlatform, const QString& x11Display, const QString& waylandDisplay) {
  if (!qpaPlatform.isEmpty() || !x11Display.isEmpty() || !waylandDisplay.isEmpty()) return QString();
  return QStringLiteral("tileviewer: no display to show the window on: neither DISPLAY nor WAYLAND_DISPLAY is set");
}
