/*
 * Serves made-up map tiles over TLS from three local servers, each with its own address scheme, so
 * that a viewer can run without the real hosts. A request enters at Answer, which tries the
 * installed override, then refuses methods other than GET and HEAD, then has ServeTile check the
 * address against kLayers and take the body from the cache or make it. Terrain and noise are
 * computed from the tile address alone, so neighbouring tiles of one zoom join and a repeated
 * request shows the same picture. Tile making and the cache share g_tileMutex; the override has a
 * mutex of its own.
 */
#include "tools/demo/DemoServers.h"

#include <QBuffer>
#include <QCache>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "platform/IniFile.h"

namespace demo {
namespace {

constexpr int kTileSize = 256;
constexpr int kCornerSize = 16;  // the no-data and the negative corner of every elevation tile

// Chooses the maker in MakeTileBody. Map and Photo are painted by the same code and differ in the
// image format they are encoded to.
enum class Kind { Map, Photo, Vector, ElevationText, ElevationPng };
// Chooses the colouring rule in GroundColour; noise, grid and label are the same for all three.
enum class Style { Plain, Photo, Hypsometric };

struct Look {
  QRgb land;
  QRgb sea;
  QRgb coast;
  QRgb ink;    // grid and text
  int noise;   // luminance noise amplitude, so that no tile compresses to a few hundred bytes
  Style style;
};

// One row of kLayers. FindLayer picks the row, ParseTarget holds the address to its extension and
// zoom range, and kind and look decide how the body is made.
struct Layer {
  DemoServer server;
  const char* path;   // the GSI layer name in the address; unused by the other servers
  const char* label;  // written on the tile
  const char* ext;
  const char* contentType;
  int minZoom;
  int maxZoom;  // at most 18, so 1 << maxZoom fits
  Kind kind;
  Look look;
};

// Fills the look of the kinds that do not go through PaintMap, so its zeros are not drawn with.
constexpr Look kNoLook{0, 0, 0, 0, 0, Style::Plain};

// The viewer's own table starts most layers higher; serving from zoom 2 lets
// a person look at a whole continent.
constexpr std::array kLayers{
    Layer{DemoServer::Gsi, "std", "std", ".png", "image/png", 2, 18, Kind::Map,
          {0xfff5f0e1, 0xffbfe0f5, 0xff6f8fa8, 0xff505050, 3, Style::Plain}},
    Layer{DemoServer::Gsi, "pale", "pale", ".png", "image/png", 2, 18, Kind::Map,
          {0xfffbfaf5, 0xffe1eef6, 0xffa8bccb, 0xff808080, 3, Style::Plain}},
    Layer{DemoServer::Gsi, "english", "english", ".png", "image/png", 5, 11, Kind::Map,
          {0xffe6f0d8, 0xffb3d1e8, 0xff4f7396, 0xff304050, 3, Style::Plain}},
    Layer{DemoServer::Gsi, "blank", "blank", ".png", "image/png", 2, 14, Kind::Map,
          {0xffffffff, 0xffe4e4e4, 0xff000000, 0xff404040, 3, Style::Plain}},
    Layer{DemoServer::Gsi, "seamlessphoto", "seamlessphoto", ".jpg", "image/jpeg", 2, 18, Kind::Photo,
          {0xff4d6b3c, 0xff1d3553, 0xffb8ad88, 0xfff0f0f0, 14, Style::Photo}},
    Layer{DemoServer::Gsi, "experimental_bvmap", "experimental_bvmap", ".pbf", "application/x-protobuf",
          4, 17, Kind::Vector, kNoLook},
    Layer{DemoServer::Gsi, "dem", "dem", ".txt", "text/plain", 2, 14, Kind::ElevationText, kNoLook},
    Layer{DemoServer::Gsi, "dem_png", "dem_png", ".png", "image/png", 2, 14, Kind::ElevationPng, kNoLook},
    Layer{DemoServer::Osm, "", "osm", ".png", "image/png", 2, 18, Kind::Map,
          {0xfff2efe9, 0xffaad3df, 0xff7fa9bd, 0xff9b7b6b, 3, Style::Plain}},
    Layer{DemoServer::Topo, "", "opentopomap", ".png", "image/png", 2, 17, Kind::Map,
          {0xffd7e6b4, 0xff97c4e0, 0xff5a85a6, 0xff6b4a2b, 3, Style::Hypsometric}},
};

// An address that ParseTarget has accepted: layer is set and points into the constant table, z is
// within the layer's range, and x and y are below 2^z.
struct TileAddress {
  const Layer* layer = nullptr;
  int z = 0;
  int x = 0;
  int y = 0;
};

struct Tile {
  QByteArray body;
  const char* contentType = "";
};

// Plain decimal as the viewer writes it: no sign, no leading zero, and short
// enough that it cannot overflow.
std::optional<int> ParseDecimal(QByteArrayView text) {
  if (text.isEmpty() || text.size() > 7) return std::nullopt;
  // "0" passes and "07" does not. Each number has one spelling, which matters because the address
  // itself is the cache key.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Only GSI rows are told apart by path. For the other servers the first row of the server wins, so
// a second Osm or Topo row would not be found without a change here.
const Layer* FindLayer(DemoServer server, QByteArrayView path) {
  for (const Layer& layer : kLayers) {
    if (layer.server != server) continue;
    if (server != DemoServer::Gsi || path == QByteArrayView(layer.path)) return &layer;
  }
  return nullptr;
}

// Gives a tile address only when every part fits the layer. For example "/xyz/std/5/28/12.png"
// splits into six parts, the first one empty; z is 5, the world is 32 tiles wide, and 28 and 12
// are both below 32. Anything after the extension, such as a query, makes the address fail.
std::optional<TileAddress> ParseTarget(DemoServer server, const QByteArray& target) {
  // GSI: "/xyz/<layer>/<z>/<x>/<y><ext>"; the others: "/<z>/<x>/<y><ext>".
  const QList<QByteArray> parts = target.split('/');
  const bool gsi = server == DemoServer::Gsi;
  // The count is checked first, since the indexing below relies on it. The leading slash is what
  // makes the first part empty.
  if (parts.size() != (gsi ? 6 : 4) || !parts[0].isEmpty()) return std::nullopt;
  if (gsi && parts[1] != "xyz") return std::nullopt;
  const qsizetype first = gsi ? 3 : 1;
  const Layer* layer = FindLayer(server, gsi ? QByteArrayView(parts[2]) : QByteArrayView());
  if (layer == nullptr) return std::nullopt;

  const QByteArray& last = parts[first + 2];
  const auto extLength = static_cast<qsizetype>(std::strlen(layer->ext));
  if (!last.endsWith(layer->ext)) return std::nullopt;
  const auto z = ParseDecimal(parts[first]);
  const auto x = ParseDecimal(parts[first + 1]);
  // The extension was matched just above, so the length cannot go negative. A bare ".png" leaves
  // an empty text, which ParseDecimal refuses.
  const auto y = ParseDecimal(QByteArrayView(last).first(last.size() - extLength));
  if (!z || !x || !y) return std::nullopt;
  // Must come before the shift below: ParseDecimal lets through numbers up to 9999999, far more
  // than an int can be shifted by.
  if (*z < layer->minZoom || *z > layer->maxZoom) return std::nullopt;
  const int count = 1 << *z;
  if (*x >= count || *y >= count) return std::nullopt;
  return TileAddress{layer, *z, *x, *y};
}

// A position on the world at zoom z: world pixel (X, Y) and the same as a
// fraction of the world (u, v), so that the land lies in the same place at
// every zoom.
struct WorldPoint {
  double X;
  double Y;
  double u;
  double v;
};

// Half a pixel is added to sample at the pixel's centre. At zoom 2 the world is 1024 pixels wide,
// so column 1, pixel 127 gives X = 256 + 127 + 0.5 = 383.5 and u of about 0.3745. The clamp bounds
// the world size for callers of the public elevation functions, whose zoom has not been through
// ParseTarget.
WorldPoint PointOf(int z, int x, int y, int px, int py) {
  const double worldSize = std::ldexp(static_cast<double>(kTileSize), std::clamp(z, 0, 40));
  const double X = static_cast<double>(x) * kTileSize + px + 0.5;
  const double Y = static_cast<double>(y) * kTileSize + py + 0.5;
  return {X, Y, X / worldSize, Y / worldSize};
}

// Above zero is land. Continents on the scale of the world, and a wiggle on
// the scale of a tile so that coasts show at every zoom.
double Relief(const WorldPoint& p) {
  constexpr double kTwoPi = 6.283185307179586;
  // The factors of u and v are whole numbers, so this part repeats after exactly one world and the
  // continents meet at its left and right edges. Its size stays within 1.75.
  const double continents = std::sin(kTwoPi * 3 * p.u + 1.3) * std::cos(kTwoPi * 2 * p.v + 0.7) +
                            0.5 * std::sin(kTwoPi * (7 * p.u + 5 * p.v) + 0.4) +
                            0.25 * std::sin(kTwoPi * (17 * p.u - 13 * p.v) + 2.1);
  // Uses world pixels instead of fractions, so the wiggle has the same size on screen at each
  // zoom, runs on across tile borders, and gives one place slightly different heights at different
  // zooms.
  const double detail = std::sin(p.X / 41.0 + 0.9 * std::sin(p.Y / 67.0)) *
                        std::cos(p.Y / 53.0 + 0.8 * std::sin(p.X / 29.0));
  // The sum stays within about +-1.26, so callers that need a fraction have to clamp it.
  return 0.55 * continents + 0.3 * detail;
}

// Tests a square on the tile's diagonal, half open: from = 0 covers pixels 0 to 15 and from = 240
// covers 240 to 255 in both directions.
bool InCorner(int px, int py, int from) {
  return px >= from && px < from + kCornerSize && py >= from && py < from + kCornerSize;
}

// Whole centimetres, well inside the encodable +-(2^23 - 1).
int ElevationCentimetres(int z, int x, int y, int px, int py) {
  if (InCorner(px, py, kTileSize - kCornerSize)) {
    // Counts down the columns, so each of the 256 pixels gets its own value: pixel (240, 241) has
    // index 1 and becomes -74 cm. A reader that swaps rows and columns gets other numbers.
    const int index = (px - (kTileSize - kCornerSize)) * kCornerSize + (py - (kTileSize - kCornerSize));
    return -(1 + index) * 37;  // -0.37 m .. -94.72 m
  }
  const WorldPoint p = PointOf(z, x, y, px, py);
  const double relief = Relief(p);
  // Lies between 0 and 600 cm. As it is not negative, heights outside the negative corner stay
  // above zero.
  const double ripple = 300.0 + 300.0 * std::sin(p.X * 0.05) * std::cos(p.Y * 0.043);
  // Relief 0.5 gives 200 + 125000 = 125200 cm before the ripple. Sea is a low plain of 50 to 650
  // cm, not a negative depth.
  const double centimetres = (relief > 0 ? 200.0 + relief * 250000.0 : 50.0) + ripple;
  return static_cast<int>(std::lround(centimetres));
}

// Stirs one value into a running hash; the order of the values counts, so (x, y) and (y, x) give
// different results. The arithmetic is unsigned because it is meant to wrap.
std::uint64_t Mix(std::uint64_t h, std::int64_t value) {
  h ^= static_cast<std::uint64_t>(value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

std::uint64_t TileSeed(const Layer& layer, int z, int x, int y) {
  std::uint64_t h = 0;
  // The label is hashed rather than the path, which is empty for both Osm and Topo and would give
  // their tiles the same noise.
  for (const char* c = layer.label; *c != '\0'; ++c) h = Mix(h, *c);
  return Mix(Mix(Mix(h, z), x), y);
}

// qRgb keeps only the low eight bits of a channel, so without this a bright 255 + 3 would come out
// as a nearly black 2.
int Channel(int value) { return std::clamp(value, 0, 255); }

QRgb Shade(QRgb colour, int delta) {
  return qRgb(Channel(qRed(colour) + delta), Channel(qGreen(colour) + delta), Channel(qBlue(colour) + delta));
}

// Goes from a at t = 0 to b at t = 1. Relief is passed as t and can exceed 1, hence the clamp.
QRgb Blend(QRgb a, QRgb b, double t) {
  const double s = std::clamp(t, 0.0, 1.0);
  const auto mixed = [s](int from, int to) { return Channel(static_cast<int>(std::lround(from + (to - from) * s))); };
  return qRgb(mixed(qRed(a), qRed(b)), mixed(qGreen(a), qGreen(b)), mixed(qBlue(a), qBlue(b)));
}

QRgb GroundColour(const Look& look, double relief) {
  switch (look.style) {
    case Style::Plain:
      // A thin band on the land side of the zero line becomes the coast. It takes relief 0 itself,
      // so the next line has only sea below it and land above.
      if (relief >= 0 && relief < 0.015) return look.coast;
      return relief > 0 ? look.land : look.sea;
    case Style::Photo:
      // Relief is negative here, so deeper water is darker: -0.5 takes 15 off each channel.
      if (relief <= 0) return Shade(look.sea, static_cast<int>(relief * 30));
      return Blend(look.land, look.coast, relief);
    case Style::Hypsometric: {
      if (relief <= 0) return look.sea;
      // The fraction of a step of 0.05 in relief, of which the first 8 percent is drawn as a
      // contour. Relief 0.052 gives 1.04, fraction 0.04, a line; 0.06 gives 1.2, fraction 0.2, a
      // tint. The first step starts at relief 0, so the coast gets a line too and look.coast is
      // not used.
      const double contour = relief * 20 - std::floor(relief * 20);
      if (contour < 0.08) return look.ink;
      return Blend(look.land, 0xffc9a26b, relief);
    }
  }
  return look.land;
}

// Paints from the bottom up: ground with noise, grid, frame, then the label on top. The 32-bit
// format is what lets a scan line be written as QRgb values.
QImage PaintMap(const Layer& layer, int z, int x, int y) {
  QImage image(kTileSize, kTileSize, QImage::Format_RGB32);
  const std::uint64_t seed = TileSeed(layer, z, x, y);
  const Look& look = layer.look;
  for (int py = 0; py < kTileSize; ++py) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(py));
    for (int px = 0; px < kTileSize; ++px) {
      const QRgb ground = GroundColour(look, Relief(PointOf(z, x, y, px, py)));
      const std::uint64_t h = Mix(Mix(seed, px), py);
      // With a noise of 3 the remainder runs from 0 to 6 and the result from -3 to 3. The same
      // amount goes to all three channels, so brightness changes and hue hardly does.
      const int noise = static_cast<int>(h % static_cast<std::uint64_t>(2 * look.noise + 1)) - look.noise;
      line[px] = Shade(ground, noise);
    }
  }

  QPainter painter(&image);
  QColor grid = QColor::fromRgb(look.ink);
  grid.setAlpha(60);
  painter.setPen(grid);
  for (int at = 64; at < kTileSize; at += 64) {
    painter.drawLine(at, 0, at, kTileSize - 1);
    painter.drawLine(0, at, kTileSize - 1, at);
  }
  painter.setPen(QColor::fromRgb(look.ink));
  // A one-pixel outline covers one pixel more than the width given, so 255 puts the frame on
  // pixels 0 and 255.
  painter.drawRect(0, 0, kTileSize - 1, kTileSize - 1);

  // Fonts need the GUI application; a process without one gets tiles without text.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    const QString text = QStringLiteral("%1 %2/%3/%4").arg(QLatin1String(layer.label)).arg(z).arg(x).arg(y);
    const QRect box(8, kTileSize / 2 - 14, kTileSize - 16, 28);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    // Stops at the first size whose text fits in 234 pixels. If none fits, the font is left at 8
    // and the text is drawn at that size.
    for (int size = 15; size >= 8; --size) {  // long layer names at deep zooms get a smaller size
      font.setPixelSize(size);
      if (QFontMetrics(font).horizontalAdvance(text) <= box.width() - 6) break;
    }
    painter.setFont(font);
    painter.fillRect(box, QColor(255, 255, 255, 190));
    painter.setPen(QColor::fromRgb(0xff202020));
    painter.drawText(box, Qt::AlignCenter, text);
  }
  painter.end();
  return image;
}

// The buffer writes straight into bytes. A quality of -1 asks Qt for the format's default setting.
QByteArray Encode(const QImage& image, const char* format, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, quality);
  return bytes;
}

// The CRC-32 that PNG chunks carry, one byte per step through a table. The table is built on the
// first call, and the language makes that initialisation thread-safe.
std::uint32_t Crc32(QByteArrayView data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xffffffffu;
  for (char byte : data) crc = table[(crc ^ static_cast<std::uint8_t>(byte)) & 0xffu] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

void AppendBigEndian(QByteArray& out, std::uint32_t value) {
  out.append(static_cast<char>((value >> 24) & 0xff));
  out.append(static_cast<char>((value >> 16) & 0xff));
  out.append(static_cast<char>((value >> 8) & 0xff));
  out.append(static_cast<char>(value & 0xff));
}

// Writes length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data; decoders check both. An empty IEND is therefore 12 bytes with a length of
// 0.
void AppendChunk(QByteArray& png, const char* type, const QByteArray& data) {
  AppendBigEndian(png, static_cast<std::uint32_t>(data.size()));
  const QByteArray typed = QByteArray(type, 4) + data;
  png.append(typed);
  AppendBigEndian(png, Crc32(typed));
}

// Written by hand rather than by QImage: only IHDR, IDAT and IEND, so no
// gamma or colour profile can make a decoder change a single colour.
QByteArray ElevationPng(int z, int x, int y) {
  QByteArray raw;
  // Each row is one filter byte and 768 colour bytes, 196864 bytes in all. Leaving out the filter
  // byte would shift each following row.
  raw.reserve(kTileSize * (1 + 3 * kTileSize));
  for (int py = 0; py < kTileSize; ++py) {
    raw.append('\0');  // filter: none
    for (int px = 0; px < kTileSize; ++px) {
      // Takes the colour from the public function, so the served PNG and a caller's own
      // computation of a pixel cannot differ.
      const QRgb colour = DemoElevationRgb(z, x, y, px, py);
      raw.append(static_cast<char>(qRed(colour)));
      raw.append(static_cast<char>(qGreen(colour)));
      raw.append(static_cast<char>(qBlue(colour)));
    }
  }
  QByteArray header;
  AppendBigEndian(header, kTileSize);
  AppendBigEndian(header, kTileSize);
  header.append('\x08');  // 8 bits per sample
  header.append('\x02');  // truecolour, no alpha
  header.append(3, '\0');  // deflate, adaptive filtering, no interlace

  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  AppendChunk(png, "IHDR", header);
  // qCompress gives a zlib stream behind a 4-byte length of its own.
  AppendChunk(png, "IDAT", qCompress(raw, 9).mid(4));
  AppendChunk(png, "IEND", QByteArray());
  return png;
}

// One text line per pixel row, values in metres separated by commas, with "e" where there is no
// data. Heights come from the same centimetres as the PNG layer, so the two agree at each pixel.
QByteArray ElevationText(int z, int x, int y) {
  QByteArray text;
  // Eight characters are enough for a value and its separator, as in "1252.00,", because heights
  // stay below 10000 m.
  text.reserve(kTileSize * kTileSize * 8);
  for (int py = 0; py < kTileSize; ++py) {
    for (int px = 0; px < kTileSize; ++px) {
      if (px > 0) text.append(',');
      if (DemoElevationIsNoData(z, x, y, px, py)) {
        text.append('e');
      } else {
        text.append(QByteArray::number(ElevationCentimetres(z, x, y, px, py) / 100.0, 'f', 2));
      }
    }
    text.append('\n');
  }
  return text;
}

// Not a real vector tile: the viewer only stores these files.
QByteArray VectorBytes(const Layer& layer, int z, int x, int y) {
  QByteArray bytes = QStringLiteral("demo vector tile %1/%2/%3\n").arg(z).arg(x).arg(y).toLatin1();
  std::uint64_t h = TileSeed(layer, z, x, y);
  // Between 2048 and 3071 bytes follow the text line, which keeps the file above the
  // UsableTileBytes limit of 1000 under which the viewer's store takes a cached file for broken.
  const int length = 2048 + static_cast<int>(h % 1024);
  for (int i = 0; i < length; ++i) {
    h = Mix(h, i);
    bytes.append(static_cast<char>(h & 0xff));
  }
  return bytes;
}

QByteArray MakeTileBody(const TileAddress& tile) {
  const Layer& layer = *tile.layer;
  switch (layer.kind) {
    case Kind::Map: return Encode(PaintMap(layer, tile.z, tile.x, tile.y), "PNG", -1);
    case Kind::Photo: return Encode(PaintMap(layer, tile.z, tile.x, tile.y), "JPEG", 85);
    case Kind::Vector: return VectorBytes(layer, tile.z, tile.x, tile.y);
    case Kind::ElevationText: return ElevationText(tile.z, tile.x, tile.y);
    case Kind::ElevationPng: return ElevationPng(tile.z, tile.x, tile.y);
  }
  return QByteArray();
}

// One lock for all tile making: QPainter and the font engine on server
// threads stay one at a time, and the cache spares the GET the work its HEAD
// just did.
std::mutex g_tileMutex;

// Call it with g_tileMutex held: QCache has no locking, and even a lookup changes its order of
// last use. Past 32 MiB of bodies the least recently used ones are dropped.
QCache<QByteArray, QByteArray>& TileCache() {
  static QCache<QByteArray, QByteArray> cache(32 * 1024 * 1024);  // cost: bytes
  return cache;
}

std::optional<Tile> ServeTile(DemoServer server, const QByteArray& target) {
  const auto tile = ParseTarget(server, target);
  if (!tile) return std::nullopt;
  // Osm and Topo use the same address form, so "/5/28/12.png" exists on both; the server number in
  // front keeps their tiles apart.
  const QByteArray key = QByteArray::number(static_cast<int>(server)) + target;
  // Taken only after the address has been accepted, so a bad one is turned away without waiting
  // for a tile being made.
  std::lock_guard lock(g_tileMutex);
  QCache<QByteArray, QByteArray>& cache = TileCache();
  // The cache owns the object behind the pointer and may delete it on a later insert, so the bytes
  // are copied out while the lock is held.
  if (const QByteArray* cached = cache.object(key)) return Tile{*cached, tile->layer->contentType};
  QByteArray body = MakeTileBody(*tile);
  // The cache takes ownership and deletes at once an entry that costs more than its limit. That is
  // why the reply uses body and not the inserted object.
  cache.insert(key, new QByteArray(body), body.size());
  return Tile{body, tile->layer->contentType};
}

HttpReply TextReply(int status, const QByteArray& reason) {
  HttpReply reply;
  reply.status = status;
  reply.reason = reason;
  reply.headers = {{"Content-Type", "text/plain"}};
  reply.body = reason + "\n";
  return reply;
}

}  // namespace

// Takes the same path as a served request, cache included, but passes by any override.
std::optional<QByteArray> DemoTileBody(DemoServer server, const QByteArray& target) {
  if (auto tile = ServeTile(server, target)) return tile->body;
  return std::nullopt;
}

bool DemoElevationIsNoData(int /*z*/, int /*x*/, int /*y*/, int px, int py) { return InCorner(px, py, 0); }

// The 0.0 for no data does not clash with a height: the negative corner ends at -0.37 m and the
// other pixels start at 0.50 m.
double DemoElevationMetres(int z, int x, int y, int px, int py) {
  if (DemoElevationIsNoData(z, x, y, px, py)) return 0.0;
  return ElevationCentimetres(z, x, y, px, py) * 0.01;
}

// Packs centimetres into 24 bits as red, green, blue, high byte first, with negatives stored as
// value + 2^24. So 125200 becomes (1, 233, 16) and -37 becomes 16777179, that is (255, 255, 219).
// 2^23, the colour (128, 0, 0), means no data.
QRgb DemoElevationRgb(int z, int x, int y, int px, int py) {
  constexpr std::int32_t kNoData = 1 << 23;
  std::int32_t value = kNoData;
  if (!DemoElevationIsNoData(z, x, y, px, py)) {
    // Keeps 2^23 free for no data, and keeps negatives above it so that a reader can tell the
    // sign.
    const std::int32_t centimetres = std::clamp(ElevationCentimetres(z, x, y, px, py), -(kNoData - 1), kNoData - 1);
    value = centimetres >= 0 ? centimetres : centimetres + (1 << 24);
  }
  return 0xff000000u | static_cast<QRgb>(value);
}

// Throws if the directory or the CA file cannot be made, before a server exists. All three servers
// share one set of certificates, so the one CA file serves for them all. The handlers capture
// this, so the object must stay at its address while they can run.
DemoServers::DemoServers(const QString& caDirectory) {
  const QDir directory(caDirectory);
  // The path "." makes the directory itself along with missing parents, and succeeds if it is
  // already there.
  if (!directory.mkpath(QStringLiteral("."))) {
    throw std::runtime_error("Cannot make the directory " + caDirectory.toStdString() + " for the CA file");
  }
  // Stored as an absolute path, so the value written to the ini file holds for a process with
  // another working directory.
  m_caFile = directory.absoluteFilePath(QStringLiteral("demo-ca.pem"));
  const Certificates certificates = Certificates::Make(QStringLiteral("tileviewer demo authority"));
  if (!certificates.WriteCaFile(m_caFile)) {
    throw std::runtime_error("Cannot write the CA file " + m_caFile.toStdString());
  }
  const auto serve = [this](DemoServer server) {
    return [this, server](const HttpRequest& request) { return Answer(server, request); };
  };
  m_gsi = std::make_unique<TlsServer>(certificates, serve(DemoServer::Gsi));
  m_osm = std::make_unique<TlsServer>(certificates, serve(DemoServer::Osm));
  m_topo = std::make_unique<TlsServer>(certificates, serve(DemoServer::Topo));
}

// Stops the servers while the override and its mutex, which the handlers read, still exist. After
// an explicit Stop this is a second call on each server.
DemoServers::~DemoServers() { Stop(); }

QString DemoServers::GsiHost() const { return Host(DemoServer::Gsi); }
QString DemoServers::OsmHost() const { return Host(DemoServer::Osm); }
QString DemoServers::TopoHost() const { return Host(DemoServer::Topo); }
QString DemoServers::CaFile() const { return m_caFile; }
QString DemoServers::Host(DemoServer server) const { return ServerFor(server)->HostAndPort(); }

void DemoServers::WriteServersSection(const QString& iniPath) const {
  platform::IniFile ini(iniPath);
  const QString section = QStringLiteral("Servers");
  ini.WriteString(section, QStringLiteral("GsiHost"), GsiHost());
  ini.WriteString(section, QStringLiteral("OsmHost"), OsmHost());
  ini.WriteString(section, QStringLiteral("TopoHost"), TopoHost());
  ini.WriteString(section, QStringLiteral("CaFile"), CaFile());
}

// An empty function removes the override. A new one is put in place as a whole under the lock; a
// request already holding the old one finishes with it, since the shared pointer keeps it alive.
void DemoServers::SetOverride(Override override) {
  auto shared = override ? std::make_shared<const Override>(std::move(override)) : nullptr;
  std::lock_guard lock(m_overrideMutex);
  m_override = std::move(shared);
}

std::vector<HttpRequest> DemoServers::Requests(DemoServer server) const {
  return ServerFor(server)->Requests();
}

void DemoServers::ClearRequests() {
  m_gsi->ClearRequests();
  m_osm->ClearRequests();
  m_topo->ClearRequests();
}

TlsServer& DemoServers::Tls(DemoServer server) { return *ServerFor(server); }

// The returned pointer stays owned by this object. The last return is reached only for a value
// that is none of the enumerators.
TlsServer* DemoServers::ServerFor(DemoServer server) const {
  switch (server) {
    case DemoServer::Gsi: return m_gsi.get();
    case DemoServer::Osm: return m_osm.get();
    case DemoServer::Topo: return m_topo.get();
  }
  return m_gsi.get();
}

void DemoServers::Stop() {
  m_gsi->Stop();
  m_osm->Stop();
  m_topo->Stop();
}

HttpReply DemoServers::Answer(DemoServer server, const HttpRequest& request) const {
  std::shared_ptr<const Override> override;
  {
    // Only the pointer is copied under the lock. The override then runs without it, so it may call
    // SetOverride itself, and must cope with being run by several requests at once.
    std::lock_guard lock(m_overrideMutex);
    override = m_override;
  }
  if (override) {
    // An override that returns nothing lets the request go on as usual. It comes first, so it also
    // sees methods and addresses that would be refused below.
    if (auto reply = (*override)(request)) return *reply;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    HttpReply reply = TextReply(405, "Method Not Allowed");
    // HTTP requires a 405 to name the methods that are allowed.
    reply.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET, HEAD")));
    return reply;
  }
  const auto tile = ServeTile(server, request.target);
  // Covers whatever ParseTarget refuses: an unknown layer, a zoom outside its range, a column or
  // row past the edge. The viewer's store records such an answer to its HEAD as NotOnServer.
  if (!tile) return TextReply(404, "Not Found");
  HttpReply reply;
  reply.headers = {{"Content-Type", tile->contentType}};
  reply.body = tile->body;
  return reply;
}

}  // namespace demo
