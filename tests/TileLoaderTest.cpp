// The loader a view asks for its tiles: what the cache holds comes decoded
// without a request, a damaged file is fetched anew, a new wish sends nothing
// more for what it no longer names, and going away abandons what is held.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QImage>
#include <array>
#include <map>
#include <mutex>
#include <sqlite3.h>

#include "tiles/TileIndex.h"
#include "tiles/TileLoader.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

namespace {

using demo::HttpReply;
using demo::HttpRequest;

// The server calls Answer and the loader calls its arrival callback while the test body runs, so
// both take mutex, and tests poll arrived through the fixture's own WaitFor. A test sets holdAll,
// noAnswer, etag or changedSince to shape the replies, makes a wish, then compares what arrived,
// what was requested and what lies on disk.
class Loader : public ::testing::Test {
 protected:
  // The layer's address can be put together only once the server has a port. The CA file written
  // here is the one Make() gives the client to verify that server by.
  Loader()
      : certificates(demo::Certificates::Make()),
        server(certificates, [this](const HttpRequest& request) { return Answer(request); }) {
    certificates.WriteCaFile(folder.Path("ca.pem"));
    layer = TileLayer{5, 18, QStringLiteral("https://%1/xyz/std/").arg(server.HostAndPort()), ".png", "/std"};
  }

  // The request's method is not looked at, so a HEAD and a GET get the same reply. noAnswer sets
  // just the kind and the rest still runs: a matching If-None-Match then yields status 304 with
  // the kind NoAnswer.
  HttpReply Answer(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    HttpReply reply;
    if (noAnswer) reply.kind = HttpReply::Kind::NoAnswer;
    // The tile as the server has it now: unchanged for a client that names
    // this version, or that has it since before it was made.
    const bool known = !request.Header("If-None-Match").isEmpty() && request.Header("If-None-Match") == etag;
    // If-Modified-Since counts only when no If-None-Match came, as HTTP gives the ETag precedence.
    // The date is not compared; changedSince decides. A request naming "v1" after etag became "v2"
    // is neither known nor since and gets the full tile.
    const bool since = request.Header("If-None-Match").isEmpty() && !request.Header("If-Modified-Since").isEmpty() &&
                       !changedSince;
    if (known || since) {
      reply.status = 304;
      reply.reason = "Not Modified";
      return reply;
    }
    // max-age=3600 sets the expiry an hour ahead, so a tile stored from this reply is fresh for
    // the index. A 304 has already returned above and gets neither header from here.
    reply.headers = {{"ETag", etag}, {"Cache-Control", "max-age=3600"}};
    reply.body = support::PaddedPngTile(2000);
    if (holdAll) reply.kind = HttpReply::Kind::Hold;
    return reply;
  }

  // The loader keeps using the index it is given, so a test declares the index before the loader;
  // the loader is then destroyed first.
  std::unique_ptr<TileLoader> Make(bool readOnly = false, TileIndex* index = nullptr) {
    platform::HttpOptions options;
    // Ten minutes and an hour are far beyond a test's run, so a transfer that ends early was
    // abandoned and did not time out.
    options.stallTimeoutSeconds = 600;
    options.transferTimeoutSeconds = 3600;
    options.userAgent = "tileviewer-test";
    options.caFile = folder.Path("ca.pem");
    options.maxConnectionsPerHost = 1;
    options.maxRequestsPerHost = 1;  // one tile at a time: the rest wait unsent
    auto loader = std::make_unique<TileLoader>(
        options, "./Maps", readOnly,
        [this](TileLoader::Loaded loaded) {
          std::lock_guard lock(mutex);
          arrived.push_back(std::move(loaded));
        },
        [](const QString&) {});
    if (index) loader->SetIndex(index, {});
    return loader;
  }

  // Zoom 12 and row 1612 are fixed, so the column alone tells the tiles of a test apart. With
  // picture false the loader has to make sure of the file but hands over no image.
  TileLoader::Want WantOf(int column, bool picture = true) {
    return {{0, {12, column, 1612}}, layer, picture};
  }

