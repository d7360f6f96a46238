// Any bytes, saved under each picture extension, either load as a usable
// image or fail with ToolkitError naming the file: no crash, no other
// exception, no null image, no runaway allocation.

#include <QByteArray>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/Picture.h"
#include "platform/ToolkitError.h"

namespace {

std::unique_ptr<QTemporaryDir> g_folder;

// Qt and its decoders are not instrumented, so libFuzzer sees none of their
// branches. Their messages (libpng's and libjpeg's complaints) and each
// load's outcome stand in for them: libFuzzer counts these slots as coverage
// and keeps the inputs that reach new ones.
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t g_seen[1 << 14];
std::uint32_t g_extension = 0;  // which extension the messages come from

std::uint32_t Mix(std::uint32_t hash, std::uint32_t value) { return (hash ^ value) * 16777619u; }

void See(std::uint32_t feature) { g_seen[Mix(feature, g_extension) % sizeof g_seen] = 1; }

std::uint32_t Hash(QStringView text) {
  std::uint32_t hash = 2166136261u;
  for (const QChar c : text)
    if (!c.isDigit()) hash = Mix(hash, c.unicode());
  return hash;
}

// Only the last part of a message counts, without digits: "jHRp: CRC error"
// and "pHYs: CRC error", or "2 extraneous bytes" and "4 extraneous bytes",
// are one path through the decoder, and telling them apart would only bloat
// the corpus.
void Quiet(QtMsgType, const QMessageLogContext&, const QString& message) {
  const qsizetype colon = message.lastIndexOf(QStringLiteral(": "));
  See(Hash(QStringView(message).mid(colon < 0 ? 0 : colon + 2)));
}

std::uint32_t BitWidth(int n) { return n <= 0 ? 0 : 32 - std::uint32_t(__builtin_clz(unsigned(n))); }

// A CRC error stops libpng at the first changed chunk; the same bytes with
// every chunk's CRC made right let the fuzzer reach past it.
QByteArray WithPngCrcsFixed(QByteArray bytes) {
  static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
  if (!bytes.startsWith(signature)) return {};
  for (qsizetype pos = 8; pos + 12 <= bytes.size();) {
    auto* chunk = reinterpret_cast<unsigned char*>(bytes.data() + pos);
    const std::uint32_t length = std::uint32_t(chunk[0]) << 24 | chunk[1] << 16 | chunk[2] << 8 | chunk[3];
    if (length > std::uint32_t(bytes.size() - pos - 12)) break;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint32_t i = 4; i < 8 + length; ++i) {
      crc ^= chunk[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) chunk[8 + length + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    pos += 12 + qsizetype(length);
  }
  return bytes;
}

void Check(bool ok, const char* what, const QString& path) {
  if (ok) return;
  std::fprintf(stderr, "PictureFuzz: %s (%s)\n", what, qPrintable(path));
  std::abort();
}

QString Save(const QByteArray& bytes, const QString& extension) {
  const QString path = g_folder->filePath(QStringLiteral("input.") + extension);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "PictureFuzz: cannot write %s\n", qPrintable(path));
    std::abort();
  }
  return path;
}

// The image, or nothing when LoadPicture refused the file in the promised way.
std::optional<QImage> Load(const QByteArray& bytes, const QString& extension) {
  const QString path = Save(bytes, extension);
  g_extension = Hash(extension);
  try {
    QImage image = platform::LoadPicture(path);
    See(Mix(Mix(BitWidth(image.width()), BitWidth(image.height())), image.hasAlphaChannel()));
    Check(!image.isNull(), "a null image came back", path);
    Check(image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32,
          "the image is not 32-bit", path);
    Check(!image.colorSpace().isValid(), "a colour space was left on the image", path);
    return image;
  } catch (const platform::ToolkitError& e) {
    Check(e.Message().contains(path), "the message does not name the file", path);
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Decoders refuse a declared size past the limit instead of allocating it.
  // The program keeps Qt's default of 128 MB; twice that here lets the
  // fuzzer meet the sizes in between too.
  QImageReader::setAllocationLimit(256);
  qInstallMessageHandler(Quiet);
  g_folder = std::make_unique<QTemporaryDir>();
  if (!g_folder->isValid()) {
    std::fprintf(stderr, "PictureFuzz: no temporary folder: %s\n", qPrintable(g_folder->errorString()));
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  Load(bytes, QStringLiteral("png"));
  const QByteArray fixed = WithPngCrcsFixed(bytes);
  if (!fixed.isEmpty() && fixed != bytes) Load(fixed, QStringLiteral("png"));
  Load(bytes, QStringLiteral("bmp"));
  Load(bytes, QStringLiteral("ico"));
  const std::optional<QImage> jpg = Load(bytes, QStringLiteral("jpg"));
  const std::optional<QImage> jpeg = Load(bytes, QStringLiteral("JPEG"));
  Check(jpg.has_value() == jpeg.has_value() && (!jpg || *jpg == *jpeg), "jpg and JPEG decode differently",
        g_folder->path());

  // An extension with no decoder is refused before the bytes are looked at,
  // even one Qt could decode.
  const QString gif = Save(bytes, QStringLiteral("gif"));
  try {
    platform::LoadPicture(gif);
    Check(false, "a .gif file loaded", gif);
  } catch (const platform::ToolkitError&) {
  }
  return 0;
}
