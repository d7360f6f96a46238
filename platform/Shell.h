#pragma once

#include <QString>
#include <functional>

namespace platform {

// Opens a web address in the user's default browser. Never through a shell
// command line; the result is ignored and nothing is shown when it fails.
void OpenUrl(const QString& address);

// Tests replace the browser; an empty function puts it back.
void SetUrlOpener(std::function<void(const QString&)> opener);

}  // namespace platform
