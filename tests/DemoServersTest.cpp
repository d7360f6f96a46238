/*
 * Runs the demo tile servers in-process and checks what they answer. Most tests turn a server and
 * a target into an HTTPS address, send it through the viewer's fetch engine or a plain client, and
 * compare the answer with DemoTileBody, which gives the same tile without a request. The elevation
 * and tile-difference tests call the generators directly. Google Test builds a new fixture for
 * each test, so the override, the request log and the folder of one test do not reach the next.
 */
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>
#include <cmath>
#include <gtest/gtest.h>

#include "tiles/FetchEngine.h"
#include "platform/IniFile.h"
#include "tests/support/SerialClient.h"
#include "tools/demo/DemoServers.h"

namespace {

using demo::DemoServer;

class DemoServersTest : public ::testing::Test {
 protected:
  QString Url(DemoServer server, const QByteArray& target) const {
    return QStringLiteral("https://") + m_servers.Host(server) + QString::fromLatin1(target);
  }

  // A tile fetched as the viewer fetches it, by HEAD and GET; Written
  // carries its bytes.
  FetchEngine::Result Fetch(DemoServer server, const QByteArray& target) {
    // The counter gives each fetch a path of its own, tile1, tile2 and so on, so fetching one
    // address twice does not reuse a file.
    const QString path = m_dir.filePath(QStringLiteral("tile%1").arg(++m_fetched));
    return m_engine.Run({{Url(server, target), path, {}, true}}).front();
  }

  // For the exact status of one request.
  platform::HttpResponse Head(DemoServer server, const QByteArray& target) { return m_client.Head(Url(server, target)); }
  platform::HttpResponse Get(DemoServer server, const QByteArray& target) {
    // The body pieces are dropped, since callers look at the status alone.
    return m_client.Get(Url(server, target), [](const char*, size_t) { return true; });
  }

  // The order of these members matters. The servers take the folder's path, the options take the
  // servers' CA file, and both clients take the options. Destruction runs in reverse, so the
  // clients go before the servers and the servers before their folder.
  QTemporaryDir m_dir;
  demo::DemoServers m_servers{m_dir.path()};
  const platform::HttpOptions m_options{QStringLiteral("DemoServersTest"), m_servers.CaFile()};
  FetchEngine m_engine{m_options};
  support::SerialClient m_client{m_options};
  int m_fetched = 0;
};

enum class Format { Png, Jpeg, ElevationText, Bytes };

struct LayerCase {
  DemoServer server;
  const char* target;
  Format format;
};

// One tile of every layer, over TLS with the demo's own CA, at the edges of
// the zoom ranges.
TEST_F(DemoServersTest, EveryLayerServesItsTileFormat) {
  // Columns and rows run from 0 to 2^z - 1, so at zoom 17 the last row is 131072 - 1 = 131071. A
  // new layer needs a row here with the format its body is to be decoded as.
  const LayerCase cases[] = {
      {DemoServer::Gsi, "/xyz/std/5/28/12.png", Format::Png},              // where the viewer starts
      {DemoServer::Gsi, "/xyz/pale/18/232803/103215.png", Format::Png},    // deepest zoom
      {DemoServer::Gsi, "/xyz/english/11/1819/806.png", Format::Png},      // top of the short range
      {DemoServer::Gsi, "/xyz/blank/14/14552/6451.png", Format::Png},
      {DemoServer::Gsi, "/xyz/seamlessphoto/2/3/0.jpg", Format::Jpeg},     // the one JPEG layer
      {DemoServer::Gsi, "/xyz/experimental_bvmap/17/116400/51604.pbf", Format::Bytes},
      {DemoServer::Gsi, "/xyz/dem/14/14552/6451.txt", Format::ElevationText},
      {DemoServer::Gsi, "/xyz/dem_png/4/14/6.png", Format::Png},
      {DemoServer::Osm, "/2/3/1.png", Format::Png},
      {DemoServer::Topo, "/17/0/131071.png", Format::Png},                 // last row of the world
  };
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.target);
    const FetchEngine::Result fetched = Fetch(c.server, c.target);
    ASSERT_EQ(fetched.outcome, FetchEngine::Outcome::Written) << fetched.problem.toStdString();
    const QByteArray& body = fetched.body;
    EXPECT_GT(body.size(), 1000);  // the viewer throws smaller files away
    // A target the generator does not know becomes an empty array here, which cannot equal a body
    // that passed the size check above.
    EXPECT_EQ(body, demo::DemoTileBody(c.server, c.target).value_or(QByteArray()));

