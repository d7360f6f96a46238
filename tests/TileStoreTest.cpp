// The cache tree and the fetch sequence, against a real TLS server.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <QDateTime>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utime.h>

#include "platform/AtomicFile.h"
#include "tiles/CacheContents.h"
#include "tiles/FetchEngine.h"
#include "tiles/TileIndex.h"
#include "tiles/TileLoader.h"
#include "tiles/TileStore.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

namespace {

using demo::HttpReply;
using demo::HttpRequest;

// A PNG's signature, then filler: the store judges only the first bytes.
const QByteArray kTile = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(1492, 't');

// A server whose answer per request target the test sets; by default every
// tile is there.
class Store : public ::testing::Test {
 protected:
  // The CA file is written before the engine is built from options that name it, so the client can
  // check the server's certificate against the authority that issued it. The store gets the engine
  // by reference, and its folder messages end up in directoryMessages.
  Store()
      : certificates(demo::Certificates::Make()),
        server(certificates, [this](const HttpRequest& request) { return Answer(request); }) {
    certificates.WriteCaFile(folder.Path("ca.pem"));
    options.userAgent = "tileviewer-test";
    options.caFile = folder.Path("ca.pem");
    options.connectTimeoutSeconds = 5;
    options.stallTimeoutSeconds = 5;
    http = std::make_unique<FetchEngine>(options);
    store = std::make_unique<TileStore>(*http, [this](const QString& message) { directoryMessages << message; });
    // The address already ends in a slash and the folder name starts with one. Tile {5, 28, 12} is
    // thus asked for at /xyz/std/5/28/12.png and kept at ./Maps/std/5/28/12.png.
    layer = TileLayer{5, 18, QStringLiteral("https://%1/xyz/std/").arg(server.HostAndPort()), ".png", "/std"};
  }

  // The key is the method, one space and the target, such as "HEAD /xyz/std/5/28/12.png", so HEAD
  // and GET of one tile can be answered differently. A key that is not in the map gets a default
  // reply with kTile's 1500 bytes. The lock lets a test change the replies while the server is
  // running.
  HttpReply Answer(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    const auto found = replies.find(request.method + " " + request.target);
    if (found != replies.end()) return found->second;
    HttpReply ok;
    ok.body = kTile;
    return ok;
  }

  // A second call with the same key replaces the first answer. Tests use this to let a tile fail
  // once and then be delivered.
  void Reply(const QByteArray& methodAndTarget, HttpReply reply) {
    std::lock_guard lock(mutex);
    replies[methodAndTarget] = std::move(reply);
  }

  // The body is HTML, so it could not pass for a PNG even if the client looked at it despite the
  // status.
  static HttpReply Status(int status, const QByteArray& reason) {
    HttpReply reply;
    reply.status = status;
    reply.reason = reason;
    reply.body = "<html>not a tile</html>";
    return reply;
  }

  // A single tile: every outcome, a failure too, is a value.
  EnsuredTile Ensured(int z, int x, int y) {
    // Declared outside the macro because EXPECT_NO_THROW puts its statement in a block of its own.
    // The path is checked for every outcome, so a failed or refused tile must still report where
    // it would have been kept.
    EnsuredTile ensured;
    EXPECT_NO_THROW(ensured = store->EnsureLayerTile("./Maps", layer, {z, x, y}));
    EXPECT_EQ(ensured.path, TilePath("./Maps", layer, {z, x, y}));
    return ensured;
  }
  TileResult Ensure(int z, int x, int y) { return Ensured(z, x, y).result; }

  // Gives the requests in the order the server recorded them, as "METHOD target", so one list
  // comparison checks both the order and that nothing extra was asked.
  QStringList Requests() const {
    QStringList list;
    for (const HttpRequest& r : server.Requests()) list << QString::fromLatin1(r.method + " " + r.target);
    return list;
  }

  // No temporary file of a failed download may stay beside the tile.
  QStringList FilesIn(const QString& dir) const {
    // Hidden is needed because the temporary files' names start with a dot. System adds what Files
    // alone leaves out, such as dangling links and FIFOs.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
  }

  // The order of these members matters. The server's callback uses mutex and replies, so both are
  // declared before it: they exist when it starts and are destroyed after it. The store is
  // declared after the engine it refers to, and so goes first.
  support::WorkingFolder folder;
  demo::Certificates certificates;
  std::mutex mutex;
  std::map<QByteArray, HttpReply> replies;
  demo::TlsServer server;
  platform::HttpOptions options;
  std::unique_ptr<FetchEngine> http;
  std::unique_ptr<TileStore> store;
  TileLayer layer;
  QStringList directoryMessages;
};

TEST(TilePaths, PlainDecimalWithSigns) {
  const TileLayer std{5, 18, "https://h/xyz/std/", ".png", "/std"};
  const TileLayer photo{5, 18, "https://h/", ".jpg", "/Jpg"};
  EXPECT_EQ(TilePath("./Maps", std, {5, 28, 12}), "./Maps/std/5/28/12.png");
  // The lowest int is written as a subtraction because 2147483648 does not fit an int and the
  // minus sign is a separate operator. The row must come out with all its digits and its sign.
  EXPECT_EQ(TilePath("./Maps", photo, {13, -1, -2147483647 - 1}), "./Maps/Jpg/13/-1/-2147483648.jpg");
  EXPECT_EQ(TileUrl(std, {5, 28, 12}), "https://h/xyz/std/5/28/12.png");
  EXPECT_EQ(TileUrl(photo, {18, 232000, 103000}), "https://h/18/232000/103000.jpg");
}

TEST_F(Store, MissingTileIsFetchedWithHeadThenGetAndKept) {
  EXPECT_EQ(Ensure(5, 28, 12), TileResult::Fetched);
  QFile file("./Maps/std/5/28/12.png");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), kTile);
  EXPECT_EQ(Requests(), (QStringList{"HEAD /xyz/std/5/28/12.png", "GET /xyz/std/5/28/12.png"}));
  // The first call left 1500 bytes on disk, so this one is answered from the file. The request
  // count below must still be the two from before.
  EXPECT_EQ(Ensure(5, 28, 12), TileResult::Cached);
  EXPECT_EQ(Requests().size(), 2) << "a usable tile costs no request";
  EXPECT_EQ(FilesIn("./Maps/std/5/28"), QStringList{"12.png"});
}

