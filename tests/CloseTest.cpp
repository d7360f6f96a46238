// A close in every state: the window's close, SIGTERM, SIGINT and SIGHUP,
// with a box or dialog up or a transfer held open, and the window manager's
// close box over a box on a real X server. Each ends every modal
// loop, writes the settings once and leaves no temporary file behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "main/ConFirmForm.h"
#include "main/MainForm.h"
#include "platform/Application.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

constexpr int kEndsWithinMs = 10000;

// What is up when the close comes; each opens it as the user would.
struct Modal {
  const char* name;
  std::function<void(TForm1&)> open;
};

const Modal kModals[] = {
    // A question the user must answer (Qt's own box).
    {"Question", [](TForm1&) { platform::Messages().Question(QStringLiteral("ダウンロードしますか?")); }},
    // A failure of something the user asked for, in Qt's own box.
    {"ErrorBox", [](TForm1&) { platform::Messages().Error(QStringLiteral("書き出せませんでした")); }},
    {"GoToDialog", [](TForm1& form) { form.FormKeyDown(Qt::Key_G, Qt::ControlModifier); }},
    {"CacheDialog", [](TForm1& form) { form.FormKeyDown(Qt::Key_K, Qt::ControlModifier); }},
    {"FileDialog", [](TForm1& form) { form.FormKeyDown(Qt::Key_O, Qt::ControlModifier); }},
};

// How the close comes.
struct Way {
  const char* name;
  std::function<void(TForm1&)> close;
};

const Way kWays[] = {
    {"SIGTERM", [](TForm1&) { std::raise(SIGTERM); }},
    {"SIGINT", [](TForm1&) { std::raise(SIGINT); }},
    {"SIGHUP", [](TForm1&) { std::raise(SIGHUP); }},
    // The window manager's close box, as the watch over X11 hands it on.
    {"CloseBox", [](TForm1& form) { form.CloseOverModal(); }},
};

// A shown window whose signals close it, as main() sets it up, over
// servers that answer nothing; Qt's own boxes, no recorder.
class CloseWithAModalUp : public ::testing::TestWithParam<std::tuple<Modal, Way>> {
 protected:
  void SetUp() override {
    folder.WriteSettings(support::UnreachableServers() + "[Form]\nconfirm=1\n[View]\nZoomLevel=7\n");
    form.emplace(folder.SettingsPath());
    platform::CloseOnSignals([this] { form->CloseFromSignal(); });
  }
  void TearDown() override {
    platform::CloseOnSignals({});
    form.reset();
  }

  // Settings written at the close; another close must not write them again.
  void ExpectWrittenOnce() {
    const QString written = folder.ReadSettings();
    EXPECT_EQ(written.count("[View]"), 1) << written.toStdString();
    EXPECT_TRUE(written.contains("ZoomLevel=7")) << written.toStdString();
    folder.WriteSettings(QStringLiteral("left alone\n"));
    form->close();
    form->CloseFromSignal();
    EXPECT_EQ(folder.ReadSettings(), "left alone\n") << "written once per close";
  }

  support::WorkingFolder folder;
  std::optional<TForm1> form;
};

TEST_P(CloseWithAModalUp, EndsTheModalAndClosesTheWindow) {
  const auto& [modal, way] = GetParam();
  form->show();
  bool opened = false;
  bool returned = false;
  support::AnswerNextModal([&](QWidget*) {
    opened = true;
    way.close(*form);
  });
  // As a handler opens it: its loop runs inside this queued call.
  QTimer::singleShot(0, &*form, [&] {
    modal.open(*form);
    returned = true;
  });
  ASSERT_TRUE(support::WaitFor([&] { return returned; }, kEndsWithinMs)) << "the modal's loop did not return";
  EXPECT_TRUE(opened) << "the modal came up";
  EXPECT_TRUE(form->IsClosed());
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  ExpectWrittenOnce();
}

