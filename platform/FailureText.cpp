/*
 * Turns a failure record into Japanese text for people. The kind picks a fixed phrase, which is
 * joined to the tile's address or the file's path, so the subject must be of the sort its kind
 * expects. The full message is that sentence flattened to one line, with the detail added in
 * brackets. Code that failed on a file first gets its kind from the errno.
 */
#include "platform/FailureText.h"

#include <QDir>
#include <cerrno>

namespace platform {
namespace {

// The tile's address, and the redirect's target where the failure came from there.
QString Address(const Failure& failure) {
  if (failure.target.isEmpty()) return QStringLiteral("タイル %1").arg(failure.subject);
  // Both values go in with one call. Chained calls would search the inserted address too, and
  // could take the %2 of an escape such as %2F for a placeholder.
  return QStringLiteral("タイル %1 の転送先 %2").arg(failure.subject, failure.target);
}

QString File(const Failure& failure) {
  return QStringLiteral("ファイル %1").arg(QDir::toNativeSeparators(failure.subject));
}

QString OneLine(QString text) {
  // The text is a copy, so the caller's string is unchanged. A line end of CR and LF becomes two
  // spaces, which trimming removes at the ends only.
  text.replace(u'\r', u' ').replace(u'\n', u' ');
  return text.trimmed();
}

}  // namespace

FailureKind FileFailureKind(int error, FailureKind otherwise) {
  // A used-up quota counts as a full disk and a read-only file system as a missing permission.
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return FailureKind::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return FailureKind::NoPermission;
    default:
      return otherwise;
  }
}

FailureWords WordsFor(const Failure& failure) {
  // There is no default case, so compilers that check enum switches can warn when a new kind has
  // no words.
  switch (failure.kind) {
    case FailureKind::NoAnswer:
      return {Address(failure) + QStringLiteral(" のサーバーが応答しません"), QStringLiteral("応答なし")};
    case FailureKind::ConnectTimeLimit:
      // The setting's name is part of the sentence, here and in the other limits, so renaming a
      // setting means changing its text as well.
      return {Address(failure) + QStringLiteral(" のサーバーに制限時間 (ConnectTimeout) 内に接続できませんでした"),
              QStringLiteral("接続の時間切れ")};
    case FailureKind::StallTimeLimit:
      return {Address(failure) + QStringLiteral(" の受信が止まったまま制限時間 (StallTimeout) が過ぎました"),
              QStringLiteral("受信停止")};
    case FailureKind::TransferTimeLimit:
      return {Address(failure) + QStringLiteral(" の取得が制限時間 (TransferTimeout) 内に終わりませんでした"),
              QStringLiteral("時間切れ")};
    case FailureKind::CutTransfer:
      return {Address(failure) + QStringLiteral(" の受信が途中で切れました"), QStringLiteral("受信の中断")};
    case FailureKind::HttpStatus:
      // The status itself is not in these words; FailureText adds it from the detail.
      return {Address(failure) + QStringLiteral(" の要求にサーバーがエラーを返しました"), QStringLiteral("HTTP エラー")};
    case FailureKind::Redirect:
      // The sentence states the redirect rule, one 302 to https, and has to change along with it.
      return {Address(failure) + QStringLiteral(" には従いません。たどるのは https への 302 転送 1 回だけです"),
              QStringLiteral("転送先に従えない")};
    case FailureKind::NotAPicture:
      return {Address(failure) + QStringLiteral(" の答えは画像ではありません"), QStringLiteral("画像でない答え")};
    case FailureKind::Compressed:
      return {Address(failure) + QStringLiteral(" をサーバーが圧縮して送りました（圧縮は求めていません）"),
              QStringLiteral("圧縮された答え")};
    case FailureKind::TooLarge:
      return {Address(failure) + QStringLiteral(" の答えが上限の大きさ (MaxTileBytes) を超えました"),
              QStringLiteral("大きすぎる答え")};
    case FailureKind::Untrusted:
      // The CA file's path is filled into its phrase before the address is joined on, so percent
      // signs in the address are not read as placeholders.
      return {Address(failure) +
                  (failure.caFile.isEmpty()
                       ? QStringLiteral(" のサーバーの証明書を信頼できません（システムの認証局で確かめました）")
                       : QStringLiteral(" のサーバーの証明書を信頼できません（システムの認証局と CaFile %1 で確かめました）")
                             .arg(QDir::toNativeSeparators(failure.caFile))),
              QStringLiteral("証明書不正")};
    case FailureKind::DiskFull:
      return {File(failure) + QStringLiteral(" を保存できません。ディスクに空きがありません"), QStringLiteral("ディスクが満杯")};
    case FailureKind::NoPermission:
      return {File(failure) + QStringLiteral(" を保存できません。フォルダーに書き込む権限がありません"),
              QStringLiteral("書き込み権限なし")};
    case FailureKind::CannotCreate:
      return {File(failure) + QStringLiteral(" を作成できません"), QStringLiteral("ファイルを作れない")};
    case FailureKind::CannotWrite:
      return {File(failure) + QStringLiteral(" に書き込めません"), QStringLiteral("書き込めない")};
    case FailureKind::Other:
      return {Address(failure) + QStringLiteral(" を取得できませんでした"), QStringLiteral("エラー")};
  }
  // Reached only by a value outside the enumeration; the detail is then the whole sentence.
  return {OneLine(failure.detail), QStringLiteral("エラー")};
}

QString FailureText(const Failure& failure) {
  // Flattened here as well, because the subject or target may itself hold line breaks.
  const QString sentence = OneLine(WordsFor(failure).sentence);
  const QString detail = OneLine(failure.detail);
  // A detail of nothing but spaces or line breaks is empty by now and gets no brackets; "reset"
  // with a trailing line end gives the sentence followed by (reset).
  return detail.isEmpty() ? sentence : sentence + QStringLiteral(" (") + detail + u')';
}

}  // namespace platform
