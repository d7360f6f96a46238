#pragma once

#include <QString>

namespace platform {

// What went wrong on the way to a tile or its file, told apart because a
// person does something different about each.
enum class FailureKind {
  NoAnswer,           // no connection: refused, unreachable, no such name, nothing said back
  ConnectTimeLimit,   // the connection and its TLS handshake took longer than ConnectTimeout
  StallTimeLimit,     // no byte came for StallTimeout
  TransferTimeLimit,  // the whole request took longer than TransferTimeout
  CutTransfer,        // the answer broke off before its end
  HttpStatus,         // an error status; the status line is the detail
  Redirect,           // a redirect the fetch does not follow
  NotAPicture,        // a body that does not start as the layer's pictures do
  Compressed,         // a body sent compressed, though the request asked for none
  TooLarge,           // a body larger than MaxTileBytes
  Untrusted,          // the server's certificate did not verify
  DiskFull,           // no room on the disk (ENOSPC, EDQUOT)
  NoPermission,       // the folder or file may not be written (EACCES, EPERM, EROFS)
  CannotCreate,       // the file could not be made, for another reason
  CannotWrite,        // the file could not be written, for another reason
  Other,              // anything else on the way to the tile, said by its detail
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  QString subject;  // the tile's address, or the file
  QString target;   // a redirect's target, when the failure came from there
  QString caFile;   // Untrusted: the CA file trusted besides the system's roots; empty for none
  QString detail;   // libcurl's text, the status line or the system's reason; may be empty
};

// The disk kinds for an errno, CannotCreate or CannotWrite (as the step was)
// for any other.
FailureKind FileFailureKind(int error, FailureKind otherwise);

// The words of one failure: one sentence naming the address or the file,
// and a few words for the status bar.
struct FailureWords {
  QString sentence;
  QString label;
};
// The one table from kind to words.
FailureWords WordsFor(const Failure& failure);

// The sentence, then the detail in brackets: one line, as a box and a log
// line show it.
QString FailureText(const Failure& failure);

}  // namespace platform