INSTANTIATE_TEST_SUITE_P(Close, CloseWithAModalUp, ::testing::Combine(::testing::ValuesIn(kModals), ::testing::ValuesIn(kWays)),
                         [](const ::testing::TestParamInfo<std::tuple<Modal, Way>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The terms notice comes up inside show(): a signal then ends it, and the
// window with it, terms not accepted.
TEST(CloseDuringTheTerms, ASignalEndsTheNoticeAndTheWindow) {
  support::WorkingFolder folder;
  folder.WriteSettings(support::UnreachableServers() + "[View]\nZoomLevel=7\n");
  TForm1 form(folder.SettingsPath());
  TForm2 terms(form.Servers().termsUrl);
  form.SetTermsDialog(&terms);
  platform::CloseOnSignals([&] { form.CloseFromSignal(); });
  bool shown = false;
  support::AnswerNextModal([&](QWidget* modal) {
    shown = modal == &terms;
    std::raise(SIGTERM);
  });
  form.show();  // returns once the notice has ended
  platform::CloseOnSignals({});
  EXPECT_TRUE(shown);
  EXPECT_TRUE(form.IsClosed());
  EXPECT_FALSE(terms.isVisible());
  const QString written = folder.ReadSettings();
  EXPECT_EQ(written.count("[View]"), 1) << written.toStdString();
  EXPECT_FALSE(written.contains("confirm")) << "the terms were not accepted";
}

// The X11 close request the watch picks out of the window system's events.
TEST(CloseOverModal, TheWindowManagersDeleteRequestIsRecognised) {
  struct Event {
    std::uint8_t responseType, format;
    std::uint16_t sequence;
    std::uint32_t window, type;
    std::uint32_t data[5];
  };
  constexpr std::uint32_t kWindow = 0x400007, kProtocols = 301, kDelete = 302;
  struct Row {
    const char* what;
    Event event;
    bool isDelete;
  } const rows[] = {
      {"the request", {33, 32, 1, kWindow, kProtocols, {kDelete, 0, 0, 0, 0}}, true},
      {"sent by another client (the high bit)", {33 | 0x80, 32, 1, kWindow, kProtocols, {kDelete}}, true},
      {"to another window", {33, 32, 1, kWindow + 1, kProtocols, {kDelete}}, false},
      {"a ping, not a close", {33, 32, 1, kWindow, kProtocols, {kDelete + 1}}, false},
      {"another message type", {33, 32, 1, kWindow, kProtocols + 5, {kDelete}}, false},
      {"not a client message", {12, 32, 1, kWindow, kProtocols, {kDelete}}, false},
  };
  for (const Row& row : rows) {
    unsigned char bytes[32] = {};
    std::memcpy(bytes, &row.event, sizeof row.event);
    EXPECT_EQ(platform::IsDeleteRequest(bytes, kWindow, kProtocols, kDelete), row.isDelete) << row.what;
  }
}

// --- the program as a user runs it ---

struct Stop {
  const char* name;
  int signal;
};

class SignalledProgram : public ::testing::TestWithParam<Stop> {};

// A tile's body held open (a trickle with the limits far away): each signal
// ends the program within the bound, abandoning the transfer, with no
// temporary file in the cache tree and the view in the settings once.
TEST_P(SignalledProgram, EndsPromptlyAndLeavesNothingHalfWritten) {
  support::WorkingFolder folder;
  const QString program = folder.Path("tileviewer");
  ASSERT_TRUE(QFile::copy(QStringLiteral(TILEVIEWER_PROGRAM), program));
  const demo::Certificates certificates = demo::Certificates::Make();
  ASSERT_TRUE(certificates.WriteCaFile(folder.Path("ca.pem")));
  demo::TlsServer server(certificates, [](const demo::HttpRequest& request) {
    demo::HttpReply reply;
    reply.body = support::PaddedPngTile();
    if (request.method == "GET") {
      reply.kind = demo::HttpReply::Kind::Drip;
      reply.dripBytesPerSecond = 20;
    }
    return reply;
  });
  folder.WriteSettings(QStringLiteral("[Servers]\nGsiHost=%1\nCaFile=%2\nConnectTimeout=60\nStallTimeout=600\n"
                                      "TransferTimeout=3600\n[Form]\nconfirm=1\n"
                                      "[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\n")
                           .arg(server.HostAndPort(), folder.Path("ca.pem")));

  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) environment.remove(QString::fromLatin1(name));
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  process.setProcessEnvironment(environment);
  process.setWorkingDirectory(folder.Path());
  process.start(program, {});
  ASSERT_TRUE(process.waitForStarted());
  const QString maps = folder.Path("Maps");
  const bool underWay = support::WaitFor([&] { return !support::TemporaryFilesUnder(maps).isEmpty(); }, 30000);
  if (!underWay) {
    process.kill();
    process.waitForFinished();
  }
  ASSERT_TRUE(underWay) << "no transfer under way: " << process.readAllStandardError().toStdString();

  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), GetParam().signal), 0);
  const bool ended = process.waitForFinished(kEndsWithinMs);
  if (!ended) {
    process.kill();
    process.waitForFinished();
  }
  ASSERT_TRUE(ended) << "still running " << kEndsWithinMs << " ms after the signal";
  EXPECT_LT(clock.elapsed(), kEndsWithinMs);
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "ended by the signal itself";
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_EQ(support::TemporaryFilesUnder(maps), QStringList{});
  const QString written = folder.ReadSettings();
  EXPECT_EQ(written.count("[View]"), 1) << written.toStdString();
  EXPECT_EQ(written.count("ZoomLevel=12"), 1) << written.toStdString();
  EXPECT_TRUE(written.contains("confirm=1")) << written.toStdString();
  server.Stop();
}

// --- the window manager's close box over a box, on a real X server ---