// A file already in the cache is judged by its size here: 1000 bytes of 'x' are no PNG and still
// count as cached. One byte less and the tile is fetched again, as Refetched because a file was
// there.
TEST_F(Store, UsableFromExactlyOneThousandBytes) {
  struct Case {
    int size;
    TileResult result;
  } const cases[] = {{1000, TileResult::Cached}, {999, TileResult::Refetched}, {0, TileResult::Refetched}};
  for (const Case& c : cases) {
    support::WriteTile("./Maps/std/6/1/1.png", 0);  // makes the directories
    QFile file("./Maps/std/6/1/1.png");
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QByteArray(c.size, 'x'));
    // Closing flushes QFile's buffer. Without it the store could see a size of 0 and the 1000-byte
    // case would fail.
    file.close();
    EXPECT_EQ(Ensure(6, 1, 1), c.result) << c.size;
    // A cached file keeps its 1000 bytes, while a refetched one must have grown to kTile's 1500,
    // which shows that the broken file was really replaced.
    EXPECT_EQ(QFileInfo("./Maps/std/6/1/1.png").size(), c.result == TileResult::Cached ? c.size : kTile.size()) << c.size;
  }
}

TEST_F(Store, RefusedTilesLeaveNoFile) {
  struct Case {
    const char* what;
    int status;
    const char* reason;
  } const cases[] = {
      {"not found", 404, "Not Found"},
      {"moved permanently is no redirect to follow", 301, "Moved Permanently"},
      {"temporary redirect", 307, "Temporary Redirect"},
      {"see other", 303, "See Other"},
      {"server error at HEAD", 500, "Internal Server Error"},
  };
  int row = 0;
  for (const Case& c : cases) {
    ++row;
    HttpReply reply = Status(c.status, c.reason);
    // Every row carries a Location, even 404 and 500, so a client that followed it would show up
    // as a second request in the count below.
    reply.headers.append({"Location", "https://" + server.HostAndPort().toLatin1() + "/elsewhere.png"});
    // The row number is the tile's y, so each case has a tile of its own: the 404 is 7/1/1 and the
    // 301 is 7/1/2. Only the HEAD is set; a GET would be answered with a good tile and leave a
    // file behind.
    Reply("HEAD /xyz/std/7/1/" + QByteArray::number(row) + ".png", reply);
    // Forgets the earlier rows' requests, so the count below is this row's alone.
    server.ClearRequests();
    EXPECT_EQ(Ensure(7, 1, row), TileResult::NotOnServer) << c.what;
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("./Maps/std/7/1/%1.png").arg(row))) << c.what;
    EXPECT_EQ(Requests().size(), 1) << c.what << ": one HEAD, nothing followed";
  }
  // A broken file deleted first still reports that the server had nothing.
  QFile broken("./Maps/std/7/1/1.png");
  // The column folder is there because the calls above made it, refused or not. The 404 for 7/1/1
  // is still set, and five bytes are under the 1000 needed, so the store drops the file and then
  // finds no replacement.
  broken.open(QIODevice::WriteOnly);
  broken.write("short");
  broken.close();
  EXPECT_EQ(Ensure(7, 1, 1), TileResult::NotOnServer);
  EXPECT_FALSE(QFileInfo::exists("./Maps/std/7/1/1.png"));
  EXPECT_TRUE(FilesIn("./Maps/std/7/1").isEmpty());
}

TEST_F(Store, FailedGetLeavesNoFileAndTheNextCallFetchesAgain) {
  struct Case {
    const char* what;
    HttpReply reply;
    const char* message;  // part of the failure's text
    platform::FailureKind kind;
  };
  HttpReply cut;
  // The full body would be 5500 bytes with a valid PNG start. Neither the signature nor the size
  // is at fault, so the failure can only come from the transfer ending early.
  cut.body = kTile + QByteArray(4000, 'c');
  cut.kind = HttpReply::Kind::CutShort;
  const Case cases[] = {
      {"server error", Status(500, "Internal Server Error"), "500 Internal Server Error",
       platform::FailureKind::HttpStatus},
      {"not found at GET", Status(404, "Not Found"), "404", platform::FailureKind::HttpStatus},
      // Only the HEAD's 302 is followed.
      {"redirect at GET", Status(302, "Found"), "302", platform::FailureKind::Redirect},
      {"body cut short", cut, "/xyz/std/8/1/", platform::FailureKind::CutTransfer},
  };
  int row = 0;
  for (const Case& c : cases) {
    ++row;
    const QByteArray target = "/xyz/std/8/1/" + QByteArray::number(row) + ".png";
    // Only the GET is overridden. The HEAD gets the default answer, so the fetch passes its first
    // step and fails at the second, which gives Failed where a refused HEAD gives NotOnServer.
    Reply("GET " + target, c.reply);
    const EnsuredTile failed = Ensured(8, 1, row);
    EXPECT_EQ(failed.result, TileResult::Failed) << c.what;
    EXPECT_EQ(failed.failure.kind, c.kind) << c.what << ": " << failed.problem.toStdString();
    EXPECT_TRUE(failed.problem.contains(QString::fromLatin1(c.message))) << c.what << ": " << failed.problem.toStdString();
    EXPECT_TRUE(failed.problem.contains(QString::fromLatin1(target))) << c.what << ": names the address";
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("./Maps/std/8/1/%1.png").arg(row))) << c.what;
    // Once the server delivers, the tile counts as missing, not as broken.
    Reply("GET " + target, HttpReply{200, "OK", {}, kTile});
    // Fetched, not Refetched, proves that the failed attempt left nothing at the tile's path.
    EXPECT_EQ(Ensure(8, 1, row), TileResult::Fetched) << c.what;
  }
  // The four rows leave 1.png to 4.png. A fifth name would be a temporary file left by one of the
  // failed downloads.
  EXPECT_EQ(FilesIn("./Maps/std/8/1").size(), 4) << FilesIn("./Maps/std/8/1").join(",").toStdString();
}

