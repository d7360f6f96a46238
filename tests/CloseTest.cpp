// A close in every state: the window's close, SIGTERM, SIGINT and SIGHUP,
// with a box or dialog up or a transfer held open. Each ends every modal
// loop, writes the settings once and leaves no temporary file behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/types.h>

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
  if (!underWay) process.kill();
  ASSERT_TRUE(underWay) << "no transfer under way: " << process.readAllStandardError().toStdString();

  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), GetParam().signal), 0);
  const bool ended = process.waitForFinished(kEndsWithinMs);
  if (!ended) process.kill();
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

INSTANTIATE_TEST_SUITE_P(Signals, SignalledProgram,
                         ::testing::Values(Stop{"SIGTERM", SIGTERM},  // a kill, a shutdown
                                           Stop{"SIGINT", SIGINT},    // Ctrl+C in the shell it was started from
                                           Stop{"SIGHUP", SIGHUP}),   // the terminal went away
                         [](const ::testing::TestParamInfo<Stop>& info) { return std::string(info.param.name); });

}  // namespace