// Xvfb on a display of its own for as long as it lives; no display where
// Xvfb is not installed.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) return;
    m_server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                          QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    // The number comes once the server takes connections.
    if (!m_server.waitForStarted() ||
        !support::WaitFor([&] { return m_server.canReadLine() || m_server.state() != QProcess::Running; }, 20000))
      return;
    const QByteArray number = m_server.readLine().trimmed();
    if (!number.isEmpty()) m_display = QStringLiteral(":") + QString::fromLatin1(number);
  }
  ~VirtualDisplay() {
    m_server.terminate();
    if (!m_server.waitForFinished(5000)) m_server.kill();
  }
  const QString& Display() const { return m_display; }

 private:
  QProcess m_server;
  QString m_display;
};

// What the test itself asks of the X server: the windows by their titles,
// and the window manager's close request to one of them.
class XClient {
 public:
  explicit XClient(const QString& display) : m_connection(xcb_connect(display.toLatin1().constData(), nullptr)) {}
  ~XClient() { xcb_disconnect(m_connection); }
  bool Usable() const { return xcb_connection_has_error(m_connection) == 0; }

  // A top-level window shown on the screen whose title starts with title; 0 for none.
  xcb_window_t Shown(const QString& title) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    const std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root), nullptr), &std::free);
    if (!tree) return 0;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
          xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr),
          &std::free);
      if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> name(
          xcb_get_property_reply(m_connection,
                                 xcb_get_property(m_connection, 0, children[i], Atom("_NET_WM_NAME"),
                                                  Atom("UTF8_STRING"), 0, 1024),
                                 nullptr),
          &std::free);
      if (!name) continue;
      const QString text = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(name.get())),
                                             xcb_get_property_value_length(name.get()));
      if (text.startsWith(title)) return children[i];
    }
    return 0;
  }

  // What a window manager sends when the user clicks the close box.
  void AskToClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = Atom("WM_PROTOCOLS");
    event.data.data32[0] = Atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(m_connection);
  }

 private:
  xcb_atom_t Atom(const char* name) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, std::uint16_t(std::strlen(name)), name),
                              nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  xcb_connection_t* m_connection;
};

// The cache folder cannot be made, so a box says so over the window at
// start; the close box of the window beneath it, which Qt alone ignores
// while a box is up, ends the program, and the view is written once.
TEST(CloseBoxOverABox, EndsTheProgramOnARealXServer) {
  VirtualDisplay display;
  if (display.Display().isEmpty()) GTEST_SKIP() << "no Xvfb here";
  XClient x(display.Display());
  ASSERT_TRUE(x.Usable());
  support::WorkingFolder folder;
  const QString program = folder.Path("tileviewer");
  ASSERT_TRUE(QFile::copy(QStringLiteral(TILEVIEWER_PROGRAM), program));
  folder.WriteSettings(support::UnreachableServers() + "[Form]\nconfirm=1\n[View]\nZoomLevel=7\n");
  {
    QFile blocker(folder.Path("Maps"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly) && blocker.write("a file where the cache belongs") > 0);
  }

  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
  environment.insert(QStringLiteral("DISPLAY"), display.Display());
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  // Under the sanitizer, what the desktop's own libraries do on X11 is left
  // alone: libxkbcommon-x11 hands strndup a name not terminated within its
  // bound (which strict string checks take for an overflow; the later setting
  // wins), and libdbus keeps a buffer to the end.
  if (environment.contains(QStringLiteral("ASAN_OPTIONS"))) {
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
    QFile suppressions(folder.Path("lsan.supp"));
    ASSERT_TRUE(suppressions.open(QIODevice::WriteOnly) && suppressions.write("leak:libdbus-1.so\n") > 0);
    environment.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=") + folder.Path("lsan.supp"));
  }
  process.setProcessEnvironment(environment);
  process.setWorkingDirectory(folder.Path());
  process.start(program, {});
  ASSERT_TRUE(process.waitForStarted());
  xcb_window_t window = 0;
  const bool boxUp = support::WaitFor(
      [&] {
        window = x.Shown(QStringLiteral("地図タイルビューワー"));
        return window != 0 && x.Shown(QStringLiteral("エラー")) != 0;
      },
      30000);
  if (!boxUp) {
    process.kill();
    process.waitForFinished();
  }
  ASSERT_TRUE(boxUp) << "no box over the window: " << process.readAllStandardError().toStdString();

  QElapsedTimer clock;
  clock.start();
  x.AskToClose(window);
  const bool ended = process.waitForFinished(kEndsWithinMs);
  if (!ended) {
    process.kill();
    process.waitForFinished();
  }
  ASSERT_TRUE(ended) << "still running " << kEndsWithinMs << " ms after the close box";
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().right(4000).toStdString();
  const QString written = folder.ReadSettings();
  EXPECT_EQ(written.count("[View]"), 1) << written.toStdString();
  EXPECT_TRUE(written.contains("ZoomLevel=7")) << written.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledProgram,
                         ::testing::Values(Stop{"SIGTERM", SIGTERM},  // a kill, a shutdown
                                           Stop{"SIGINT", SIGINT},    // Ctrl+C in the shell it was started from
                                           Stop{"SIGHUP", SIGHUP}),   // the terminal went away
                         [](const ::testing::TestParamInfo<Stop>& info) { return std::string(info.param.name); });

}  // namespace