// An empty signature means there is nothing to compare a body with, so such a layer takes any
// content. The comparison ignores case but needs the dot: ".PNG" finds the PNG signature, "png"
// finds none.
TEST(TilePictureSignatures, ByTheLayersExtensionInAnyCase) {
  const QByteArray png("\x89PNG\r\n\x1a\n", 8);
  const QByteArray jpeg("\xff\xd8\xff", 3);
  struct Case {
    const char* ext;
    QByteArray signature;
  } const cases[] = {
      {".png", png},   {".PNG", png},  {".jpg", jpeg}, {".JPEG", jpeg},
      {".pbf", {}},    // no picture: kept as it comes
      {"", {}},        // no extension at all
      {"png", {}},     // the layer's extension carries its dot
  };
  for (const Case& c : cases) EXPECT_EQ(TilePictureSignature(c.ext), c.signature) << c.ext;
}

// A body of another kind than the layer's is no tile: a value, never kept.
TEST_F(Store, BodyThatIsNoPictureOfTheLayersKindIsRejected) {
  HttpReply page;
  // The page is 2013 bytes long and comes with a good status, so neither size nor status can be
  // the reason for the rejection. Only its first bytes differ from the PNG signature.
  page.body = "<html>" + QByteArray(2000, 'h') + "</html>";
  Reply("GET /xyz/std/8/2/1.png", page);
  const EnsuredTile rejected = Ensured(8, 2, 1);
  EXPECT_EQ(rejected.result, TileResult::Rejected);
  EXPECT_TRUE(rejected.problem.contains("/xyz/std/8/2/1.png")) << rejected.problem.toStdString();
  // The listing includes hidden files, so the temporary file must be gone as well as the tile.
  EXPECT_TRUE(FilesIn("./Maps/std/8/2").isEmpty());
}

TEST_F(Store, Found302IsAskedAgainAndTheCookieGoesWithTheGet) {
  const QByteArray target = "/xyz/std/9/3/4.png";
  HttpReply found = Status(302, "Found");
  // The Location is a bare path, so the client has to resolve it against the tile's own host.
  found.headers.append(qMakePair(QByteArray("Location"), QByteArray("/auth/ok")));
  found.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("session=abc123; Path=/")));
  Reply("HEAD " + target, found);
  HttpReply ok;
  Reply("HEAD /auth/ok", ok);
  // The expected sequence is HEAD for the tile, answered with 302 and a cookie, then HEAD
  // /auth/ok, then GET for the tile with that cookie. The redirect serves only to pass the check;
  // the picture still comes from the tile's address.
  EXPECT_EQ(Ensure(9, 3, 4), TileResult::Fetched);
  const std::vector<HttpRequest> requests = server.Requests();
  // An ASSERT, because the lines below index the list and must not run when it is shorter.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "HEAD /auth/ok");
  EXPECT_EQ(requests[2].method + " " + requests[2].target, "GET " + target) << "the tile's own address";
  EXPECT_EQ(requests[2].Header("Cookie"), "session=abc123");

  // A second HEAD that fails passes its failure on, and no file is made.
  Reply("HEAD /xyz/std/9/3/5.png", found);
  // Replaces the good answer for /auth/ok. Tile 9/3/5 is redirected there and meets the 403, which
  // counts as Failed, whereas a 404 to the tile's first HEAD counts as NotOnServer.
  Reply("HEAD /auth/ok", Status(403, "Forbidden"));
  const EnsuredTile forbidden = Ensured(9, 3, 5);
  EXPECT_EQ(forbidden.result, TileResult::Failed);
  EXPECT_TRUE(forbidden.problem.contains("403")) << forbidden.problem.toStdString();
  EXPECT_EQ(forbidden.failure.kind, platform::FailureKind::HttpStatus) << "the target's own failure";
  EXPECT_FALSE(QFileInfo::exists("./Maps/std/9/3/5.png"));

  // A Location of another scheme is refused by the client: a failure.
  HttpReply plain = Status(302, "Found");
  // Same host and path as the redirect that worked, with only the scheme changed from https to
  // http, so the scheme alone causes the refusal. The message must name the tile's address.
  plain.headers.append({"Location", "http://" + server.HostAndPort().toLatin1() + "/auth/ok"});
  Reply("HEAD /xyz/std/9/3/6.png", plain);
  const EnsuredTile otherScheme = Ensured(9, 3, 6);
  EXPECT_EQ(otherScheme.result, TileResult::Failed);
  EXPECT_TRUE(otherScheme.problem.contains("/xyz/std/9/3/6.png")) << otherScheme.problem.toStdString();
  EXPECT_EQ(otherScheme.failure.kind, platform::FailureKind::Redirect) << otherScheme.problem.toStdString();
  EXPECT_FALSE(QFileInfo::exists("./Maps/std/9/3/6.png"));
}

