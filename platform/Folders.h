#pragma once

#include <QString>

namespace platform {

// Whether this process may make and remove files in the folder.
bool CanWriteFolder(const QString& path);

// What keeps a folder from taking files, after making it and the folders
// above it as needed.
struct FolderProblem {
  enum class Kind { None, CannotMake, CannotWrite };
  Kind kind = Kind::None;
  QString reason;  // the system's words, such as "Not a directory"
};
FolderProblem PrepareWritableFolder(const QString& path);

}  // namespace platform
