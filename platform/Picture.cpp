#include "platform/Picture.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include "platform/ToolkitError.h"

namespace platform {
namespace {

// The decoder for a file name's extension; throws for an extension that has
// none. The extension is taken from the file name only, so a dot in a
// folder name does not count.
QByteArray FormatFor(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  const qsizetype dot = name.lastIndexOf('.');
  const QString ext = dot < 0 ? QString() : name.mid(dot + 1);
  const QString lowerExt = ext.toLower();
  if (lowerExt == "png") return "png";
  if (lowerExt == "jpg" || lowerExt == "jpeg") return "jpeg";
  if (lowerExt == "bmp") return "bmp";
  if (lowerExt == "ico") return "ico";
  if (lowerExt == "wmf" || lowerExt == "emf")
    throw ToolkitError(QString("拡張子 .%1 の画像形式 (Windows メタファイル) は処理できません").arg(ext));
  throw ToolkitError(QString("拡張子 .%1 の画像形式は処理できません").arg(ext));
}

}  // namespace

QImage DecodePicture(const QByteArray& bytes, const QString& nameForMessages) {
  const QByteArray format = FormatFor(nameForMessages);
  QBuffer buffer;
  buffer.setData(bytes);  // shares the bytes, copies nothing
  buffer.open(QIODevice::ReadOnly);

  // Only the decoder the extension names may read the bytes: no guessing
  // from their content, no rotation from metadata.
  QImageReader reader(&buffer, format);
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  reader.setAutoTransform(false);
  // Tiles are 256 pixels a side; a picture far larger is no tile, and
  // decoding it would cost seconds and hundreds of megabytes at each redraw.
  const QSize size = reader.size();
  if (size.width() > MaxPictureSide || size.height() > MaxPictureSide) {
    throw ToolkitError(QString("画像ファイル %1 を読み込めません: %2 × %3 ピクセルは大きすぎます (一辺 %4 まで)")
                           .arg(nameForMessages)
                           .arg(size.width())
                           .arg(size.height())
                           .arg(MaxPictureSide));
  }
  QImage image;
  if (!reader.read(&image))
    throw ToolkitError(QString("画像ファイル %1 を読み込めません: %2").arg(nameForMessages, reader.errorString()));

  // Tiles carry data in their colours (elevation is encoded in RGB), so the
  // stored bytes must come out unchanged: the colour space that Qt derives
  // from gAMA, sRGB or iCCP chunks is dropped, never applied.
  if (image.colorSpace().isValid()) image.setColorSpace(QColorSpace());
  return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}

QImage LoadPicture(const QString& path) {
  // An extension with no decoder is told before the file is looked for.
  FormatFor(path);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw ToolkitError(QString("ファイル %1 を開けません: %2").arg(path, file.errorString()));
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError)
    throw ToolkitError(QString("画像ファイル %1 を読み込めません: %2").arg(path, file.errorString()));
  return DecodePicture(bytes, path);
}

}  // namespace platform