TEST_F(Store, ManyTilesOverOneKeptOpenConnection) {
  for (int x = 0; x < 20; ++x) EXPECT_EQ(Ensure(10, x, 7), TileResult::Fetched);
  EXPECT_EQ(server.ConnectionCount(), 1);
  // Twenty tiles at one HEAD and one GET each make 40 requests, all of them over the single
  // connection counted above.
  EXPECT_EQ(server.Requests().size(), 40u);
}

TEST_F(Store, DirectoryAtTheTilePathFailsWithItsMessage) {
  // mkpath makes the last part too, so 6.png itself is a directory. Unlike a broken file or a
  // link, it is not cleared away to make room: the call fails and the directory must still be
  // there at the end.
  QDir().mkpath("./Maps/std/11/5/6.png");
  const EnsuredTile ensured = Ensured(11, 5, 6);
  EXPECT_EQ(ensured.result, TileResult::Failed);
  EXPECT_EQ(ensured.failure.kind, platform::FailureKind::CannotCreate);
  EXPECT_EQ(ensured.problem, QStringLiteral("ファイル ./Maps/std/11/5/6.png を作成できません (同じ名前のフォルダーがあります)"));
  EXPECT_TRUE(QFileInfo("./Maps/std/11/5/6.png").isDir());
}

TEST_F(Store, UnmakeableRootShowsEveryLevelsMessageInOrder) {
  // A plain file named Maps stops every folder level below it. Each level reports its own failure,
  // which gives the four messages in order from the root down to the column.
  QFile blocker("./Maps");
  blocker.open(QIODevice::WriteOnly);
  blocker.write("a file where the cache root should be");
  blocker.close();
  EXPECT_EQ(Ensure(12, -1, 3), TileResult::Failed) << "the file cannot be made either";
  EXPECT_EQ(directoryMessages, (QStringList{"Can'tMakeDirectory Root", "Can'tMakeDirectory Maps",
                                            "Can'tMakeDirectory Z", "Can'tMakeDirectory Col"}));
  // A refused tile makes no attempt to write, so no failure then. Within one
  // round each message comes once; a new round tells them again.
  directoryMessages.clear();
  Reply("HEAD /xyz/std/12/-1/4.png", Status(404, "Not Found"));
  // The same column as before, so the same four folders still cannot be made. They were already
  // reported in this round and the list stays empty. After StartRound the same call reports all
  // four again.
  EXPECT_EQ(Ensure(12, -1, 4), TileResult::NotOnServer);
  EXPECT_TRUE(directoryMessages.isEmpty());
  store->StartRound();
  EXPECT_EQ(Ensure(12, -1, 4), TileResult::NotOnServer);
  EXPECT_EQ(directoryMessages.size(), 4);
}

TEST_F(Store, AHostThatDidNotAnswerIsNotAskedAgainWithinARound) {
  platform::HttpOptions options = http->Options();
  // The silent host is given up after one second instead of five. The engine takes its options
  // when built, so a new engine is needed, and then a new store that refers to it.
  options.stallTimeoutSeconds = 1;
  http = std::make_unique<FetchEngine>(options);
  store = std::make_unique<TileStore>(*http, [this](const QString& message) { directoryMessages << message; });
  HttpReply silent;
  silent.kind = HttpReply::Kind::NoAnswer;
  Reply("HEAD /xyz/std/9/1/1.png", silent);
  Reply("HEAD /xyz/std/9/1/3.png", Status(404, "Not Found"));

  // Asked first, so that the next tile's HEAD shows the store still turns to a host that has
  // refused something. Only silence makes it stop asking.
  EXPECT_EQ(Ensure(9, 1, 3), TileResult::NotOnServer) << "a refusal is an answer";
  const EnsuredTile first = store->EnsureLayerTile("./Maps", layer, {9, 1, 1});
  EXPECT_EQ(first.result, TileResult::NoAnswer);
  EXPECT_TRUE(first.problem.startsWith(QStringLiteral("タイル ") + TileUrl(layer, {9, 1, 1})))
      << first.problem.toStdString();
  // Tile 9/1/2 has no reply of its own and would be delivered if asked for. It gets the first
  // tile's result and text instead, and the request list below shows that the server saw nothing
  // of it.
  const EnsuredTile second = store->EnsureLayerTile("./Maps", layer, {9, 1, 2});
  EXPECT_EQ(second.result, TileResult::NoAnswer);
  EXPECT_EQ(second.problem, first.problem) << "what the host did, not asked again";
  EXPECT_EQ(Requests(), (QStringList{"HEAD /xyz/std/9/1/3.png", "HEAD /xyz/std/9/1/1.png"}));

  // A new round drops what was remembered about the host, so the same tile that was just given up
  // is now fetched.
  store->StartRound();
  EXPECT_EQ(Ensure(9, 1, 2), TileResult::Fetched) << "the next round asks again";
  EXPECT_TRUE(directoryMessages.isEmpty());
}

