/*
 * Checks how a picture is decoded from disk with LoadPicture and from memory with DecodePicture:
 * which names are accepted, which colours come out, and what each refusal says. Inputs are saved
 * by Qt or assembled by a small PNG encoder, then written into a temporary folder that the fixture
 * owns. ErrorOf and DecodeErrorOf turn a thrown ToolkitError into its text, so tables of cases can
 * compare messages as plain strings. Files have to be written before they are loaded, and within
 * one test a later case may overwrite the file of an earlier one.
 */
#include "platform/Picture.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <initializer_list>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "platform/ToolkitError.h"

namespace {

using platform::DecodePicture;
using platform::LoadPicture;
using platform::ToolkitError;

// The ASSERT macros return from this helper alone, so after a failure here the calling test still
// runs on. The file is closed when the helper returns, so a load that follows sees every byte.
void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// Turns the outcome of a load into a string. Success gives "<no error>", which callers also use as
// a marker for it. An exception of another type is not caught here and fails the test.
QString ErrorOf(const QString& path) {
  try {
    LoadPicture(path);
  } catch (const ToolkitError& e) {
    return e.Message();
  }
  return "<no error>";
}

// The in-memory twin of ErrorOf. It uses the same success marker, so the two results can be
// compared directly.
QString DecodeErrorOf(const QByteArray& bytes, const QString& name) {
  try {
    DecodePicture(bytes, name);
  } catch (const ToolkitError& e) {
    return e.Message();
  }
  return "<no error>";
}

// A small PNG writer, so the test controls exactly which chunks a file has.
std::uint32_t Crc32(const QByteArray& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    // Without the cast a byte such as 0x89 could be a negative char, and sign extension would flip
    // the upper 24 bits of the sum too.
    crc ^= std::uint8_t(c);
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

QByteArray Bytes(std::initializer_list<std::uint8_t> bytes) {
  QByteArray out;
  for (std::uint8_t b : bytes) out += char(b);
  return out;
}

// The most significant byte comes first, as PNG stores its integers: 45455 is 0xB18F and becomes
// 00 00 B1 8F.
QByteArray BigEndian(std::uint32_t v) {
  return Bytes({std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}

// The length counts the data alone, while the checksum covers the type and the data. A decoder may
// reject or skip a chunk that gets either of them wrong.
QByteArray Chunk(const char* type, const QByteArray& data) {
  const QByteArray typed = QByteArray(type) + data;
  return BigEndian(std::uint32_t(data.size())) + typed + BigEndian(Crc32(typed));
}

// qCompress puts a 4-byte length before the zlib stream that PNG wants.
QByteArray Zlib(const QByteArray& data) { return qCompress(data).mid(4); }

struct Rgba {
  std::uint8_t r, g, b, a;
};

// Pixels are read row by row, so the vector needs at least width * height entries; spare ones are
// ignored. The extra chunks go between IHDR and IDAT, because colour chunks must come before the
// picture data.
QByteArray EncodePng(int width, int height, const std::vector<Rgba>& pixels, bool alpha,
                     const QByteArray& extraChunks) {
  QByteArray header = BigEndian(std::uint32_t(width)) + BigEndian(std::uint32_t(height));
  header += Bytes({8, std::uint8_t(alpha ? 6 : 2), 0, 0, 0});  // depth, colour type, compression, filter, interlace
  QByteArray raw;
  for (int y = 0; y < height; ++y) {
    // Every row starts with its own filter byte. A 3 x 2 picture is therefore 2 * (1 + 9) = 20
    // bytes before compression, or 2 * (1 + 12) = 26 with alpha.
    raw += char(0);  // filter: none
    for (int x = 0; x < width; ++x) {
      const Rgba& p = pixels[std::size_t(y * width + x)];
      raw += char(p.r);
      raw += char(p.g);
      raw += char(p.b);
      if (alpha) raw += char(p.a);
    }
  }
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) + extraChunks + Chunk("IDAT", Zlib(raw)) +
         Chunk("IEND", {});
}

// Mid-range values, where any gamma or profile conversion would move them.
std::vector<Rgba> TestPixels() {
  // Six pixels for a 3 x 2 picture. Those with alpha 0, 10 and 128 would lose colour precision if
  // a decoder went through premultiplied alpha; the fully transparent one would lose its colour
  // entirely.
  return {{0x01, 0x86, 0xA0, 255}, {0x7F, 0x80, 0x81, 128}, {0x10, 0x20, 0x30, 0},
          {0xC8, 0x64, 0x32, 255}, {0x00, 0x00, 0x00, 255}, {0xFF, 0xFE, 0x01, 10}};
}

class PictureTest : public ::testing::Test {
 protected:
  QString PathOf(const QString& name) const { return m_dir.filePath(name); }
  // gtest builds a new fixture for each test, so every test starts with an empty folder, which is
  // removed with the fixture.
  QTemporaryDir m_dir;
};

TEST_F(PictureTest, ExtensionChoosesTheDecoder) {
  QImage source(4, 3, QImage::Format_RGB32);
  source.fill(qRgb(30, 60, 90));
  // One pixel differs from the fill, so the comparison below also notices a picture mirrored left
  // to right.
  source.setPixel(1, 1, qRgb(200, 10, 20));
  const QString pngPath = PathOf("source.png");
  ASSERT_TRUE(source.save(pngPath, "PNG"));
  QFile png(pngPath);
  ASSERT_TRUE(png.open(QIODevice::ReadOnly));
  const QByteArray pngBytes = png.readAll();

  struct Case {
    const char* name;
    const char* saveAs;  // format written into the file; PNG bytes otherwise
    const char* error;   // nullptr when it decodes
    const char* guards;
  };
  const Case cases[] = {
      {"a.png", nullptr, nullptr, "png"},
      {"b.PNG", nullptr, nullptr, "extension case is ignored"},
      {"c.jpg", "JPEG", nullptr, "jpg"},
      {"d.jpeg", "JPEG", nullptr, "jpeg"},
      {"e.Jpg", "JPEG", nullptr, "mixed case jpg"},
      {"f.bmp", "BMP", nullptr, "bmp"},
      {"g.ico", "ICO", nullptr, "ico"},
      {"h.wmf", nullptr, "拡張子 .wmf の画像形式 (Windows メタファイル) は処理できません", "metafiles are refused"},
      {"i.EMF", nullptr, "拡張子 .EMF の画像形式 (Windows メタファイル) は処理できません", "ext as written"},
      {"j.txt", nullptr, "拡張子 .txt の画像形式は処理できません", "unknown extension, even with PNG inside"},
      {"k.pbf", nullptr, "拡張子 .pbf の画像形式は処理できません", "vector tile extension"},
      {"l.gif", nullptr, "拡張子 .gif の画像形式は処理できません", "decoders Qt has but the program does not offer"},
      {"noext", nullptr, "拡張子 . の画像形式は処理できません", "no extension"},
      {"m.tar.Png", nullptr, nullptr, "only the last dot counts"},
  };
  for (const Case& c : cases) {
    const QString path = PathOf(c.name);
    // The format is passed explicitly, so the bytes in the file come from the table and not from
    // Qt's own reading of the extension.
    if (c.saveAs)
      ASSERT_TRUE(source.save(path, c.saveAs)) << c.name;
    else
      WriteBytes(path, pngBytes);
    if (c.error) {
      EXPECT_EQ(ErrorOf(path), QString::fromUtf8(c.error)) << c.guards;
      continue;
    }
    QImage image;
    // The streamed ErrorOf loads the file a second time, but it is evaluated only when the
    // assertion has failed.
    ASSERT_NO_THROW(image = LoadPicture(path)) << c.guards << ": " << ErrorOf(path).toStdString();
    EXPECT_EQ(image.size(), source.size()) << c.guards;
    EXPECT_TRUE(image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32) << c.guards;
    if (QByteArray(c.saveAs ? c.saveAs : "PNG") == "JPEG") continue;  // lossy
    // Both sides are compared as opaque: a decoder may return ARGB32, and alpha is not what this
    // test is about.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) ASSERT_EQ(image.pixel(x, y) | 0xFF000000u, source.pixel(x, y)) << c.guards;
  }
}

TEST_F(PictureTest, FolderDotIsNoExtension) {
  // WriteBytes does not create folders, so this one has to exist first.
  ASSERT_TRUE(QDir().mkdir(PathOf("tiles.png")));
  const QString path = PathOf("tiles.png/file");
  WriteBytes(path, "x");
  EXPECT_EQ(ErrorOf(path), "拡張子 . の画像形式は処理できません");
}

// Qt turns gAMA, sRGB and iCCP into a colour space; none of it may touch the
// stored colour values, which carry data (elevation) in this program.
TEST_F(PictureTest, PngColoursComeOutAsStored) {
  const QByteArray adobeProfile = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
  ASSERT_FALSE(adobeProfile.isEmpty());
  QByteArray chrm;
  // cHRM is eight 4-byte numbers, each scaled by 100000: the white point's x and y, then those of
  // red, green and blue. The first, 31270, means 0.3127.
  for (std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) chrm += BigEndian(v);
  struct Case {
    QByteArray chunks;
    const char* guards;
  };
  // The gAMA values use the same scale, so 45455 is 0.45455. In the iCCP chunk the length 6 takes
  // in the zero byte that ends "Adobe"; the next zero is the compression method, and the
  // compressed profile follows.
  const Case cases[] = {
      {{}, "no colour chunks"},
      {Chunk("gAMA", BigEndian(45455)), "gAMA of 1/2.2"},
      {Chunk("gAMA", BigEndian(100000)), "gAMA of 1.0, far from sRGB"},
      {Chunk("gAMA", BigEndian(45455)) + Chunk("cHRM", chrm), "gAMA with cHRM"},
      {Chunk("sRGB", QByteArray(1, 0)) + Chunk("gAMA", BigEndian(45455)), "sRGB with its usual gAMA"},
      {Chunk("iCCP", QByteArray("Adobe", 6) + char(0) + Zlib(adobeProfile)), "embedded non-sRGB profile"},
  };
  const std::vector<Rgba> pixels = TestPixels();
  for (const Case& c : cases) {
    for (bool alpha : {false, true}) {
      const QString path = PathOf(alpha ? "rgba.png" : "rgb.png");
      WriteBytes(path, EncodePng(3, 2, pixels, alpha, c.chunks));
      QImage image;
      ASSERT_NO_THROW(image = LoadPicture(path)) << c.guards << ": " << ErrorOf(path).toStdString();
      ASSERT_EQ(image.size(), QSize(3, 2)) << c.guards;
      EXPECT_EQ(image.format(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32) << c.guards;
      // A colour space left on the image could make later painting or conversion shift the values,
      // even if the pixels are right at this point.
      EXPECT_FALSE(image.colorSpace().isValid()) << c.guards;
      for (int i = 0; i < 6; ++i) {
        const Rgba& p = pixels[std::size_t(i)];
        // A file without alpha must come out opaque, so pixel 2, whose alpha is 0 in the table, is
        // expected with 255 there.
        const QRgb expected = alpha ? qRgba(p.r, p.g, p.b, p.a) : qRgb(p.r, p.g, p.b);
        // The index runs along the rows: pixel 4 is at x = 1, y = 1.
        EXPECT_EQ(image.pixel(i % 3, i / 3), expected) << c.guards << (alpha ? " (RGBA)" : " (RGB)") << " pixel " << i;
      }
    }
  }
}

TEST_F(PictureTest, BrokenFilesFailNamingTheFile) {
  const QByteArray png = EncodePng(3, 2, TestPixels(), false, {});
  QImage bmpSource(2, 2, QImage::Format_RGB32);
  bmpSource.fill(Qt::red);
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* guards;
  };
  // The 20-byte cut keeps the 8-byte signature, the chunk's length and type, and 4 of the 13 data
  // bytes: the width is there, the height is not.
  const Case cases[] = {
      {"half.png", png.left(png.size() / 2), "truncated PNG"},
      {"header.png", png.left(20), "PNG cut inside IHDR"},
      {"empty.png", {}, "empty file"},
      {"garbage.png", QByteArray(300, '\x5a'), "garbage as png"},
      {"garbage.jpg", QByteArray(300, '\x5a'), "garbage as jpeg"},
      {"garbage.bmp", QByteArray(300, '\x5a'), "garbage as bmp"},
      {"garbage.ico", QByteArray(300, '\x5a'), "garbage as ico"},
      {"png-inside.bmp", png, "the extension's decoder only: PNG bytes are no BMP"},
  };
  for (const Case& c : cases) {
    const QString path = PathOf(c.name);
    WriteBytes(path, c.bytes);
    const QString error = ErrorOf(path);
    // Only the path and the opening words are pinned; the rest of the message is free to vary.
    EXPECT_TRUE(error.contains(path)) << c.guards << ": " << error.toStdString();
    EXPECT_TRUE(error.startsWith("画像ファイル")) << c.guards << ": " << error.toStdString();
  }
}

TEST_F(PictureTest, PicturesOverTheSideLimitAreNotDecoded) {
  // One row of 4097 pixels serves both sizes. 4096 must load and 4097 must not, which fixes the
  // limit as inclusive.
  const std::vector<Rgba> row(4097, Rgba{1, 2, 3, 255});
  WriteBytes(PathOf("widest.png"), EncodePng(4096, 1, row, false, {}));
  EXPECT_EQ(LoadPicture(PathOf("widest.png")).width(), 4096);
  WriteBytes(PathOf("too-wide.png"), EncodePng(4097, 1, row, false, {}));
  const QString wide = ErrorOf(PathOf("too-wide.png"));
  EXPECT_TRUE(wide.startsWith(QString("画像ファイル %1 を読み込めません: 4097 × 1").arg(PathOf("too-wide.png"))))
      << wide.toStdString();
  // Only the header is read: a claimed 5000 x 5000 costs nothing.
  const QByteArray ihdr = BigEndian(5000) + BigEndian(5000) + Bytes({8, 2, 0, 0, 0});
  // The data holds 16 bytes where 5000 rows of 15001 bytes would be needed, so the size in the
  // message can only come from the header.
  WriteBytes(PathOf("huge.png"), QByteArray("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) +
                                     Chunk("IDAT", Zlib(QByteArray(16, 0))) + Chunk("IEND", {}));
  EXPECT_TRUE(ErrorOf(PathOf("huge.png")).contains("5000 × 5000")) << ErrorOf(PathOf("huge.png")).toStdString();
}

TEST_F(PictureTest, MissingFileFailsNamingThePath) {
  const QString path = PathOf("missing.png");
  const QString error = ErrorOf(path);
  EXPECT_TRUE(error.startsWith(QString("ファイル %1 を開けません").arg(path))) << error.toStdString();
  const QString folder = PathOf("folder.png");
  // A folder with a picture's extension passes the name check but cannot be read as a file. The
  // message is only required to name it.
  ASSERT_TRUE(QDir().mkdir(folder));
  EXPECT_TRUE(ErrorOf(folder).contains(folder)) << ErrorOf(folder).toStdString();
}

// Bytes in memory follow the file's rules: for each input, decoding the
// bytes under the file's name gives what loading the file gives, picture or
// message alike.
TEST_F(PictureTest, BytesDecodeAsTheirFileLoads) {
  const std::vector<Rgba> pixels = TestPixels();
  const QByteArray png = EncodePng(3, 2, pixels, false, Chunk("gAMA", BigEndian(100000)));
  QImage source(4, 3, QImage::Format_RGB32);
  source.fill(qRgb(30, 60, 90));
  QByteArray jpeg;
  QBuffer jpegBuffer(&jpeg);
  ASSERT_TRUE(jpegBuffer.open(QIODevice::WriteOnly) && source.save(&jpegBuffer, "JPEG"));
  const std::vector<Rgba> row(4097, Rgba{1, 2, 3, 255});
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* guards;
  };
  const Case cases[] = {
      {"exact.png", png, "24-bit colours exact, gAMA ignored"},
      {"alpha.PNG", EncodePng(3, 2, pixels, true, {}), "alpha kept, extension case ignored"},
      {"photo.jpeg", jpeg, "jpeg by its extension"},
      {"png-inside.bmp", png, "the name's decoder only"},
      {"tile.txt", png, "no decoder for the extension"},
      {"drawing.wmf", png, "metafiles refused"},
      {"half.png", png.left(png.size() / 2), "truncated"},
      {"empty.png", {}, "no bytes at all"},
      {"too-wide.png", EncodePng(4097, 1, row, false, {}), "over the side limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    const QString path = PathOf(c.name);
    WriteBytes(path, c.bytes);
    const QString loadError = ErrorOf(path);
    // The full path is given as the name, because the messages contain it and would otherwise
    // differ.
    EXPECT_EQ(DecodeErrorOf(c.bytes, path), loadError);
    if (loadError != "<no error>") continue;
    const QImage loaded = LoadPicture(path);
    const QImage decoded = DecodePicture(c.bytes, path);
    EXPECT_EQ(decoded.format(), loaded.format());
    EXPECT_EQ(decoded, loaded);
  }
  // The exact colours themselves, straight from memory.
  const QImage image = DecodePicture(png, "exact.png");
  // The loop above would also pass if both functions were wrong in the same way, so the colours
  // are checked against the source table too.
  ASSERT_EQ(image.size(), QSize(3, 2));
  for (int i = 0; i < 6; ++i) {
    const Rgba& p = pixels[std::size_t(i)];
    EXPECT_EQ(image.pixel(i % 3, i / 3), qRgb(p.r, p.g, p.b)) << "pixel " << i;
  }
}

// The name only names: nothing is looked up on disk, and each message carries
// the name as given.
TEST_F(PictureTest, BytesFailNamingTheGivenName) {
  const QByteArray png = EncodePng(3, 2, TestPixels(), false, {});
  const QString missing = PathOf("never-written.png");
  EXPECT_EQ(DecodePicture(png, missing).size(), QSize(3, 2)) << "no file is needed";
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* message;  // %1 the name
  };
  const Case cases[] = {
      {"a/b.c/tile", png, "拡張子 . の画像形式は処理できません"},  // a dot in a folder is no extension
      {"Maps/std/5/28/12.png", QByteArray(300, '\x5a'), "画像ファイル %1 を読み込めません: "},
      {"Maps/std/5/28/13.png", {}, "画像ファイル %1 を読み込めません: "},
  };
  for (const Case& c : cases) {
    const QString error = DecodeErrorOf(c.bytes, c.name);
    // The first message has no %1, and arg then leaves the text as it is.
    EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.message).arg(c.name))) << c.name << ": " << error.toStdString();
  }
  // A tall picture shows that the height is limited like the width. Here the whole message is
  // compared, including the limit it states.
  const std::vector<Rgba> row(4097, Rgba{1, 2, 3, 255});
  EXPECT_EQ(DecodeErrorOf(EncodePng(1, 4097, row, false, {}), "tall.png"),
            "画像ファイル tall.png を読み込めません: 1 × 4097 ピクセルは大きすぎます (一辺 4096 まで)");
}

}  // namespace
