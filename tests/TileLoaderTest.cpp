// The loader a view asks for its tiles: what the cache holds comes decoded
// without a request, a damaged file is fetched anew, a new wish sends nothing
// more for what it no longer names, and going away abandons what is held.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <map>
#include <mutex>

#include "tiles/TileLoader.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

namespace {

using demo::HttpReply;
using demo::HttpRequest;

class Loader : public ::testing::Test {
 protected:
  Loader()
      : certificates(demo::Certificates::Make()),
        server(certificates, [this](const HttpRequest& request) { return Answer(request); }) {
    certificates.WriteCaFile(folder.Path("ca.pem"));
    layer = TileLayer{5, 18, QStringLiteral("https://%1/xyz/std/").arg(server.HostAndPort()), ".png", "/std"};
  }

  HttpReply Answer(const HttpRequest&) {
    std::lock_guard lock(mutex);
    HttpReply reply;
    reply.body = support::PaddedPngTile(2000);
    if (holdAll) reply.kind = HttpReply::Kind::Hold;
    return reply;
  }

  std::unique_ptr<TileLoader> Make(bool readOnly = false) {
    platform::HttpOptions options;
    options.stallTimeoutSeconds = 600;
    options.transferTimeoutSeconds = 3600;
    options.userAgent = "tileviewer-test";
    options.caFile = folder.Path("ca.pem");
    options.maxConnectionsPerHost = 1;
    options.maxRequestsPerHost = 1;  // one tile at a time: the rest wait unsent
    return std::make_unique<TileLoader>(
        options, "./Maps", readOnly,
        [this](TileLoader::Loaded loaded) {
          std::lock_guard lock(mutex);
          arrived.push_back(std::move(loaded));
        },
        [](const QString&) {});
  }

  TileLoader::Want WantOf(int column, bool picture = true) {
    return {{0, {12, column, 1612}}, layer, picture};
  }

  bool WaitFor(const std::function<bool()>& done) {
    return support::WaitFor([&] {
      std::lock_guard lock(mutex);
      return done();
    });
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
  std::vector<TileLoader::Loaded> arrived;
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
  loader->Wish({WantOf(3637)}, true);
  EXPECT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 0; }));
  EXPECT_TRUE(server.Requests().empty());

  holdAll = true;
  loader->Wish({WantOf(3637), WantOf(3638), WantOf(3639)});
  ASSERT_TRUE(support::WaitFor([&] { return server.Requests().size() == 1; }));
  // The first one's HEAD is in flight; the others were never sent. None is wanted now.
  loader->Wish({WantOf(3700)});
  // Released once the loader has taken the new wish: only 3700 is on its way then.
  ASSERT_TRUE(support::WaitFor([&] { return loader->OnTheirWay() == 1; }));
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
  QDirIterator files("./Maps", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) ADD_FAILURE() << files.next().toStdString();
  server.Release();
}

}  // namespace