// Everything below the root is a plain file or directory of ours.
TEST_F(Store, LinksInTheCacheAreReplacedNotFollowed) {
  const QString outside = folder.Path("outside");
  ASSERT_TRUE(QDir().mkpath(outside));
  QFile secret(outside + "/secret.png");
  ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
  secret.write(QByteArray(3000, 's'));  // over 1000 bytes: a link to it would pass as cached
  secret.close();

  // A dangling link at the tile's path, a link to a usable-looking file, and
  // a column directory that is a link out of the tree.
  ASSERT_TRUE(QDir().mkpath("./Maps/std/9/1"));
  // QFile::link takes the target first and the link's name second. landed.png does not exist, so a
  // write that followed the link would create it outside the cache, where the listing at the end
  // would find it.
  ASSERT_TRUE(QFile::link(outside + "/landed.png", "./Maps/std/9/1/1.png"));
  ASSERT_TRUE(QFile::link(outside + "/secret.png", "./Maps/std/9/1/2.png"));
  // Here the column folder itself is the link. Writing 9/2/5.png through it would put 5.png into
  // the outside folder.
  ASSERT_TRUE(QFile::link(outside, "./Maps/std/9/2"));

  EXPECT_EQ(Ensure(9, 1, 1), TileResult::Fetched);
  // The link leads to 3000 bytes, which would pass the size test. Fetched, rather than Cached or
  // Refetched, shows that the link was not taken for a file at all.
  EXPECT_EQ(Ensure(9, 1, 2), TileResult::Fetched) << "a link is no cached tile";
  EXPECT_EQ(Ensure(9, 2, 5), TileResult::Fetched);
  for (const char* path : {"./Maps/std/9/1/1.png", "./Maps/std/9/1/2.png", "./Maps/std/9/2/5.png"}) {
    const QFileInfo tile(QString::fromLatin1(path));
    EXPECT_FALSE(tile.isSymLink()) << path;
    EXPECT_TRUE(tile.isFile()) << path;
    EXPECT_EQ(tile.size(), kTile.size()) << path;
  }
  EXPECT_FALSE(QFileInfo("./Maps/std/9/2").isSymLink());
  EXPECT_EQ(QDir(outside).entryList(QDir::Files | QDir::Hidden), QStringList{"secret.png"}) << "nothing outside the root";
  EXPECT_EQ(QFileInfo(outside + "/secret.png").size(), 3000);
}

// What a view's look-up makes of a link or a FIFO where a tile, its column
// or its zoom belongs, in a cache that is written and in one only read: never
// a cached tile, and nothing outside read, made or changed.
TEST_F(Store, TheLookUpFindsNoTileThroughALinkOrAFifo) {
  const QString outside = folder.Path("outside");
  // Each file is what one kind of link would lead to for tile 9/2/5: with ./Maps/std/9 linked to
  // outside/zoom, the tile's path ends at outside/zoom/2/5.png. A look-up that followed the link
  // would find a complete tile there.
  for (const char* name : {"/tile.png", "/column/5.png", "/zoom/2/5.png"}) {
    const QString path = outside + QString::fromLatin1(name);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kTile);  // a usable tile: a link to it would pass as cached
  }
  // /dev/zero and the FIFO also catch a look-up that opens what it finds: reading the first has no
  // end, and opening a FIFO for reading normally blocks until a writer comes.
  const struct {
    const char* what;
    const char* at;
    QString target;  // empty: a FIFO
  } rows[] = {
      {"a tile linked to a tile outside", "./Maps/std/9/2/5.png", outside + "/tile.png"},
      {"a tile linked to /dev/zero", "./Maps/std/9/2/5.png", "/dev/zero"},
      {"a tile linked to a folder outside", "./Maps/std/9/2/5.png", outside + "/column"},
      {"a FIFO in a tile's place", "./Maps/std/9/2/5.png", {}},
      {"a column linked to a folder of tiles outside", "./Maps/std/9/2", outside + "/column"},
      {"a column linked to /dev/zero", "./Maps/std/9/2", "/dev/zero"},
      {"a zoom linked to a folder of tiles outside", "./Maps/std/9", outside + "/zoom"},
  };
  // Takes down path, size and modification time of the three files and the names in their folders,
  // hidden ones included. Comparing two such lists shows a changed, removed or added file, a stray
  // temporary too.
  const auto outsideNow = [&] {
    QStringList files;
    for (const char* name : {"/tile.png", "/column/5.png", "/zoom/2/5.png"}) {
      const QFileInfo info(outside + QString::fromLatin1(name));
      files << QStringLiteral("%1 %2 %3").arg(info.filePath()).arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
    }
    files << QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    files << QDir(outside + "/column").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    files << QDir(outside + "/zoom/2").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    return files;
  };
  const QStringList before = outsideNow();
  for (const bool readOnly : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (readOnly ? ", read only" : ", written"));
      // Every row starts without a cache, because a look-up in a written cache may have replaced
      // the link or made folders for the row before.
      ASSERT_TRUE(QDir("./Maps").removeRecursively() || !QFileInfo::exists("./Maps"));
      // Makes only the folders above the row's place, so that the link or FIFO can take the last
      // name itself.
      ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromLatin1(row.at)).path()));
      if (row.target.isEmpty())
        ASSERT_EQ(::mkfifo(row.at, 0600), 0);
      else
        ASSERT_TRUE(QFile::link(row.target, QString::fromLatin1(row.at)));
      store->SetReadOnly(readOnly);
      const TileStore::Lookup found = store->LookUp("./Maps", layer, {9, 2, 5});
      if (readOnly) {
        // A cache that is only read cannot take a new tile, so the look-up ends with NotKept and
        // asks for no fetch, but still names the path.
        EXPECT_EQ(found.ensured.result, TileResult::NotKept);
        EXPECT_EQ(found.ensured.path, TilePath("./Maps", layer, {9, 2, 5}));
      } else {
        EXPECT_TRUE(found.mustFetch) << "no cached tile";
        // The link or FIFO counts as no file, so a later fetch is not reported as replacing a
        // broken tile.
        EXPECT_FALSE(found.hadFile);
      }
      EXPECT_EQ(outsideNow(), before);
    }
  }
  store->SetReadOnly(false);
  EXPECT_TRUE(Requests().isEmpty()) << "a look-up fetches nothing";
}

