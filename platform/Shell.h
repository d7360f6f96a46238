#pragma once

#include <QString>
#include <functional>

namespace platform {

// Opens a web address in the user's default browser. Never through a shell
// command line; the result is ignored and nothing is shown when it fails.
void OpenUrl(const QString& address);  // an empty one opens nothing

// Opens a folder in the user's file manager, as the file address of its
// path; the same opener serves, so tests see that address.
void OpenFolder(const QString& path);

// Tests replace the browser and the file manager; an empty function puts
// them back.
void SetUrlOpener(std::function<void(const QString&)> opener);

}  // namespace platform