  // The lock is taken anew for each poll and not for the whole wait; held throughout, it would
  // block Answer and the arrival callback, and the condition could never come true. The condition
  // must not lock mutex itself, since std::mutex is not recursive.
  bool WaitFor(const std::function<bool()>& done) {
    return support::WaitFor([&] {
      std::lock_guard lock(mutex);
      return done();
    });
  }

  // Requests as "METHOD target If-None-Match|If-Modified-Since?".
  QStringList Asked() const {
    // The date in If-Modified-Since differs from run to run, so it is reduced to the word "since".
    // A request with only that header reads "GET /xyz/std/12/3637/1612.png |since", one with only
    // an ETag ends in "v1"|.
    QStringList list;
    for (const HttpRequest& r : server.Requests())
      list << QString::fromLatin1(r.method + " " + r.target + " " + r.Header("If-None-Match") + "|" +
                                  (r.Header("If-Modified-Since").isEmpty() ? "" : "since"));
    return list;
  }

  QStringList Targets() const {
    QStringList list;
    for (const HttpRequest& r : server.Requests()) list << QString::fromLatin1(r.method + " " + r.target);
    return list;
  }

  support::WorkingFolder folder;
  demo::Certificates certificates;
  std::mutex mutex;
  bool holdAll = false;
  bool noAnswer = false;
  QByteArray etag = "\"v1\"";
  bool changedSince = false;  // answers If-Modified-Since with the tile
  std::vector<TileLoader::Loaded> arrived;
  // Declared after mutex, etag and the flags, so it is destroyed before them: its handler reads
  // them for as long as the server runs.
  demo::TlsServer server;
  TileLayer layer;
};

TEST_F(Loader, CachedTilesComeDecodedWithoutARequestAndMissingOnesAreFetched) {
  support::WriteTile("./Maps/std/12/3637/1612.png", qRgb(10, 20, 30));
  auto loader = Make();
  loader->Wish({WantOf(3637), WantOf(3638)});
  ASSERT_TRUE(WaitFor([&] { return arrived.size() == 2; }));
  EXPECT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 0; }));
  std::map<int, TileLoader::Loaded> byColumn;
  // The cached and the fetched tile may arrive in either order, so they are looked up by column.
  for (TileLoader::Loaded& loaded : arrived) byColumn[loaded.key.tile.column] = loaded;
  EXPECT_EQ(byColumn[3637].result, TileResult::Cached);
  EXPECT_EQ(byColumn[3637].picture.pixel(5, 5), qRgb(10, 20, 30));
  EXPECT_EQ(byColumn[3638].result, TileResult::Fetched);
  EXPECT_FALSE(byColumn[3638].picture.isNull()) << "decoded from the bytes that came";
  EXPECT_EQ(Targets(), (QStringList{"HEAD /xyz/std/12/3638/1612.png", "GET /xyz/std/12/3638/1612.png"}));
  EXPECT_TRUE(QFile::exists("./Maps/std/12/3638/1612.png"));
}

TEST_F(Loader, ADamagedCachedTileIsFetchedAnewAndATileOfNoPictureIsOnlyMadeSureOf) {
  QDir().mkpath("./Maps/std/12/3637");
  QFile damaged("./Maps/std/12/3637/1612.png");
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
  // 1500 bytes is more than the 1000 from which the store takes a file as usable, so size alone
  // would pass this one. What gives it away is that it is no picture.
  damaged.write(QByteArray(1500, 'x'));
  damaged.close();
  support::WriteTile("./Maps/std/12/3639/1612.png", qRgb(1, 2, 3));
  auto loader = Make();
  loader->Wish({WantOf(3637), WantOf(3639, false)});
  ASSERT_TRUE(WaitFor([&] { return arrived.size() == 2; }));
  for (const TileLoader::Loaded& loaded : arrived) {
    if (loaded.key.tile.column == 3637) {
      EXPECT_EQ(loaded.result, TileResult::Refetched);
      EXPECT_FALSE(loaded.picture.isNull());
    } else {
      EXPECT_EQ(loaded.result, TileResult::Cached);
      EXPECT_TRUE(loaded.picture.isNull()) << "not decoded";
    }
  }
}

