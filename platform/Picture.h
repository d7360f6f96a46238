#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace platform {

// A picture wider or higher than this is not decoded.
constexpr int MaxPictureSide = 4096;

// Decodes a picture held in memory, by the rules below, as if it had been
// read from the file nameForMessages: that name's extension chooses the
// decoder and every message names it. Throws ToolkitError on every failure.
QImage DecodePicture(const QByteArray& bytes, const QString& nameForMessages);

// Loads a picture file, choosing the decoder by the file's extension without
// regard to case: png, jpg, jpeg, bmp and ico are decoded; wmf and emf fail
// with a clear message; any other extension fails with
// "拡張子 .<ext> の画像形式は処理できません". A file that is missing or does
// not decode, or is larger than MaxPictureSide either way, fails with a
// message naming the file. 24-bit colours come out
// exactly as stored: no colour-space or gamma conversion.
// Throws ToolkitError on every failure.
QImage LoadPicture(const QString& path);

}  // namespace platform
