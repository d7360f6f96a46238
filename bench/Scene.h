#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <vector>

#include "caching/DownloadThread.h"
#include "platform/MessageDialogs.h"
#include "tools/demo/TlsServer.h"

class TFormDounloading;

// What the figures run on: a cached view, settings, a local tile server and
// bulk requests.
namespace bench {

// The program's message boxes go to stderr instead of waiting for a person;
// in place while the object lives.
class StderrMessages : public platform::MessageDialogs {
 public:
  StderrMessages();
  ~StderrMessages() override;
  StderrMessages(const StderrMessages&) = delete;
  StderrMessages& operator=(const StderrMessages&) = delete;

  void Error(const QString& text) override { Note(text); }
  void Information(const QString& text) override { Note(text); }
  void EscapedFailure(const QString& text) override { Note(text); }

  int Count() const { return static_cast<int>(m_texts.size()); }
  // Throws std::runtime_error with the texts shown since count messages.
  void ThrowIfMoreThan(int count, const char* during) const;

 private:
  void Note(const QString& text);
  QStringList m_texts;
};

// Zoom 12 around central Tokyo on the standard map.
constexpr int kViewZoom = 12;
constexpr int kViewColumn = 3637;
constexpr int kViewRow = 1612;

// Makes dir the current directory while the object lives: the viewer's cache
// root ./Maps is relative to it.
class WorkIn {
 public:
  explicit WorkIn(const QString& dir);
  ~WorkIn();
  WorkIn(const WorkIn&) = delete;
  WorkIn& operator=(const WorkIn&) = delete;

 private:
  QString m_previous;
};

// A "Servers" section whose hosts refuse every connection: nothing that is
// not cached can load.
QString RefusingServers();

// Writes a settings file with the terms accepted, the window at its designed
// place and size, the view at kViewZoom/kViewColumn/kViewRow, and servers.
// Throws std::runtime_error naming the file when it cannot be written.
void WriteViewSettings(const QString& path, const QString& serversSection);

// The cells the view shows at the window's designed size (a map of 783 x
// 655): from the old 3 x 3 block's top-left tile, 4 columns and 3 rows.
constexpr int kViewColumns = 4;
constexpr int kViewRows = 3;
constexpr int kViewTiles = 2 * kViewColumns * kViewRows;  // with their elevation tiles

// Caches the view's tiles and its elevation tiles under folder/Maps, with the
// demo servers' bodies; returns their paths as the viewer spells them
// (relative to folder), map tiles first.
QStringList CacheView(const QString& folder);

// An HTTPS tile server on 127.0.0.1 answering every request with one body,
// the connection kept open. It forgets each request as it comes, so a long
// run does not grow it.
class TileServer {
 public:
  // Writes its certificate authority to caFile.
  TileServer(QByteArray body, const QString& caFile);
  TileServer(const TileServer&) = delete;
  TileServer& operator=(const TileServer&) = delete;

  QString HostAndPort() const { return m_server.HostAndPort(); }
  QString BaseUrl() const;  // of the standard map's tiles
  const QString& CaFile() const { return m_caFile; }
  std::int64_t Requests() const { return m_requests.load(); }

 private:
  demo::HttpReply Answer();

  demo::Certificates m_certificates;
  QString m_caFile;
  QByteArray m_body;
  std::atomic<std::int64_t> m_requests{0};
  demo::TlsServer m_server;  // last: stopped before what it uses goes
};

// The body of a standard-map tile of the demo servers.
QByteArray DemoStandardTile();

LevelFlags LevelRange(int from, int to);  // levels from..to ticked, both included

// The standard map's layer with its tiles at baseUrl.
TileLayer StandardLayer(const QString& baseUrl);

// The tiles a bulk run handles, in the worker's order.
std::vector<TileKey> WalkOrder(const std::vector<TileKey>& tiles, const LevelFlags& levels);
std::vector<QByteArray> TileUrls(const QString& baseUrl, const std::vector<TileKey>& tiles);

DownloadRequest BulkRequest(const QString& baseUrl, const QString& caFile, const QString& mapRoot, int zoom,
                            std::vector<TileKey> tiles, const LevelFlags& levels);

// Shows the progress dialog modally for the request, as the "Cash" handler
// does, and presses OK once the run has ended. Returns the seconds from the
// show to the end of the run.
double RunModal(TFormDounloading& dialog, DownloadRequest request, std::int64_t totalTiles);
// Throws, naming what, unless the dialog's run of n tiles downloaded them
// all: its log ends in the end line of a complete run that counted n.
void CheckDownloadedAll(const TFormDounloading& dialog, std::int64_t n, const QString& what);

}  // namespace bench