TEST_F(Loader, CacheOnlyFetchesNothingAndANewWishDropsWhatWasNotSent) {
  auto loader = Make();
  // The second argument restricts the wish to the cache: the missing tile is given up without a
  // request and nothing arrives for it, which is why arrived later holds one entry only.
  loader->Wish({WantOf(3637)}, true);
  EXPECT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 0; }));
  EXPECT_TRUE(server.Requests().empty());

  holdAll = true;
  loader->Wish({WantOf(3637), WantOf(3638), WantOf(3639)});
  // With one request per host, exactly one HEAD reaches the server and is held; 3638 and 3639 wait
  // unsent.
  ASSERT_TRUE(support::WaitFor([&] { return server.Requests().size() == 1; }));
  // The first one's HEAD is in flight; the others were never sent. None is wanted now.
  loader->Wish({WantOf(3700)});
  // Released once the loader has taken the new wish: only 3700 is on its way then.
  ASSERT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 1; }));
  // holdAll is still set, so the HEAD and GET of 3700 complete only if this call also lets later
  // held replies go.
  server.Release();
  ASSERT_TRUE(WaitFor([&] { return arrived.size() == 1; }));
  EXPECT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 0; }));
  EXPECT_EQ(arrived[0].key.tile.column, 3700);
  EXPECT_EQ(Targets(), (QStringList{"HEAD /xyz/std/12/3637/1612.png", "HEAD /xyz/std/12/3700/1612.png",
                                    "GET /xyz/std/12/3700/1612.png"}))
      << "no GET after the HEAD of a tile no longer wanted";
  EXPECT_TRUE(QFile::exists("./Maps/std/12/3700/1612.png"));
}

TEST_F(Loader, GoingAwayWithATransferHeldLeavesNothingHalfWritten) {
  holdAll = true;
  auto loader = Make();
  loader->Wish({WantOf(3637)});
  ASSERT_TRUE(support::WaitFor([&] { return server.Requests().size() == 1; }));
  // The time limits are far off: only abandoning the transfer lets this return.
  loader.reset();
  // Hidden files are listed too because the name of a temporary file starts with a dot.
  QDirIterator files("./Maps", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) ADD_FAILURE() << files.next().toStdString();
  server.Release();
}

// A tile cached a month ago, with no row in the index: stale by its file's time.
void WriteOldTile(const QString& path, QRgb colour) {
  support::WriteTile(path, colour);
  QFile file(path);
  // A failed ASSERT leaves this helper but not the test that called it. The file has to be open
  // for setFileTime to work.
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-30), QFileDevice::FileModificationTime));
}

