// What the map makes of tiles it cannot have: the server has none, does not
// answer, stalls, fails past the HEAD, or a cached or sent file does not
// decode. Every cell ends honest, the window never waits, and a step given
// while answers are held is taken at once.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QComboBox>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "main/MainForm.h"
#include "main/Overlays.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/DemoServers.h"
#include "tools/demo/TlsServer.h"

static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using demo::HttpReply;
using demo::HttpRequest;

std::uint32_t Bgr(QRgb colour) {
  return static_cast<std::uint32_t>(qRed(colour)) | static_cast<std::uint32_t>(qGreen(colour)) << 8 |
         static_cast<std::uint32_t>(qBlue(colour)) << 16;
}

// The view: zoom 12 around (3637, 1612) at the designed size, four columns
// (3636 to 3639) and three rows (1611 to 1613) of cells.
constexpr int kCells = 12;
const QString kViewSettings = QStringLiteral("[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\n");
const QByteArray kCentre = "/xyz/std/12/3637/1612.png";
const QByteArray kCornerElevation = "/xyz/dem_png/12/3636/1611.png";  // the top-left cell's

const QByteArray& GoodTile() {
  static const QByteArray tile = support::PaddedPngTile();
  return tile;
}
const QByteArray kNoPicture = QByteArray(2000, 'x');  // over 1000 bytes, and no picture

enum class Peer { Answers, Refuses, OtherAuthority };

struct MissingCase {
  const char* name;
  Peer peer;
  std::function<HttpReply(const HttpRequest&)> answer;  // null: every tile answered well
  bool cachedCentreIsDamaged;
  bool centreShown;        // the centre cell shows the map
  bool othersShown;        // so do the other cells
  bool cornerHasHeight;    // the readout over the top-left cell
  const char* panel;       // the status bar's last panel
  int notices;             // failures on the message bar, never a box
  int requests;            // that the host saw
  bool centreFileKept;     // a file at the centre's path afterwards
};

HttpReply Good() {
  HttpReply reply;
  reply.body = GoodTile();
  return reply;
}

HttpReply Status(int status, const QByteArray& reason) {
  HttpReply reply;
  reply.status = status;
  reply.reason = reason;
  reply.body = "no";
  return reply;
}

// Every case views 12 map and 12 elevation tiles: 24 HEADs and as many GETs.
const MissingCase kCases[] = {
    {"NotOnServer", Peer::Answers,
     [](const HttpRequest& r) {
       if (r.target == kCentre || r.target == kCornerElevation) return Status(404, "Not Found");
       return Good();
     },
     false, false, true, false, "1枚 配信なし", 0, 24 + 22, false},
    {"NoAnswer", Peer::Refuses, nullptr, false, false, false, false, "12枚 応答なし", 0, 0, false},
    // The first HEADs, one on each of the two connections, wait out their 1 s
    // limit together; the host is then not asked again.
    {"Stalls", Peer::Answers,
     [](const HttpRequest&) {
       HttpReply reply = Good();
       reply.kind = HttpReply::Kind::Hold;
       return reply;
     },
     false, false, false, false, "12枚 応答なし", 0, 2, false},
    {"Untrusted", Peer::OtherAuthority, nullptr, false, false, false, false, "12枚 証明書不正", 0, 0, false},
    {"GetFailsOnTheCentre", Peer::Answers,
     [](const HttpRequest& r) {
       if (r.method == "GET" && r.target == kCentre) return Status(500, "Internal Server Error");
       return Good();
     },
     false, false, true, true, "1枚 エラー", 1, 48, false},
    {"DamagedCachedTileHeals", Peer::Answers, nullptr, true, true, true, true, "", 0, 48, true},
    {"SentUndecodableAgain", Peer::Answers,
     [](const HttpRequest& r) {
       if (r.target == kCentre) {
         HttpReply reply;
         reply.body = kNoPicture;
         return reply;
       }
       return Good();
     },
     true, false, true, true, "1枚 エラー", 1, 48, false},
};

void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