    switch (c.format) {
      case Format::Png:
      case Format::Jpeg: {
        // Naming the format keeps Qt from trying other decoders, so a JPEG sent under a .png
        // address fails. A body that cannot be decoded gives a null image of size 0 x 0, which the
        // size check catches too.
        const QImage image = QImage::fromData(body, c.format == Format::Png ? "PNG" : "JPEG");
        EXPECT_EQ(image.size(), QSize(256, 256));
        break;
      }
      case Format::ElevationText: {
        // Trimming comes first because a newline at the end of the text would otherwise give split
        // an empty 257th line.
        const QList<QByteArray> lines = body.trimmed().split('\n');
        ASSERT_EQ(lines.size(), 256);
        for (const QByteArray& line : lines) ASSERT_EQ(line.split(',').size(), 256);
        break;
      }
      case Format::Bytes:
        break;
    }
  }
}

// A tile that forgot its column, row, zoom or layer would repeat another's.
TEST_F(DemoServersTest, TilesDifferByLayerZoomColumnAndRow) {
  // Each later target differs from the first in one part: column, row, zoom, then layer.
  const char* targets[] = {"/xyz/std/5/28/12.png", "/xyz/std/5/29/12.png", "/xyz/std/5/28/13.png",
                           "/xyz/std/6/28/12.png", "/xyz/pale/5/28/12.png"};
  QList<QByteArray> bodies;
  for (const char* target : targets) bodies.append(demo::DemoTileBody(DemoServer::Gsi, target).value_or(""));
  // Starting j at i + 1 compares each pair once, 10 pairs for 5 bodies, and never a body with
  // itself.
  for (qsizetype i = 0; i < bodies.size(); ++i) {
    for (qsizetype j = i + 1; j < bodies.size(); ++j) EXPECT_NE(bodies[i], bodies[j]) << targets[i] << " " << targets[j];
  }
}

struct MissingCase {
  DemoServer server;
  const char* target;
};

TEST_F(DemoServersTest, TilesOutsideTheLayersAndTheWorldAre404) {
  // Each row breaks one rule. At zoom 5 the valid columns and rows are 0 to 31, so 32 is the first
  // one outside. The twenty-digit column is larger than an unsigned 64-bit integer can hold.
  const MissingCase cases[] = {
      {DemoServer::Gsi, "/xyz/std/19/0/0.png"},               // above the zoom range
      {DemoServer::Gsi, "/xyz/std/1/0/0.png"},                // below it
      {DemoServer::Gsi, "/xyz/english/12/0/0.png"},           // English stops at 11
      {DemoServer::Gsi, "/xyz/english/4/0/0.png"},            // and starts at 5
      {DemoServer::Gsi, "/xyz/dem_png/15/0/0.png"},           // elevation stops at 14
      {DemoServer::Gsi, "/xyz/experimental_bvmap/18/0/0.pbf"},
      {DemoServer::Topo, "/18/0/0.png"},                      // OpenTopoMap stops at 17
      {DemoServer::Gsi, "/xyz/std/5/32/0.png"},               // column 2^z
      {DemoServer::Gsi, "/xyz/std/5/0/32.png"},               // row 2^z
      {DemoServer::Gsi, "/xyz/std/5/-1/12.png"},              // negative column
      {DemoServer::Gsi, "/xyz/std/5/99999999999999999999/12.png"},  // would overflow
      {DemoServer::Gsi, "/xyz/std/5/028/12.png"},             // not plain decimal
      {DemoServer::Gsi, "/xyz/std/5/28/.png"},                // no row
      {DemoServer::Gsi, "/xyz/std/5/28/12.jpg"},              // another layer's extension
      {DemoServer::Gsi, "/xyz/nosuch/5/28/12.png"},           // unknown layer
      {DemoServer::Gsi, "/5/28/12.png"},                      // OSM address on the GSI server
      {DemoServer::Osm, "/xyz/std/5/28/12.png"},              // GSI address on the OSM server
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.target);
    // The generator and the server must agree that there is no tile, and HEAD must give the same
    // status as GET.
    EXPECT_FALSE(demo::DemoTileBody(c.server, c.target).has_value());
    EXPECT_EQ(Head(c.server, c.target).status, 404);
    EXPECT_EQ(Get(c.server, c.target).status, 404);
  }
}

// Reads a pixel as a 24-bit two's complement count of centimetres. 0x000064 is 100, so 1.00 m;
// 0xFFFF9C is 16777116, and less 2^24 that is -100, so -1.00 m. The middle value 0x800000 marks no
// data and gives 0. The caller compares with ==, so other arithmetic, such as dividing by 100,
// could differ in the last bit and fail.
double DecodeGsi(QRgb colour) {
  const double x = 65536.0 * qRed(colour) + 256.0 * qGreen(colour) + qBlue(colour);
  if (x < 8388608.0) return x * 0.01;
  if (x == 8388608.0) return 0.0;
  return (x - 16777216.0) * 0.01;
}

struct TileCase {
  int z;
  int x;
  int y;
};