// A file that cannot be opened reads as empty, so a tile that has vanished compares unequal to its
// earlier bytes.
QByteArray Bytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST_F(Loader, AStaleTileShowsAtOnceAndOneConditionalGetKeepsItOrBringsTheNewOne) {
  const QString path = "./Maps/std/12/3637/1612.png";
  struct Case {
    const char* guards;
    bool changed;
    TileResult then;  // of a second hand-over; Cached: none came
  } const cases[] = {
      {"unchanged on the server: a 304, nothing rewritten, nothing handed over again", false, TileResult::Cached},
      {"changed on the server: the new picture on disk and handed over", true, TileResult::Updated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    // Both cases share one fixture. Removing the whole tree also removes the index database in it,
    // so the tile has no row again and is judged by its file's time.
    QDir("./Maps").removeRecursively();
    WriteOldTile(path, qRgb(10, 20, 30));
    const QByteArray old = Bytes(path);
    server.ClearRequests();
    arrived.clear();
    changedSince = c.changed;
    {
      TileIndex index("./Maps", [](const QString& message) { ADD_FAILURE() << message.toStdString(); });
      auto loader = Make(false, &index);
      loader->Wish({WantOf(3637)});
      ASSERT_TRUE(WaitFor([&] { return !arrived.empty(); }));
      EXPECT_EQ(arrived[0].result, TileResult::Cached);
      EXPECT_EQ(arrived[0].picture.pixel(5, 5), qRgb(10, 20, 30)) << "the old tile at once";
      ASSERT_TRUE(support::WaitFor([&] { return server.Requests().size() == 1 && loader->OnTheirWay() == 0; }));
      // The row may be written a little after the transfer ends, hence the wait. Answer puts no
      // Cache-Control on its 304, yet an unchanged tile must get an expiry in the future too.
      ASSERT_TRUE(support::WaitFor([&] {
        const std::optional<TileRecord> row = index.Find("std", {12, 3637, 1612});
        return row && row->expires > QDateTime::currentSecsSinceEpoch();
      })) << "fresh again for the index";
      if (c.then == TileResult::Updated) {
        ASSERT_TRUE(WaitFor([&] { return arrived.size() == 2; }));
      }
      // With the loader gone nothing more can arrive or be asked, so the counts below are final.
      loader.reset();
      EXPECT_EQ(Asked(), QStringList{"GET /xyz/std/12/3637/1612.png |since"}) << "no HEAD; the file's time asked";
      if (c.then == TileResult::Updated) {
        ASSERT_EQ(arrived.size(), 2u);
        EXPECT_EQ(arrived[1].result, TileResult::Updated);
        // This is the colour of the picture that Answer sends, unlike the 10, 20, 30 of the old
        // file.
        EXPECT_EQ(arrived[1].picture.pixel(5, 5), qRgb(90, 160, 220));
        EXPECT_EQ(Bytes(path), support::PaddedPngTile(2000));
        EXPECT_EQ(index.Find("std", {12, 3637, 1612})->etag, "\"v1\"");
      } else {
        EXPECT_EQ(arrived.size(), 1u);
        EXPECT_EQ(Bytes(path), old);
      }
    }
    // Fresh now: a new start shows it without asking.
    server.ClearRequests();
    TileIndex index("./Maps", [](const QString&) {});
    auto loader = Make(false, &index);
    loader->Wish({WantOf(3637)});
    // arrived was not cleared for the second start: one tile was handed over before if unchanged
    // and two if changed, so one more makes 2 or 3.
    ASSERT_TRUE(WaitFor([&] { return arrived.size() == (c.changed ? 3u : 2u); }));
    EXPECT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 0; }));
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST_F(Loader, ATileWithAnETagIsAskedByItAndOfflineAStaleTileStillShows) {
  const QString path = "./Maps/std/12/3637/1612.png";
  support::WriteTile(path, qRgb(10, 20, 30));
  const QByteArray old = Bytes(path);
  TileIndex index("./Maps", [](const QString&) {});
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  // The third value is the expiry, ten seconds ago. The file itself was written just now, so it is
  // the row that makes the tile stale, and its ETag is what the request must name.
  index.Stored("std", {12, 3637, 1612}, {"\"v1\"", {}, now - 10, now - 100000, 0, false});

  noAnswer = true;
  auto loader = Make(false, &index);
  loader->Wish({WantOf(3637)});
  ASSERT_TRUE(WaitFor([&] { return !arrived.empty(); }));
  EXPECT_EQ(arrived[0].picture.pixel(5, 5), qRgb(10, 20, 30));
  ASSERT_TRUE(support::WaitFor([&] { return server.Requests().size() == 1; }));
  EXPECT_EQ(Asked(), QStringList{"GET /xyz/std/12/3637/1612.png \"v1\"|"});
  loader.reset();  // the question goes unanswered
  EXPECT_EQ(arrived.size(), 1u) << "no failure for a tile on screen";
  EXPECT_EQ(Bytes(path), old);
  EXPECT_TRUE(index.Find("std", {12, 3637, 1612}).has_value());
}