class MissingTiles : public ::testing::TestWithParam<MissingCase> {
 protected:
  void SetUp() override {
    const MissingCase& c = GetParam();
    m_answer = c.answer;
    const demo::Certificates certificates = demo::Certificates::Make();
    const demo::Certificates& trusted =
        c.peer == Peer::OtherAuthority ? demo::Certificates::Make("another authority") : certificates;
    ASSERT_TRUE(trusted.WriteCaFile(folder.Path("ca.pem")));
    server.emplace(certificates, [this](const HttpRequest& request) { return Answer(request); });
    folder.WriteSettings(QStringLiteral("[Servers]\nGsiHost=%1\nCaFile=%2\nConnectTimeout=1\nStallTimeout=1\n"
                                        "[Form]\nconfirm=1\n")
                                 .arg(server->HostAndPort(), folder.Path("ca.pem")) +
                             kViewSettings);
    if (c.peer == Peer::Refuses) server->Stop();
    if (c.cachedCentreIsDamaged) {
      QDir().mkpath("./Maps/std/12/3637");
      QFile file("./Maps/std/12/3637/1612.png");
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(kNoPicture);
    }
  }
  void TearDown() override {
    form.reset();
    server->Stop();
  }

  HttpReply Answer(const HttpRequest& request) {
    std::lock_guard lock(m_mutex);
    return m_answer ? m_answer(request) : Good();
  }

  support::WorkingFolder folder;
  std::optional<demo::TlsServer> server;
  std::optional<TForm1> form;

 private:
  std::mutex m_mutex;
  std::function<HttpReply(const HttpRequest&)> m_answer;
};

TEST_P(MissingTiles, EveryCellEndsHonest) {
  const MissingCase& c = GetParam();
  support::MessageRecorder messages;
  QString panelAtTheNotice;
  form.emplace(folder.SettingsPath());
  QObject::connect(form->NoticeBar, &platform::MessageBar::Changed, form->NoticeBar,
                   [&] { panelAtTheNotice = form->StatusBar1->PanelText(8); });
  form->show();
  ASSERT_TRUE(support::WaitForTiles(*form));

  const std::uint32_t map = Bgr(qRgb(90, 160, 220));  // the good tile's colour
  const std::uint32_t empty = Bgr(overlays::EmptyCellFill);
  const auto screen = [&](int x, int y) { return form->Image1->GetCanvas().Pixel(x, y).value_or(0xFFFFFFFF); };
  EXPECT_EQ(screen(356, 356), c.centreShown ? map : empty) << "the centre cell";
  EXPECT_EQ(screen(100, 100), c.othersShown ? map : empty) << "a corner cell";
  EXPECT_EQ(form->StatusBar1->PanelText(8), QString::fromUtf8(c.panel));
  EXPECT_EQ(form->StatusBar1->PanelText(0), "ZLevel 12") << "the status bar belongs to the view";

  form->Image1MouseMove(Qt::NoButton, Qt::NoModifier, 100, 100);
  EXPECT_EQ(!form->StatusBar1->PanelText(7).isEmpty(), c.cornerHasHeight) << form->StatusBar1->PanelText(7).toStdString();
  form->Image1MouseMove(Qt::NoButton, Qt::NoModifier, 356, 356);
  EXPECT_EQ(!form->StatusBar1->PanelText(7).isEmpty(), c.othersShown) << "the centre's elevation tile";

  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  const QString details = form->NoticeBar->Details();
  EXPECT_EQ(static_cast<int>(details.isEmpty() ? 0 : details.split(u'\n').size()), c.notices) << details.toStdString();
  EXPECT_EQ(form->NoticeBar->Text().isEmpty(), c.notices == 0);
  if (c.notices == 1) {
    EXPECT_TRUE(details.contains("12/3637/1612")) << details.toStdString();
    EXPECT_TRUE(form->NoticeBar->Text().startsWith(platform::MessageBar::Sentence(details)));
    EXPECT_TRUE(panelAtTheNotice.startsWith(QString::fromUtf8(c.panel))) << "the notice follows the repaint that shows why";
  }
  EXPECT_EQ(static_cast<int>(server->Requests().size()), c.requests);
  EXPECT_EQ(QFileInfo::exists("./Maps/std/12/3637/1612.png"), c.centreFileKept) << "nothing undecodable is kept";
  form.reset();
}

