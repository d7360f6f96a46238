/*
 * Keeps failures and close requests from getting lost between the system and Qt's event loop.
 * Exceptions that leave an event handler are caught and reported, while Unix signals and X11 close
 * requests become callbacks on the main thread. Both are noticed where little may be done and
 * handed on through the event loop, the signals by a pipe and the close requests by a queued call.
 * One watch of each sort exists at a time, in file-wide state, and both need the application
 * object to be there.
 */
#include "platform/Application.h"

#include <QAbstractNativeEventFilter>
#include <QDialog>
#include <QLibraryInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTranslator>
#include <QWidget>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "platform/Guarded.h"

namespace platform {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ReportEscapedFailure(std::current_exception());
    return false;
  }
}

bool LoadQtTranslations(const QLocale& locale) {
  // Owned here because installTranslator takes no ownership; the old one is removed from the
  // application before it is destroyed.
  static std::unique_ptr<QTranslator> installed;
  if (installed) QCoreApplication::removeTranslator(installed.get());
  installed.reset();
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return false;
  installed = std::move(translator);
  QCoreApplication::installTranslator(installed.get());
  return true;
}

// ---- Signals

namespace {

// Read end, then write end. Once made, the pipe is never closed, so a late handler still has an
// open descriptor to write to.
int g_signalPipe[2] = {-1, -1};
constexpr int kCloseSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void WriteSignalByte(int) {
  // The interrupted code may be about to look at errno, which write can change.
  const int saved = errno;
  const char byte = 1;
  // A full pipe refuses the byte, and nothing is lost: the bytes already waiting wake the
  // notifier.
  [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

struct SignalWatch {
  std::unique_ptr<QSocketNotifier> notifier;
  std::function<void()> onSignal;
};

SignalWatch& Watch() {
  static SignalWatch watch;
  return watch;
}

}  // namespace

void CloseOnSignals(std::function<void()> onSignal) {
  SignalWatch& watch = Watch();
  if (!onSignal) {
    for (const int signal : kCloseSignals) std::signal(signal, SIG_DFL);
    watch.notifier.reset();
    watch.onSignal = {};
    return;
  }
  // Non-blocking both ways: the handler never waits, and a read takes what is there.
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Set before the handlers go in, so the first byte finds its callback. A later call swaps the
  // callback and reuses pipe and notifier.
  watch.onSignal = std::move(onSignal);
  if (!watch.notifier) {
    watch.notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(watch.notifier.get(), &QSocketNotifier::activated, [] {
      char bytes[64];
      // Emptied to the end, so three signals that came before the loop ran make one call, not
      // three.
      while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
      }
      // A copy: the call may put the handlers back.
      const std::function<void()> told = Watch().onSignal;
      if (told) Guarded(told);
    });
  }
  struct sigaction action {};
  action.sa_handler = WriteSignalByte;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kCloseSignals) sigaction(signal, &action, nullptr);
}

void EndModalDialogs() {
  // A box that will not go (one that ignores its close) must not hold this loop.
  for (int tries = 0; tries < 64; ++tries) {
    // Asked afresh each round, as ending the innermost box uncovers the next: three nested boxes
    // take three rounds, and the fourth finds none.
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->reject();
    else
      modal->close();
    // Hiding a box that refused takes it off the modal stack, and ends the loop of a QDialog's
    // exec.
    if (QApplication::activeModalWidget() == modal) modal->hide();
  }
}

// ---- A close over a modal box