TEST_F(Loader, RefreshAsksAfterFreshTilesAtOnceAndFetchesTheMissing) {
  support::WriteTile("./Maps/std/12/3637/1612.png", qRgb(10, 20, 30));
  TileIndex index("./Maps", [](const QString&) {});
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  // An expiry 100000 seconds ahead makes the row fresh, so the plain wish below sends nothing and
  // only Refresh asks.
  index.Stored("std", {12, 3637, 1612}, {"\"v1\"", {}, now + 100000, now, 0, false});
  auto loader = Make(false, &index);
  loader->Wish({WantOf(3637)});
  ASSERT_TRUE(WaitFor([&] { return arrived.size() == 1; }));
  EXPECT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 0; }));
  EXPECT_TRUE(server.Requests().empty()) << "fresh";

  // The row still names "v1", so the conditional GET no longer matches and brings the whole tile.
  etag = "\"v2\"";
  loader->Refresh({WantOf(3637), WantOf(3638)});
  ASSERT_TRUE(WaitFor([&] { return arrived.size() == 3; }));
  std::map<int, TileResult> results;
  // Entry 0 is the cached tile from the first wish; the refresh accounts for entries 1 and 2.
  for (size_t i = 1; i < arrived.size(); ++i) results[arrived[i].key.tile.column] = arrived[i].result;
  EXPECT_EQ(results[3637], TileResult::Updated);
  EXPECT_EQ(results[3638], TileResult::Fetched);
  QStringList asked = Asked();
  // The requests for the two tiles may interleave, so they are compared sorted. The tile on disk
  // takes one conditional GET, the missing one a HEAD and a plain GET.
  asked.sort();
  EXPECT_EQ(asked, (QStringList{"GET /xyz/std/12/3637/1612.png \"v1\"|", "GET /xyz/std/12/3638/1612.png |",
                                "HEAD /xyz/std/12/3638/1612.png |"}));
  loader.reset();
  // Flush comes after the loader is gone, when no further row can be handed to the index, and
  // before the rows are read back.
  index.Flush();
  EXPECT_EQ(index.Find("std", {12, 3637, 1612})->etag, "\"v2\"");
  EXPECT_EQ(index.Find("std", {12, 3638, 1612})->etag, "\"v2\"");
}

TEST_F(Loader, AnIndexStillOpeningHoldsNoTileBackAndItsStaleTilesAreAskedAfterOnceItIsOpen) {
  const QString path = "./Maps/std/12/3637/1612.png";
  support::WriteTile(path, qRgb(10, 20, 30));
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  {
    // This first index makes the database and its expired row, and closes at the end of the block
    // so that the connection below can take the file.
    TileIndex made("./Maps", [](const QString&) {});
    made.Stored("std", {12, 3637, 1612}, {"\"v1\"", {}, now - 10, now - 100000, 0, false});
  }
  // Another program holds the whole file, so the open waits for it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open("./Maps/tileindex.db", &other), SQLITE_OK);
  // In WAL mode BEGIN EXCLUSIVE alone would still let readers in, hence the exclusive locking
  // mode. The UPDATE gives each row its own value back: a write that changes nothing.
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE tiles SET shown = shown;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Any message fails the test: waiting for a held file is not to be reported as an error.
  TileIndex index("./Maps", [](const QString& message) { ADD_FAILURE() << message.toStdString(); });
  auto loader = Make(false, &index);
  loader->Wish({WantOf(3637)});
  ASSERT_TRUE(WaitFor([&] { return !arrived.empty(); })) << "shown while the index is held";
  EXPECT_EQ(arrived[0].result, TileResult::Cached);
  EXPECT_FALSE(index.HasOpened());
  EXPECT_TRUE(server.Requests().empty());

  // In exclusive locking mode the end of the transaction does not give up the file lock; closing
  // the connection does.
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(support::WaitFor([&] { return server.Requests().size() == 1; }));
  EXPECT_EQ(Asked(), QStringList{"GET /xyz/std/12/3637/1612.png \"v1\"|"}) << "judged by its row once open";
}