INSTANTIATE_TEST_SUITE_P(View, MissingTiles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

// Fetched many at once or one at a time, the map comes out the same, pixel
// for pixel, and so do the heights read over it.
TEST(ConcurrentRedraw, IsPixelIdenticalToOneAtATime) {
  QImage pictures[2];
  QStringList heights[2];
  for (int run = 0; run < 2; ++run) {
    support::WorkingFolder folder;
    support::MessageRecorder messages;
    demo::DemoServers servers(folder.Path("ca"));
    folder.WriteSettings((run == 0 ? QStringLiteral("[Form]\nconfirm=1\n[Servers]\nMaxConnections=1\nMaxRequests=1\n")
                                   : QStringLiteral("[Form]\nconfirm=1\n")) +
                         kViewSettings);
    servers.WriteServersSection(folder.SettingsPath());
    TForm1 form(folder.SettingsPath());
    form.show();
    form.ComboBox1->setCurrentIndex(5);  // the vector layer: its own tiles, the standard map's pictures, heights
    ASSERT_TRUE(support::WaitForTiles(form));
    EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
    EXPECT_EQ(form.StatusBar1->PanelText(8), "");
    pictures[run] = form.Image1->GetCanvas().Image().copy();
    for (const QPoint at : {QPoint(5, 5), QPoint(300, 300), QPoint(700, 600)}) {
      form.Image1MouseMove(Qt::NoButton, Qt::NoModifier, at.x(), at.y());
      heights[run] << form.StatusBar1->PanelText(7);
    }
    EXPECT_TRUE(QFileInfo::exists("./Maps/bvmap/12/3637/1612.pbf"));
  }
  EXPECT_TRUE(pictures[0] == pictures[1]);
  EXPECT_EQ(heights[0], heights[1]);
  EXPECT_TRUE(heights[0].filter(QStringLiteral("m")).size() == 3) << heights[0].join(", ").toStdString();
}

// --- steps while the server holds its answers ---

// A server that holds every answer, or never answers, and the window's
// settings pointed at it.
class HeldServer : public ::testing::Test {
 protected:
  void Start(HttpReply::Kind kind, const QString& more) {
    const demo::Certificates certificates = demo::Certificates::Make();
    ASSERT_TRUE(certificates.WriteCaFile(folder.Path("ca.pem")));
    server.emplace(certificates, [kind](const HttpRequest&) {
      HttpReply reply = Good();
      reply.kind = kind;
      return reply;
    });
    folder.WriteSettings(QStringLiteral("[Servers]\nGsiHost=%1\nCaFile=%2\n%3[Form]\nconfirm=1\n")
                             .arg(server->HostAndPort(), folder.Path("ca.pem"), more));
  }
  void TearDown() override {
    form.reset();
    if (server) server->Stop();
  }

  // Requests the server saw, by path.
  std::map<QByteArray, int> PerPath() const {
    std::map<QByteArray, int> seen;
    for (const HttpRequest& request : server->Requests()) ++seen[request.target];
    return seen;
  }

  support::WorkingFolder folder;
  support::MessageRecorder messages;
  std::optional<demo::TlsServer> server;
  std::optional<TForm1> form;
};

// One request at a time, held: zoom 11's first HEAD is in flight when the
// view zooms to 12 and on to 13. Each step shows at once; zoom 12's
// requests, none of them sent, never are, and the tile whose HEAD was in
// flight, no longer wanted, gets no GET.
TEST_F(HeldServer, ASecondStepBeforeTheAnswersEndsAtItsLevelAndTheFirstStepsRequestsAreNeverSent) {
  Start(HttpReply::Kind::Hold, QStringLiteral("MaxConnections=1\nMaxRequests=1\nStallTimeout=600\nTransferTimeout=3600\n"
                                              "[View]\nZoomLevel=11\nCurrentCol=1818\nCurrentRow=806\n"));
  form.emplace(folder.SettingsPath());
  form->show();
  ASSERT_TRUE(support::WaitFor([&] { return server->Requests().size() == 1u; }));
  const QByteArray held = server->Requests()[0].target;
  EXPECT_TRUE(held.contains("/11/")) << held.toStdString();

  form->Button2->click();
  EXPECT_EQ(form->View().Zoom(), 12) << "the step is taken at once";
  EXPECT_EQ(form->StatusBar1->PanelText(0), "ZLevel 12");
  form->Button2->click();
  EXPECT_EQ(form->View().Zoom(), 13);
  EXPECT_EQ(form->StatusBar1->PanelText(0), "ZLevel 13");
  // The loader has taken the second step's wish: until then the first
  // step's tiles are counted too.
  const size_t wanted = form->View().Needed(form->Memory()).size();
  ASSERT_TRUE(support::WaitFor([&] { return form->TilesOnTheirWay() <= static_cast<int>(wanted) + 1; }));
  EXPECT_EQ(server->Requests().size(), 1u) << "still only the held one";

  server->Release();
  ASSERT_TRUE(support::WaitForTiles(*form));
  EXPECT_EQ(form->View().Zoom(), 13);
  EXPECT_EQ(form->StatusBar1->PanelText(8), "") << "every cell of zoom 13 has its tile";
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  int atThirteen = 0;
  for (const auto& [path, count] : PerPath()) {
    if (path == held) {
      EXPECT_EQ(count, 1) << "no GET after the HEAD of a tile no longer wanted";
    } else {
      EXPECT_TRUE(path.contains("/13/")) << "asked, though its level was left: " << path.toStdString();
      EXPECT_EQ(count, 2) << path.toStdString();
      ++atThirteen;
    }
  }
  EXPECT_GE(atThirteen, 2 * kCells) << "the map and heights of zoom 13";
  EXPECT_TRUE(support::TemporaryFilesUnder("./Maps").isEmpty());
}

// A host that takes the request and says nothing does not hold the window;
// once it has let a HEAD wait out its limit it is left alone for 30 seconds,
// and the last panel's tool tip names it.
TEST_F(HeldServer, AStalledHostHoldsNothingAndIsNotAskedAgainSoon) {
  Start(HttpReply::Kind::NoAnswer, QStringLiteral("ConnectTimeout=2\nStallTimeout=2\n"
                                                  "[View]\nZoomLevel=12\nCurrentCol=3637\nCurrentRow=1612\n"));
  form.emplace(folder.SettingsPath());
  form->show();
  ASSERT_TRUE(support::WaitFor([&] { return !server->Requests().empty(); }));

  form->Button3->click();  // during the wait
  EXPECT_EQ(form->View().Zoom(), 11) << "the step is taken at once";
  EXPECT_EQ(form->StatusBar1->PanelText(0), "ZLevel 11");
  ASSERT_TRUE(support::WaitForTiles(*form));
  EXPECT_TRUE(form->StatusBar1->PanelText(8).endsWith(QStringLiteral("枚 応答なし")))
      << form->StatusBar1->PanelText(8).toStdString();
  const size_t asked = server->Requests().size();

  form->Button2->click();  // back, well within 30 s
  EXPECT_EQ(form->View().Zoom(), 12);
  ASSERT_TRUE(support::WaitForTiles(*form));
  EXPECT_EQ(server->Requests().size(), asked) << "the host is not asked again";
  EXPECT_TRUE(form->StatusBar1->PanelText(8).endsWith(QStringLiteral("枚 応答なし")))
      << form->StatusBar1->PanelText(8).toStdString();
  const QString tip = form->StatusBar1->Panel(8)->toolTip();
  EXPECT_TRUE(tip.contains(server->HostAndPort())) << tip.toStdString();
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

}  // namespace
