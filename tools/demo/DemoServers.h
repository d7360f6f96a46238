#pragma once

#include <QByteArray>
#include <QRgb>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/demo/TlsServer.h"

// Stand-ins for the three tile servers, on 127.0.0.1 over real TLS, serving
// tiles made up on the spot. The demo points the viewer at them; the tests
// use them to watch what the viewer asks for and to answer as they please.
namespace demo {

enum class DemoServer { Gsi, Osm, Topo };

// The body a demo server sends for a request target such as
// "/xyz/std/5/28/12.png" (GSI) or "/5/28/12.png" (OSM, Topo); nullopt when
// that server has no such tile (unknown layer or extension, zoom outside the
// layer's range, column or row outside 0 .. 2^zoom - 1). The same target
// always gives the same bytes. Zoom ranges: std, pale, seamlessphoto 2..18;
// english 5..11; blank, dem, dem_png 2..14; experimental_bvmap 4..17;
// OSM 2..18; Topo 2..17.
std::optional<QByteArray> DemoTileBody(DemoServer server, const QByteArray& target);

// The elevation tiles ("dem_png" and "dem") hold, for pixel (px, py) of tile
// (z, x, y), these values. Every tile has no-data pixels in its top-left
// 16 x 16 corner and negative elevations in its bottom-right 16 x 16 corner.
bool DemoElevationIsNoData(int z, int x, int y, int px, int py);
// What a GSI decoder reads there: a multiple of 0.01 m, and 0 for no data.
double DemoElevationMetres(int z, int x, int y, int px, int py);
// The pixel's colour in the PNG, 0xffRRGGBB with 65536 R + 256 G + B
// encoding the elevation in centimetres (2^23: no data; above it: negative,
// counted down from 2^24).
QRgb DemoElevationRgb(int z, int x, int y, int px, int py);

class DemoServers {
 public:
  // Makes a certificate authority, writes it as a PEM file into caDirectory
  // (created if missing) and starts the three servers. Throws
  // std::runtime_error naming the file or the OpenSSL failure.
  explicit DemoServers(const QString& caDirectory);
  ~DemoServers();  // Stop()
  DemoServers(const DemoServers&) = delete;
  DemoServers& operator=(const DemoServers&) = delete;

  QString GsiHost() const;   // "127.0.0.1:<port>"
  QString OsmHost() const;
  QString TopoHost() const;
  QString CaFile() const;    // absolute path of the PEM file
  QString Host(DemoServer server) const;

  // Writes GsiHost, OsmHost, TopoHost and CaFile into the section "Servers"
  // of the settings file, leaving every other line as it was. Throws
  // platform::ToolkitError when the file cannot be written.
  void WriteServersSection(const QString& iniPath) const;

  // Asked first for every request of all three servers (tell them apart by
  // the Host header); nullopt lets the request get its generated tile. Runs
  // on the servers' threads, several at once; an empty function removes it.
  using Override = std::function<std::optional<HttpReply>(const HttpRequest&)>;
  void SetOverride(Override override);

  std::vector<HttpRequest> Requests(DemoServer server) const;  // in arrival order
  void ClearRequests();

  // For what the wrapper does not cover: held replies, connection counts.
  TlsServer& Tls(DemoServer server);

  void Stop();  // closes all three; joins their threads

 private:
  HttpReply Answer(DemoServer server, const HttpRequest& request) const;
  TlsServer* ServerFor(DemoServer server) const;

  QString m_caFile;
  mutable std::mutex m_overrideMutex;
  std::shared_ptr<const Override> m_override;  // copied out under the lock, called without it
  // Declared last: destroyed first, so no server thread outlives what it uses.
  std::unique_ptr<TlsServer> m_gsi;
  std::unique_ptr<TlsServer> m_osm;
  std::unique_ptr<TlsServer> m_topo;
};

}  // namespace demo