// Stand-ins for the zoom 12 tile at column `column`, row 1612: its levels
// up to six above, nearest first, then its four children.
TileLoader::Want StandInsFor(const TileLayer& layer, int column) {
  const TileKey tile{12, column, 1612};
  TileLoader::StandIns reads;
  for (int up = 1; up <= 6; ++up) reads.above.push_back({12 - up, column >> up, 1612 >> up});
  for (const TileKey& child : tile.Children()) reads.below.push_back(child);
  return {{0, tile}, layer, true, std::move(reads)};
}

QString TextOf(const TileLoader::Loaded& loaded) {
  return loaded.key.tile.Text() + (loaded.picture.isNull() ? QStringLiteral(" none") : QStringLiteral(" picture"));
}

// The nearest level above that the cache holds serves, read once for every
// want it stands in for; deeper levels are not read, nor the children, and
// nothing is asked of the server, a stale tile included, nor made on disk.
TEST_F(Loader, AStandInIsTheNearestCachedLevelAboveReadOnceAndNeverAskedFor) {
  WriteOldTile("./Maps/std/10/909/403.png", qRgb(10, 20, 30));
  support::WriteTile("./Maps/std/9/454/201.png", qRgb(1, 2, 3));
  for (const TileKey& child : TileKey{12, 3637, 1612}.Children())
    support::WriteTile(QStringLiteral("./Maps/std/%1.png").arg(child.Text()), qRgb(4, 5, 6));
  TileIndex index("./Maps", [](const QString& message) { ADD_FAILURE() << message.toStdString(); });
  auto loader = Make(false, &index);
  loader->Wish({StandInsFor(layer, 3637), StandInsFor(layer, 3639)});
  ASSERT_TRUE(WaitFor([&] { return arrived.size() == 3; }));
  EXPECT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 0; }));
  QStringList handed;
  for (const TileLoader::Loaded& loaded : arrived) {
    handed << TextOf(loaded);
    EXPECT_TRUE(loaded.standIn) << loaded.key.tile.Text().toStdString();
    EXPECT_TRUE(loaded.result == TileResult::Cached || loaded.result == TileResult::NotKept)
        << "no failure: " << loaded.key.tile.Text().toStdString();
    if (!loaded.picture.isNull()) {
      EXPECT_EQ(loaded.picture.pixel(5, 5), qRgb(10, 20, 30));
    }
  }
  handed.sort();  // a picture comes once decoded, after the tiles found missing
  EXPECT_EQ(handed.join(", ").toStdString(), "10/909/403 picture, 11/1818/806 none, 11/1819/806 none");
  EXPECT_FALSE(QFileInfo::exists("./Maps/std/11")) << "no folder made for a tile only looked for";

  loader->Refresh({StandInsFor(layer, 3637)});  // F5 asks after the view's own tiles only
  ASSERT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 0; }));
  loader.reset();
  EXPECT_EQ(arrived.size(), 3u);
  EXPECT_TRUE(server.Requests().empty()) << Targets().join(", ").toStdString();
}