namespace {

// The X protocol's ClientMessage event as xcb hands it over.
struct ClientMessage {
  // 1 + 1 + 2 + 4 + 4 + 20 = 32 bytes without padding, so an event can be copied straight over it.
  std::uint8_t responseType;
  std::uint8_t format;
  std::uint16_t sequence;
  std::uint32_t window;
  std::uint32_t type;
  std::uint32_t data32[5];
};
constexpr std::uint8_t kClientMessage = 33;

// The atoms' values from the connection Qt's xcb plugin holds; libxcb is
// looked up there rather than linked, so the program does not need it on
// other window systems.
bool InternAtoms(std::uint32_t& protocols, std::uint32_t& deleteWindow) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return false;
  // RTLD_NOLOAD yields the library only if the process has it already; the dlclose below gives
  // back just this reference.
  void* xcb = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (!xcb) return false;
  // These two must match libxcb's own layouts, since the compiler cannot check calls through
  // looked-up pointers.
  struct Cookie {
    unsigned int sequence;
  };
  struct Reply {
    std::uint8_t responseType, pad;
    std::uint16_t sequence;
    std::uint32_t length;
    std::uint32_t atom;
  };
  using Intern = Cookie (*)(void*, std::uint8_t, std::uint16_t, const char*);
  using TakeReply = Reply* (*)(void*, Cookie, void**);
  const auto intern = reinterpret_cast<Intern>(::dlsym(xcb, "xcb_intern_atom"));
  const auto reply = reinterpret_cast<TakeReply>(::dlsym(xcb, "xcb_intern_atom_reply"));
  bool found = false;
  if (intern && reply) {
    const auto atom = [&](const char* name) -> std::uint32_t {
      // Waits for the X server's answer. The reply is the caller's to free, and 0 stands for none.
      Reply* answer = reply(x11->connection(), intern(x11->connection(), 0, std::uint16_t(std::strlen(name)), name), nullptr);
      const std::uint32_t value = answer ? answer->atom : 0;
      std::free(answer);
      return value;
    };
    protocols = atom("WM_PROTOCOLS");
    deleteWindow = atom("WM_DELETE_WINDOW");
    found = protocols != 0 && deleteWindow != 0;
  }
  ::dlclose(xcb);
  return found;
}

class CloseOverModalWatch final : public QAbstractNativeEventFilter {
 public:
  CloseOverModalWatch(QWidget* window, std::function<void()> onRequest)
      : m_window(window), m_onRequest(std::move(onRequest)) {}

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    // Runs for each native event, so the cheap tests come first; m_window turns null by itself
    // when the widget is destroyed.
    if (eventType != "xcb_generic_event_t" || !m_window || !QApplication::activeModalWidget()) return false;
    if (!m_atomsAsked) {
      // Set before asking, so a failed lookup is not repeated at every event.
      m_atomsAsked = true;
      m_usable = InternAtoms(m_protocols, m_delete);
    }
    // winId() would create a native window where there is none yet.
    if (!m_usable || !m_window->testAttribute(Qt::WA_WState_Created)) return false;
    if (!IsDeleteRequest(message, static_cast<std::uint32_t>(m_window->winId()), m_protocols, m_delete)) return false;
    // Not inside the xcb plugin's own event handling.
    QMetaObject::invokeMethod(m_window, m_onRequest, Qt::QueuedConnection);
    // Keeps the event from Qt, as the request is now on its way to m_onRequest.
    return true;
  }

 private:
  QPointer<QWidget> m_window;
  std::function<void()> m_onRequest;
  bool m_atomsAsked = false;
  bool m_usable = false;
  std::uint32_t m_protocols = 0;
  std::uint32_t m_delete = 0;
};

std::unique_ptr<CloseOverModalWatch> g_closeWatch;

}  // namespace

bool IsDeleteRequest(const void* xcbEvent, std::uint32_t window, std::uint32_t protocolsAtom,
                     std::uint32_t deleteAtom) {
  ClientMessage event;
  std::memcpy(&event, xcbEvent, sizeof event);  // xcb's events are 32 bytes at least
  // The top bit marks an event sent by another client, as a window manager's is: 33 then arrives
  // as 161, and 161 & 0x7F is 33 again.
  return (event.responseType & 0x7F) == kClientMessage && event.format == 32 && event.window == window &&
         event.type == protocolsAtom && event.data32[0] == deleteAtom;
}

void WatchCloseOverModal(QWidget* window, std::function<void()> onRequest) {
  // The application holds a bare pointer to the filter, so it is taken out before the object goes.
  if (g_closeWatch) qApp->removeNativeEventFilter(g_closeWatch.get());
  g_closeWatch.reset();
  if (!window || !onRequest) return;
  g_closeWatch = std::make_unique<CloseOverModalWatch>(window, std::move(onRequest));
  qApp->installNativeEventFilter(g_closeWatch.get());
}

}  // namespace platform