// The elevation tiles must give a decoder exactly DemoElevationMetres, so
// that the viewer's readout can be checked against it.
TEST_F(DemoServersTest, ElevationTilesCarryDemoElevation) {
  const TileCase cases[] = {{2, 3, 1}, {5, 28, 12}, {14, 14552, 6451}};
  for (const TileCase& t : cases) {
    SCOPED_TRACE(testing::Message() << t.z << "/" << t.x << "/" << t.y);
    const QByteArray target = QStringLiteral("/xyz/dem_png/%1/%2/%3.png").arg(t.z).arg(t.x).arg(t.y).toLatin1();
    const QByteArray png = demo::DemoTileBody(DemoServer::Gsi, target).value_or(QByteArray());
    // This has to stop the test, not just record a failure, because the code below reads fixed
    // offsets in the bytes.
    ASSERT_GT(png.size(), 1000);

    // Nothing but IHDR, IDAT and IEND: no chunk that lets a decoder adjust colours.
    QList<QByteArray> chunks;
    // Chunks start after the 8-byte PNG signature. Each has a 4-byte big-endian length, a 4-byte
    // type, the data and a 4-byte checksum, hence 12 plus the length. IHDR holds 13 bytes, so the
    // second chunk starts at 8 + 12 + 13 = 33.
    for (qsizetype at = 8; at + 8 <= png.size();) {
      const auto length = qFromBigEndian<quint32>(png.constData() + at);
      chunks.append(png.mid(at + 4, 4));
      at += 12 + static_cast<qsizetype>(length);
    }
    ASSERT_GE(chunks.size(), 3);
    EXPECT_EQ(chunks.front(), "IHDR");
    EXPECT_EQ(chunks.back(), "IEND");
    for (qsizetype i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], "IDAT");
    // IHDR's data starts at byte 16, after the signature and the chunk's length and type. Width
    // and height take 8 bytes, which puts the bit depth at 24 and the colour type at 25.
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 2);  // truecolour without alpha

    const QImage image = QImage::fromData(png, "PNG");
    ASSERT_EQ(image.size(), QSize(256, 256));
    EXPECT_FALSE(image.hasAlphaChannel());
    EXPECT_FALSE(image.colorSpace().isValid());

    // The text tile of the same place: /xyz/dem_png/5/28/12.png becomes /xyz/dem/5/28/12.txt. The
    // target is copied first because replace changes the array it is called on.
    const QByteArray text =
        demo::DemoTileBody(DemoServer::Gsi, QByteArray(target).replace("dem_png", "dem").replace(".png", ".txt"))
            .value_or("");
    const QList<QByteArray> lines = text.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 256);

    // Wrong pixels are counted and the first one described, so a broken tile does not print up to
    // 65536 failures.
    int wrong = 0;
    int noData = 0;
    int negative = 0;
    for (int py = 0; py < 256; ++py) {
      const QList<QByteArray> fields = lines[py].split(',');
      ASSERT_EQ(fields.size(), 256);
      for (int px = 0; px < 256; ++px) {
        const QRgb colour = image.pixel(px, py);
        const double expected = demo::DemoElevationMetres(t.z, t.x, t.y, px, py);
        const bool isNoData = demo::DemoElevationIsNoData(t.z, t.x, t.y, px, py);
        bool textOk = fields[px] == "e";
        if (!isNoData) {
          bool parsed = false;
          textOk = std::abs(fields[px].toDouble(&parsed) - expected) < 0.001 && parsed;
        }
        // The masks drop the alpha byte, which QImage fills in for an opaque image. A no-data
        // pixel must be 0x800000, which decodes to 0, so DemoElevationMetres has to give 0 there
        // as well.
        const bool pixelOk = (colour & 0xffffffu) == (demo::DemoElevationRgb(t.z, t.x, t.y, px, py) & 0xffffffu) &&
                             DecodeGsi(colour) == expected && (!isNoData || (colour & 0xffffffu) == 0x800000u);
        if (!pixelOk || !textOk) {
          if (wrong++ == 0) ADD_FAILURE() << "first wrong pixel " << px << "," << py << ": " << fields[px].constData();
        }
        noData += isNoData ? 1 : 0;
        negative += expected < 0 ? 1 : 0;
      }
    }
    EXPECT_EQ(wrong, 0);
    // Without such pixels the no-data and negative branches would go unchecked, so any tile added
    // to the cases must contain both.
    EXPECT_GT(noData, 0);
    EXPECT_GT(negative, 0);
  }
}