TEST_F(Loader, ChildrenStandInWhereNoLevelAboveIsCachedAndNothingWhereTheTileItselfIs) {
  const std::array<TileKey, 4> children = TileKey{12, 3637, 1612}.Children();
  support::WriteTile(QStringLiteral("./Maps/std/%1.png").arg(children[0].Text()), qRgb(4, 5, 6));
  support::WriteTile(QStringLiteral("./Maps/std/%1.png").arg(children[3].Text()), qRgb(7, 8, 9));
  // 3638's own tile is cached, and its parent: its stand-ins are not read.
  support::WriteTile("./Maps/std/12/3638/1612.png", qRgb(10, 20, 30));
  support::WriteTile("./Maps/std/11/1819/806.png", qRgb(1, 2, 3));
  auto loader = Make();
  loader->Wish({WantOf(3638), StandInsFor(layer, 3637), StandInsFor(layer, 3638)}, true);
  ASSERT_TRUE(WaitFor([&] { return arrived.size() == 11; }));
  EXPECT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 0; }));
  std::map<QString, QString> handed;
  for (const TileLoader::Loaded& loaded : arrived) {
    EXPECT_EQ(loaded.standIn, loaded.key.tile.zoom != 12) << loaded.key.tile.Text().toStdString();
    handed[loaded.key.tile.Text()] = TextOf(loaded);
  }
  EXPECT_EQ(handed.size(), 11u) << "each once";
  EXPECT_EQ(handed["12/3638/1612"], "12/3638/1612 picture");
  for (int up = 1; up <= 6; ++up) {
    const QString above = TileKey{12 - up, 3637 >> up, 1612 >> up}.Text();
    EXPECT_EQ(handed[above], above + " none");
  }
  EXPECT_EQ(handed[children[0].Text()], children[0].Text() + " picture");
  EXPECT_EQ(handed[children[1].Text()], children[1].Text() + " none");
  EXPECT_EQ(handed[children[3].Text()], children[3].Text() + " picture");
  EXPECT_EQ(handed.count("11/1819/806"), 0u) << "read for a tile that is cached itself";
}

// A stand-in that does not decode is no failure and is never fetched; as any
// cached tile that does not decode, it leaves a cache that can be written.
TEST_F(Loader, AStandInThatDoesNotDecodeIsNeitherAFailureNorFetched) {
  struct Case {
    const char* guards;
    bool readOnly;
    bool fileStays;
  } const cases[] = {
      {"a cache that can be written keeps nothing undecodable", false, false},
      {"a cache only read is left as it is", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    arrived.clear();
    QDir().mkpath("./Maps/std/11/1818");
    QFile damaged("./Maps/std/11/1818/806.png");
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write(QByteArray(1500, 'x'));
    damaged.close();
    auto loader = Make(c.readOnly);
    TileLoader::Want want = StandInsFor(layer, 3637);
    want.standIns->above.resize(1);
    want.standIns->below.clear();
    loader->Wish({want});
    ASSERT_TRUE(WaitFor([&] { return arrived.size() == 1; }));
    EXPECT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 0; }));
    loader.reset();
    EXPECT_TRUE(arrived[0].standIn);
    EXPECT_TRUE(arrived[0].picture.isNull());
    EXPECT_EQ(arrived[0].result, TileResult::NotKept);
    EXPECT_EQ(QFile::exists("./Maps/std/11/1818/806.png"), c.fileStays);
    EXPECT_TRUE(server.Requests().empty());
  }
}

// A stand-in handed over and not taken in yet is counted, but keeps nothing
// out of a wish made meanwhile: the same tile's own lookup (a level just
// read as a child's stand-in and now viewed) is still asked for.
TEST(HandedOver, AStandInOnItsWayKeepsTheTilesOwnLookupInTheWish) {
  const TileLayer layer{5, 18, "https://127.0.0.1:9/xyz/std/", ".png", "/std"};
  const LayerTileKey key{0, {13, 7274, 3224}};
  const TileLoader::Want own{key, layer, true};
  TileLoader::Want standIn{key, layer, true, TileLoader::StandIns{{{12, 3637, 1612}}, {}}};
  TileLoader::Loaded read{key, TileResult::NotKept, {}, {}};
  read.standIn = true;

  TileLoader::HandedOver handed;
  handed.Add(read);
  EXPECT_EQ(handed.Count(), 1);
  EXPECT_EQ(handed.Without({own, standIn}).size(), 2u);

  handed.Add(TileLoader::Loaded{key, TileResult::NoAnswer, {}, {}});
  EXPECT_EQ(handed.Count(), 2);
  const std::vector<TileLoader::Want> left = handed.Without({own, standIn});
  ASSERT_EQ(left.size(), 1u) << "the tile's own answer is on its way";
  EXPECT_TRUE(left[0].standIns);

  handed.Remove(read);
  handed.Remove(TileLoader::Loaded{key, TileResult::NoAnswer, {}, {}});
  EXPECT_EQ(handed.Count(), 0);
}

}  // namespace