TEST_F(Store, SweepAtStartRemovesEndedProcessesTemporariesBelowTheRootOnly) {
  // Makes a process id whose process has surely ended. The child leaves by _exit so that it runs
  // none of the test program's cleanup. waitpid must follow: until then the ended child still
  // holds its id and would look alive.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  QTemporaryDir outsideDir;
  ASSERT_TRUE(outsideDir.isValid());
  const QString outside = outsideDir.path();
  const QString stale = QStringLiteral(".7.png.tileviewer-%1-AbC123").arg(child);
  // One leftover at the root, one in a column folder and one in another layer's tree, so the sweep
  // has to go through every level and not just one layer.
  const QStringList gone = {"./Maps/" + stale, "./Maps/std/9/4/" + stale, "./Maps/dem_png/14/1/" + stale};
  // What must stay: a temporary file of this running process, a finished tile, a hidden file with
  // another kind of name, and a leftover outside the root.
  const QStringList kept = {QStringLiteral("./Maps/std/9/4/.8.png.tileviewer-%1-XyZ789").arg(getpid()),
                            "./Maps/std/9/4/7.png", "./Maps/std/9/4/.notes", outside + "/" + stale};
  for (const QString& path : gone + kept) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("left");
  }
  // Leads from inside the cache to the outside folder, which holds a file with a removable name.
  // The file survives only if the sweep does not go through links.
  ASSERT_TRUE(QFile::link(outside, "./Maps/std/9/5"));

  platform::StaleTemporarySweep sweep(QStringLiteral("./Maps"));
  // The sweep works on its own after construction, so its count and the files may be looked at
  // only after Wait.
  sweep.Wait();
  EXPECT_EQ(sweep.Removed(), gone.size());
  for (const QString& path : gone) EXPECT_FALSE(QFileInfo::exists(path)) << qPrintable(path);
  for (const QString& path : kept) EXPECT_TRUE(QFileInfo::exists(path)) << qPrintable(path);

  // A root that does not exist is no error: Wait returns and nothing is counted.
  platform::StaleTemporarySweep none(QStringLiteral("./NoSuchRoot"));
  none.Wait();
  EXPECT_EQ(none.Removed(), 0);
}

