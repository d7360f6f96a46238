/*
 * Hands web addresses and folders to the desktop through QDesktopServices, unless a replacement
 * function is set; both calls then give that function the address as text.
 */
#include "platform/Shell.h"

#include <QDesktopServices>
#include <QUrl>

namespace platform {
namespace {
std::function<void(const QString&)>& Opener() {
  static std::function<void(const QString&)> opener;
  return opener;
}
}  // namespace

void OpenUrl(const QString& address) {
  if (address.isEmpty()) return;
  if (Opener()) {
    Opener()(address);
    return;
  }
  // StrictMode makes a malformed address an invalid QUrl instead of having Qt repair it.
  QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode));
}

void OpenFolder(const QString& path) {
  const QUrl address = QUrl::fromLocalFile(path);
  if (Opener()) {
    Opener()(address.toString());
    return;
  }
  QDesktopServices::openUrl(address);
}

void SetUrlOpener(std::function<void(const QString&)> opener) { Opener() = std::move(opener); }

}  // namespace platform