TEST_F(DemoServersTest, OverrideAnswersFirstAndStepsAsideWithNullopt) {
  using Outcome = FetchEngine::Outcome;
  const QByteArray osmHost = m_servers.OsmHost().toLatin1();
  // GETs only, so that the engine's failure names the status.
  m_servers.SetOverride([osmHost](const demo::HttpRequest& request) -> std::optional<demo::HttpReply> {
    // HEAD falls through to the generated answer, so the engine goes on to the GET that meets the
    // status set below.
    if (request.method != "GET") return std::nullopt;
    demo::HttpReply reply;
    if (request.target == "/xyz/std/5/28/12.png") {
      reply.status = 503;
      reply.reason = "Service Unavailable";
      return reply;
    }
    if (request.Header("Host") == osmHost) {
      reply.status = 418;
      reply.reason = "I'm a teapot";
      return reply;
    }
    return std::nullopt;
  });
  // Gives an empty string for any other outcome, so a fetch that succeeds cannot match a status
  // line.
  const auto failedWith = [](const FetchEngine::Result& result) {
    return result.outcome == Outcome::Failed ? result.failure.detail : QString();
  };
  EXPECT_EQ(failedWith(Fetch(DemoServer::Gsi, "/xyz/std/5/28/12.png")), "HTTP/1.1 503 Service Unavailable");
  const FetchEngine::Result generated = Fetch(DemoServer::Gsi, "/xyz/std/5/28/13.png");  // nullopt
  EXPECT_EQ(generated.outcome, Outcome::Written);
  EXPECT_EQ(generated.body, demo::DemoTileBody(DemoServer::Gsi, "/xyz/std/5/28/13.png").value_or(QByteArray()));
  EXPECT_EQ(failedWith(Fetch(DemoServer::Osm, "/5/28/12.png")), "HTTP/1.1 418 I'm a teapot");  // told apart by Host
  EXPECT_EQ(Fetch(DemoServer::Topo, "/5/28/12.png").outcome, Outcome::Written);

  m_servers.SetOverride({});
  EXPECT_EQ(Fetch(DemoServer::Gsi, "/xyz/std/5/28/12.png").outcome, Outcome::Written);

  const std::vector<demo::HttpRequest> seen = m_servers.Requests(DemoServer::Gsi);
  // Three fetches went to this server, each a HEAD and then a GET: entries 0 and 1 met the 503, 2
  // and 3 are row 13, and 4 and 5 came after the override was removed. A retry after the 503 would
  // change the count.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[2].target, "/xyz/std/5/28/13.png");
  EXPECT_EQ(seen[4].target, "/xyz/std/5/28/12.png");
  EXPECT_EQ(m_servers.Requests(DemoServer::Osm).size(), 2u);
  m_servers.ClearRequests();
  EXPECT_TRUE(m_servers.Requests(DemoServer::Gsi).empty());
}

TEST_F(DemoServersTest, WriteServersSectionLeavesOtherLinesAlone) {
  const QString path = m_dir.filePath(QStringLiteral("tileviewer.INI"));
  // GsiHost is already there and must be replaced, while the other three keys are missing and must
  // be added. The comment, the neighbouring keys and the sections on both sides are what must
  // survive.
  const QByteArray before =
      "[Form]\r\nTop=10\r\n; a comment\r\n[Servers]\r\nTermsUrl=https://terms.example/\r\n"
      "GsiHost=old.example:1\r\nUserAgent=Agent/1.0\r\n[View]\r\nZoomLevel=7\r\n";
  {
    // The enclosing block destroys the QFile, which flushes and closes it before the section is
    // written.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(before);
  }
  m_servers.WriteServersSection(path);

  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray after = file.readAll();
  // Without the four keys written, both files are the same line for line.
  const auto otherLines = [](const QByteArray& content) {
    QList<QByteArray> kept;
    // Splitting at the newline leaves the carriage return on each kept line, so a changed line
    // ending, or a line moved, shows up as a difference.
    for (const QByteArray& line : content.split('\n')) {
      const QByteArray key = line.left(line.indexOf('=')).trimmed().toLower();
      if (key != "gsihost" && key != "osmhost" && key != "topohost" && key != "cafile") kept.append(line);
    }
    return kept;
  };
  EXPECT_EQ(otherLines(after), otherLines(before));

  const platform::IniFile ini(path);
  const QString section = QStringLiteral("Servers");
  // The default is empty, so a key that was not written cannot pass for a host.
  EXPECT_EQ(ini.ReadString(section, QStringLiteral("GsiHost"), {}), m_servers.GsiHost());
  EXPECT_EQ(ini.ReadString(section, QStringLiteral("OsmHost"), {}), m_servers.OsmHost());
  EXPECT_EQ(ini.ReadString(section, QStringLiteral("TopoHost"), {}), m_servers.TopoHost());
  EXPECT_EQ(ini.ReadString(section, QStringLiteral("CaFile"), {}), m_servers.CaFile());
  EXPECT_EQ(ini.ReadString(section, QStringLiteral("TermsUrl"), {}), QStringLiteral("https://terms.example/"));
}

}  // namespace