// A process id is soon given to another process: a temporary file is this
// process's own only when the start time and the boot in its name are this
// process's too.
TEST_F(Store, SweepTellsAnOwnerByItsProcessIdStartTimeAndBoot) {
  ASSERT_TRUE(QDir().mkpath("./Maps/std/9/6"));
  // An open AtomicFile provides a real temporary name to take apart, so the made-up names below
  // use this process's true start time and boot. It stays open through the sweep.
  platform::AtomicFile writing("./Maps/std/9/6/1.png");
  ASSERT_TRUE(writing.Open());
  ASSERT_TRUE(writing.Write("tile", 4));
  ASSERT_EQ(FilesIn("./Maps/std/9/6").size(), 1);
  const QString ours = FilesIn("./Maps/std/9/6").front();
  const QString prefix = QStringLiteral(".1.png.tileviewer-%1-").arg(getpid());
  ASSERT_TRUE(ours.startsWith(prefix)) << qPrintable(ours);
  // The split relies on none of the three parts containing a hyphen itself.
  const QStringList fields = ours.mid(prefix.size()).split('-');  // start time, boot, mkstemp's six
  ASSERT_EQ(fields.size(), 3) << qPrintable(ours);
  bool isNumber = false;
  const qulonglong start = fields[0].toULongLong(&isNumber);
  ASSERT_TRUE(isNumber) << qPrintable(ours);
  const QString boot = fields[1];
  QString otherBoot = boot;
  // Changes one character and keeps the length, so the name is still well formed. '0' becomes '1'
  // and anything else becomes '0', so the result differs in every case.
  otherBoot[0] = boot[0] == u'0' ? u'1' : u'0';

  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const qint64 self = getpid();
  struct Owned {
    QString name;
    bool removed;
    const char* guards;
  };
  // A file goes only when its name proves that the owner is gone: the process has ended, or the id
  // now belongs to a process with another start or boot. A name without a start time is judged by
  // the id alone. A start of twenty nines does not fit 64 bits, proves nothing, and the file
  // stays.
  const Owned cases[] = {
      {ours, false, "this process's own, being written"},
      {QStringLiteral(".2.png.tileviewer-%1-%2-AbC123").arg(self).arg(start + 1), true, "this pid, another start"},
      {QStringLiteral(".3.png.tileviewer-%1-%2-AbC123").arg(self).arg(start), false, "this pid and this start"},
      {QStringLiteral(".4.png.tileviewer-%1-%2-AbC123").arg(child).arg(start), true, "an ended process"},
      {QStringLiteral(".5.png.tileviewer-1-%1-AbC123").arg(start + 1000000007), true, "a live pid of another start"},
      {QStringLiteral(".6.png.tileviewer-%1-AbC123").arg(self), false, "an earlier version's name, pid alive"},
      {QStringLiteral(".7.png.tileviewer-%1-AbC123").arg(child), true, "an earlier version's name, pid ended"},
      {QStringLiteral(".8.png.tileviewer-%1-99999999999999999999-AbC123").arg(self), false, "no start that fits"},
      {QStringLiteral(".9.png.tileviewer-%1-%2-%3-AbC123").arg(self).arg(start).arg(boot), false, "this exact process"},
      // After a reboot the same pid may start at the same tick.
      {QStringLiteral(".10.png.tileviewer-%1-%2-%3-AbC123").arg(self).arg(start).arg(otherBoot), true,
       "this pid and this start, another boot"},
      {QStringLiteral(".11.png.tileviewer-%1-%2-%3-AbC123").arg(child).arg(start).arg(boot), true,
       "an ended process of this boot"},
  };
  int removed = 0;
  for (const Owned& c : cases) {
    removed += c.removed;
    // This file exists already and is being written. Opening it here would cut it to nothing.
    if (c.name == ours) continue;
    QFile file("./Maps/std/9/6/" + c.name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  platform::StaleTemporarySweep sweep(QStringLiteral("./Maps"));
  sweep.Wait();
  EXPECT_EQ(sweep.Removed(), removed);
  for (const Owned& c : cases) EXPECT_EQ(QFileInfo::exists("./Maps/std/9/6/" + c.name), !c.removed) << c.guards;
  // The commit can succeed only if the sweep left the temporary file in place. The four bytes then
  // show up under the final name.
  EXPECT_TRUE(writing.Commit()) << qPrintable(writing.ErrorString());
  EXPECT_EQ(QFileInfo("./Maps/std/9/6/1.png").size(), 4);
}

// The column's folder is made before the server has answered, so it stays, empty, when the tile is
// refused. The minus sign goes into the folder's name unchanged.
TEST_F(Store, NegativeColumnMakesItsDirectory) {
  Reply("HEAD /xyz/std/5/-1/3.png", Status(404, "Not Found"));
  EXPECT_EQ(Ensure(5, -1, 3), TileResult::NotOnServer);
  EXPECT_TRUE(QFileInfo("./Maps/std/5/-1").isDir());
  EXPECT_TRUE(FilesIn("./Maps/std/5/-1").isEmpty());
}

TEST_F(Store, LayersNeverShareFiles) {
  TileLayer elevation{4, 14, QStringLiteral("https://%1/xyz/dem_png/").arg(server.HostAndPort()), ".png", "/dem_png"};
  EXPECT_EQ(Ensure(5, 28, 12), TileResult::Fetched);
  // Same z, x and y as the tile just fetched. Fetched instead of Cached shows that the other
  // layer's file was not taken for this one.
  EXPECT_EQ(store->EnsureLayerTile("./Maps", elevation, {5, 28, 12}).result, TileResult::Fetched);
  EXPECT_TRUE(QFileInfo::exists("./Maps/dem_png/5/28/12.png"));
  EXPECT_EQ(Requests().last(), "GET /xyz/dem_png/5/28/12.png");
}

// A tile's folders, made on its way, may be removed again before its file
// is written: the cache's size limit removes the folders it empties.
TEST(AtomicFiles, AFolderRemovedBeforeTheOpenIsMadeAgainWithinItsLevels) {
  support::WorkingFolder folder;
  struct Case {
    const char* guards;
    // Counted upwards from the file's own folder. With ./Maps/std/9 removed, both 9 and 6 are
    // gone, so 2 is enough and 1 is not; with ./Maps/std removed three are gone and 2 fails.
    int remake;           // the levels the file may make again
    const char* removed;  // what went after the folders were made
    bool opens;
  };
  const Case cases[] = {
      {"its folder gone, one level made again", 1, "./Maps/std/9/6", true},
      {"its folder and the one above gone, two made again", 2, "./Maps/std/9", true},
      {"two gone, only one may be made", 1, "./Maps/std/9", false},
      {"gone above the levels it may make: not the cache's to make", 2, "./Maps/std", false},
      {"by default nothing is made", 0, "./Maps/std/9/6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    ASSERT_TRUE(QDir().mkpath("./Maps/std/9/6"));
    ASSERT_TRUE(QDir(c.removed).removeRecursively());
    platform::AtomicFile file("./Maps/std/9/6/1.png");
    file.RemakeFolders(c.remake);
    EXPECT_EQ(file.Open(), c.opens);
    if (c.opens) {
      EXPECT_TRUE(file.Write("tile", 4));
      EXPECT_TRUE(file.Commit()) << qPrintable(file.ErrorString());
      EXPECT_EQ(QFileInfo("./Maps/std/9/6/1.png").size(), 4);
    } else {
      EXPECT_EQ(file.ErrorNumber(), ENOENT);
      // A refused open must not leave part of the path behind, so the topmost removed folder has
      // to be absent still.
      EXPECT_FALSE(QFileInfo::exists(c.removed));
    }
    ASSERT_TRUE(QDir("./Maps").removeRecursively());
  }
}

TEST_F(Store, AFetchWhoseFoldersWentAfterTheLookUpMakesThemAgain) {
  // The view's path: looked up (its folders made), then fetched.
  const TileStore::Lookup found = store->LookUp("./Maps", layer, {9, 6, 1});
  ASSERT_TRUE(found.mustFetch);
  ASSERT_TRUE(QFileInfo("./Maps/std/9/6").isDir());
  // Takes away both the zoom and the column folder, two levels, between the look-up and the write.
  // The engine gets only an address, a path and a signature, so it has to make the folders again
  // itself.
  ASSERT_TRUE(QDir("./Maps/std/9").removeRecursively());
  const FetchEngine::Result fetched =
      http->Run({{TileUrl(layer, {9, 6, 1}), found.ensured.path, TilePictureSignature(layer.FileExt)}}).front();
  EXPECT_EQ(fetched.outcome, FetchEngine::Outcome::Written) << qPrintable(fetched.problem);
  QFile file("./Maps/std/9/6/1.png");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), kTile);

  // An area download's path: its folders made, gone, the tile written all the same.
  const TileStore::Begun begun = store->BeginTile("./Maps", {layer, {9, 7, 1}});
  ASSERT_TRUE(begun.job);
  ASSERT_TRUE(QDir("./Maps/std/9/7").removeRecursively());
  const FetchEngine::Result again = http->Run({*begun.job}).front();
  EXPECT_EQ(store->SettleTile({layer, {9, 7, 1}}, begun, again).result, TileResult::Fetched)
      << qPrintable(again.problem);
  EXPECT_EQ(QFileInfo("./Maps/std/9/7/1.png").size(), kTile.size());
  EXPECT_TRUE(directoryMessages.isEmpty());
}

// A failed ASSERT leaves only this helper, not the test that called it, but the test still counts
// as failed.
void WriteOldFile(const QString& path) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(kTile);
  // Closed before the time is set, because a later flush of the buffer would give the file the
  // current time again.
  file.close();
  const utimbuf times{1000000000, 1000000000};  // 2001: the least recently used of all
  ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// The size limit empties and removes x folders while tiles are written into
// them, round after round: no write fails, no folder message comes, and no
// tile a view brought is lost.
TEST_F(Store, WritesIntoFoldersTheSizeLimitEmptiesNeverFailAndAViewLosesNoTile) {
  ASSERT_TRUE(QDir().mkpath("./Maps"));
  TileIndex index("./Maps", {});
  ASSERT_TRUE(index.Usable());
  store->SetIndex(&index, {});
  const LayerTable table{layer};
  // The loader's callbacks write to these through references, so they are declared before the
  // loader and outlive it. The mutex guards both lists.
  std::mutex arrivedMutex;
  std::vector<TileLoader::Loaded> arrived;
  QStringList loaderMessages;
  TileLoader loader(
      options, "./Maps", false,
      [&](TileLoader::Loaded loaded) {
        std::lock_guard lock(arrivedMutex);
        arrived.push_back(std::move(loaded));
      },
      [&](const QString& message) {
        std::lock_guard lock(arrivedMutex);
        loaderMessages << message;
      });
  loader.SetIndex(&index, {});

  constexpr int kRounds = 40;
  constexpr int kColumns = 12;
  struct Writer {
    const char* guards;
    bool view;  // the loader, for a view; else the store, as an area download writes
  };
  const Writer writers[] = {{"a view's loader", true}, {"an area download's store", false}};
  // Not reset between rounds or writers: 2 writers of 40 rounds with 12 columns use columns 0 to
  // 959, so no tile is cached from an earlier round.
  int column = 0;  // each round its own folders, which only its filler and its tiles fill
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.guards);
    std::vector<TileKey> written;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<TileKey> tiles;
      for (int c = 0; c < kColumns; ++c, ++column) {
        // The old file and the tile to be written share the x folder, at y 2000 and y 1. When the
        // limit removes the old file first, the folder is empty and goes too, just as the new tile
        // is on its way into it.
        WriteOldFile(TilePath("./Maps", layer, {12, column, 2000}));
        tiles.push_back({12, column, 1});
      }
      // Written by the upkeep thread and read only after the join, so it needs no lock.
      CacheChange change;
      std::thread upkeep([&] {
        change = KeepCacheWithin("./Maps", table, &index, 1, [](const CacheProgress&) { return true; });
      });
      if (writer.view) {
        std::vector<TileLoader::Want> wants;
        for (const TileKey& tile : tiles) wants.push_back({{0, tile}, layer, false});
        {
          std::lock_guard lock(arrivedMutex);
          // Emptied before Wish, since tiles may arrive as soon as they are asked for. The inner
          // block releases the mutex first, because the loader's callback needs it to deliver.
          arrived.clear();
        }
        loader.Wish(wants);
        ASSERT_TRUE(support::WaitFor([&] {
          // Locked anew for every check, so the callback can add tiles between two checks.
          std::lock_guard lock(arrivedMutex);
          return arrived.size() == tiles.size();
        }));
        std::lock_guard lock(arrivedMutex);
        for (const TileLoader::Loaded& loaded : arrived)
          EXPECT_EQ(loaded.result, TileResult::Fetched) << qPrintable(loaded.key.tile.Text() + ": " + loaded.problem);
      } else {
        std::vector<LayerTile> asked;
        for (const TileKey& tile : tiles) asked.push_back({layer, tile});
        for (const EnsuredTile& ensured : store->EnsureLayerTiles("./Maps", asked))
          EXPECT_EQ(ensured.result, TileResult::Fetched) << qPrintable(ensured.path + ": " + ensured.problem);
      }
      // Ends the round: the next one starts only when the limit has finished, and its result may
      // be read from here on.
      upkeep.join();
      EXPECT_EQ(change.failures, 0) << qPrintable(change.firstFailure);
      written.insert(written.end(), tiles.begin(), tiles.end());
    }
    // A view's tiles stay through the run; an area download's may go by the limit's rule.
    if (writer.view) {
      // Checked after the last round, so a tile from the first round has been through all the
      // later runs of the limit as well.
      for (const TileKey& tile : written)
        EXPECT_TRUE(QFileInfo::exists(TilePath("./Maps", layer, tile))) << qPrintable(tile.Text());
    }
  }
  EXPECT_TRUE(directoryMessages.isEmpty()) << qPrintable(directoryMessages.join(", "));
  EXPECT_TRUE(loaderMessages.isEmpty()) << qPrintable(loaderMessages.join(", "));
}

}  // namespace
