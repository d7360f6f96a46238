#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "platform/HttpClient.h"
#include "tiles/Freshness.h"
#include "tiles/SettingsTable.h"

namespace platform {
class IniFile;
}
struct TileKey;
class MBTilesReader;

// The credit a layer's licence asks for, and the page with its terms.
struct LayerCredit {
  QString text;
  QString url;  // empty: none to open
};

// One tile layer: its zoom range, the address prefix of its tiles (ending
// with "/"), the file extension with its dot, and its cache sub-directory
// with a leading separator. A layer whose tiles are no pictures names the
// layer shown in its place. A layer of one's own server has an address
// template instead of the prefix; its prefix is then only the server's root.
struct TileLayer {
  int MinZoom = 0;
  int MaxZoom = 0;
  QString BaseUrl;
  QString FileExt;
  QString SubDir;
  int ShownBy = -1;  // index in the table of the layer drawn instead; -1: its own tiles
  QString Name{};    // in the layer list
  LayerCredit Credit{};
  QString BulkRefusal{};  // what the user is told when area downloads are not allowed; empty: they are
  QString UrlTemplate{};  // "https://host/{z}/{x}/{y}.png"; empty: BaseUrl + "z/x/y" + FileExt
  // A layer opened from an MBTiles file: its tiles are read from it alone,
  // never fetched and never cached, and it has no cache folder.
  std::shared_ptr<const MBTilesReader> File{};
};

// The built-in layers come first, always at these places; layers of one's
// own servers follow them.
constexpr int BuiltInLayerCount = 10;
constexpr int ElevationLayerIndex = 7;
constexpr int OsmLayerIndex = 8;
constexpr int TopoLayerIndex = 9;
using LayerTable = std::vector<TileLayer>;

// Where the tiles come from. Read from the settings file's "Servers"
// section; never written by the program.
struct ServerSettings {
  QString gsiHost = QStringLiteral("cyberjapandata.gsi.go.jp");
  QString osmHost = QStringLiteral("tile.openstreetmap.org");
  QString topoHost = QStringLiteral("tile.opentopomap.org");
  QString termsUrl = QStringLiteral("https://maps.gsi.go.jp/development/ichiran.html");
  QString caFile;  // empty: the system's trusted roots only
  // Names the program, its version and where it is from, as tile servers ask.
  QString userAgent = QStringLiteral("tileviewer/" TILEVIEWER_VERSION " (+" TILEVIEWER_HOMEPAGE ")");
  int connectTimeoutSeconds = setting::ConnectTimeout.def;  // "ConnectTimeout": a connection must be made within this
  // "StallTimeout": a transfer that moves no byte this long is abandoned
  int stallTimeoutSeconds = setting::StallTimeout.def;
  // "TransferTimeout": no request takes longer, however it trickles
  int transferTimeoutSeconds = setting::TransferTimeout.def;
  qint64 maxTileBytes = setting::MaxTileBytes.def;  // "MaxTileBytes": a longer answer is refused and nothing kept
  int maxConnections = setting::MaxConnections.def;  // "MaxConnections": to one host at once
  int maxRequests = setting::MaxRequests.def;  // "MaxRequests": in flight to one host at once
};

// Reads the "Servers" section. A value that is not acceptable (a host that is
// more than a host name with an optional port, a terms address that is not
// http or https, a user agent with control characters) is reported through
// report with a message naming the key, and the default is used instead. So
// is a number outside its bounds (setting::Keys()), or no number, with
// platform's OutOfBoundsMessage. A missing key or an empty value is the
// default, unsaid.
ServerSettings ReadServerSettings(const platform::IniFile& settings,
                                  const std::function<void(const QString&)>& report);

bool IsHostWithOptionalPort(const QString& text);

// How a cache request goes. Read from the settings file's "Cache" section.
struct CacheSettings {
  int confirmTiles = setting::ConfirmTiles.def;  // "ConfirmTiles": a request of more tiles asks once more
  QString root;              // "Root": the cache folder; empty: where the program's way of running puts it
  int memoryMB = setting::MemoryMB.def;  // "[View] MemoryMB": decoded tiles kept in memory, 1 to 4096 MB
  int minAgeDays = setting::MinAgeDays.def;  // "MinAgeDays": a tile without explicit expiry is fresh at least this long
  int maxAgeDays = setting::MaxAgeDays.def;  // "MaxAgeDays": and at most this long
  int maxSizeMB = setting::MaxSizeMB.def;  // "MaxSizeMB": the tree is kept within this; 0: no limit
};

// Reads the "Cache" section and the view's MemoryMB; a number outside its
// bounds, or no number, is reported through report as the servers' numbers
// are, and the default used instead; both ages are, naming MaxAgeDays, when
// it is below MinAgeDays.
CacheSettings ReadCacheSettings(const platform::IniFile& settings,
                                const std::function<void(const QString&)>& report);
// The freshness bounds the settings give.
FreshnessBounds BoundsOf(const CacheSettings& cache);

// How the HTTP client of every fetching thread talks to these servers.
platform::HttpOptions HttpOptionsFor(const ServerSettings& servers);

// The texts of the built-in layers' list, in table order.
const QStringList& LayerNames();

// The built-in layers.
LayerTable MakeLayerTable(const ServerSettings& servers);
// The built-in layers, then those of the settings' [Layer1], [Layer2], ...
// sections, read in number order up to the first number missing. A section
// with a value that is not acceptable is reported once through report,
// naming the section and the key, and left out; the others are kept. Its
// numbers have defaults instead: a MaxZoom or Bulk outside its bounds is
// reported as the servers' numbers are, and the layer kept with the default.
LayerTable MakeLayerTable(const ServerSettings& servers, const platform::IniFile& settings,
                          const std::function<void(const QString&)>& report);
// A tile's address from a layer's template: its numbers in decimal in the
// places of {z}, {x} and {y}; nothing else of the template is read.
QString OwnTileUrl(const QString& urlTemplate, const TileKey& tile);
// The layers of those sections alone; taken is the folders already used.
std::vector<TileLayer> ReadOwnLayers(const platform::IniFile& settings, const QStringList& taken,
                                     const std::function<void(const QString&)>& report);

// A layer's cache folder without its leading separator ("std"): the name the
// settings keep; and the layer of such a name, -1 for none.
QString FolderOf(const TileLayer& layer);
int LayerOfFolder(const LayerTable& layers, const QString& folder);

// A built-in layer's credit; for an index outside the built-ins, the GSI
// layers' credit. A table's layers carry theirs.
LayerCredit CreditOf(int layerIndex, const ServerSettings& servers);

// Where OpenStreetMap and OpenTopoMap state their rules.
QString OsmCopyrightUrl();
QString OsmTilePolicyUrl();
QString TopoAboutUrl();

// OpenStreetMap's own tile servers, which forbid downloading an area for
// offline use; a tile server of one's own is another host.
bool IsPublicOsmHost(const ServerSettings& servers);
// Whether the provider of a built-in layer, as the settings reach it, forbids
// a bulk download: OpenStreetMap's and OpenTopoMap's own servers.
bool ForbidsBulkDownload(int layerIndex, const ServerSettings& servers);
// What the user is told when it does: the provider's rule and how to use one's own server.
QString BulkDownloadRefusal(int layerIndex = OsmLayerIndex);
// What the user is told for a layer of one's own whose section does not allow it.
QString OwnLayerBulkRefusal(const QString& section);
