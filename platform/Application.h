#pragma once

#include <QApplication>
#include <QLocale>
#include <cstdint>
#include <functional>

class QWidget;

namespace platform {

// The application object: the last line of defence for a failure that an
// event delivery lets through.
class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Qt's own texts (standard buttons, file dialogs) in the locale's language,
// from the translations Qt installs, in place of those loaded before; false
// when there are none for it, and Qt's texts are its English ones.
bool LoadQtTranslations(const QLocale& locale);

// SIGTERM, SIGINT and SIGHUP each become a call of onSignal on the main
// thread, as soon as its event loop runs: the handler only writes a byte
// to a pipe a QSocketNotifier reads, as Qt's documentation on Unix signal
// handlers shows. An empty onSignal puts the default handlers back.
void CloseOnSignals(std::function<void()> onSignal);

// Ends every modal dialog and box up now, the innermost first, as if each
// were cancelled; each one's loop returns once the calls above it return.
void EndModalDialogs();

// A window system's close request for window while a modal box blocks it,
// which Qt itself drops, told to onRequest instead (on X11, XWayland
// included; other window systems are not watched). An empty onRequest stops
// the watch.
void WatchCloseOverModal(QWidget* window, std::function<void()> onRequest);
// Whether an xcb event is the window manager's WM_DELETE_WINDOW request to
// window, given the two atoms' values.
bool IsDeleteRequest(const void* xcbEvent, std::uint32_t window, std::uint32_t protocolsAtom,
                     std::uint32_t deleteAtom);

}  // namespace platform
