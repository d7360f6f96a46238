// What a redraw makes of tiles it cannot have: the server has none, does not
// answer, stalls, fails past the HEAD, or a cached or sent file does not
// decode. Every redraw goes to its end, with honest empty cells.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QComboBox>
#include <QFileInfo>
#include <QImage>
#include <functional>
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

// The view: zoom 12 around (3637, 1612); the fifth tile loaded is the centre.
constexpr int kZoom = 12;
constexpr int kColumn = 3637;
constexpr int kRow = 1612;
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
  int boxes;               // message boxes in the redraw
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

// Every case views 9 map and 9 elevation tiles: 18 HEADs and as many GETs.
const MissingCase kCases[] = {
    {"NotOnServer", Peer::Answers,
     [](const HttpRequest& r) {
       if (r.target == kCentre || r.target == kCornerElevation) return Status(404, "Not Found");
       return Good();
     },
     false, false, true, false, "1枚 配信なし", 0, 18 + 16, false},
    {"NoAnswer", Peer::Refuses, nullptr, false, false, false, false, "9枚 応答なし", 0, 0, false},
    // The first HEADs, one on each of the two connections, wait out their 1 s
    // limit together; the host is then not asked again.
    {"Stalls", Peer::Answers,
     [](const HttpRequest&) {
       HttpReply reply = Good();
       reply.kind = HttpReply::Kind::Hold;
       return reply;
     },
     false, false, false, false, "9枚 応答なし", 0, 2, false},
    {"Untrusted", Peer::OtherAuthority, nullptr, false, false, false, false, "9枚 証明書不正", 0, 0, false},
    {"GetFailsOnTheFifthTile", Peer::Answers,
     [](const HttpRequest& r) {
       if (r.method == "GET" && r.target == kCentre) return Status(500, "Internal Server Error");
       return Good();
     },
     false, false, true, true, "1枚 エラー", 1, 36, false},
    {"DamagedCachedTileHeals", Peer::Answers, nullptr, true, true, true, true, "", 0, 36, true},
    {"SentUndecodableAgain", Peer::Answers,
     [](const HttpRequest& r) {
       if (r.target == kCentre) {
         HttpReply reply;
         reply.body = kNoPicture;
         return reply;
       }
       return Good();
     },
     true, false, true, true, "1枚 エラー", 1, 36, false},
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
                             .arg(server->HostAndPort(), folder.Path("ca.pem")));
    if (c.peer == Peer::Refuses) server->Stop();
    if (c.cachedCentreIsDamaged) {
      QDir().mkpath("./Maps/std/12/3637");
      QFile file("./Maps/std/12/3637/1612.png");
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(kNoPicture);
    }
  }
  void TearDown() override { server->Stop(); }

  HttpReply Answer(const HttpRequest& request) {
    std::lock_guard lock(m_mutex);
    return m_answer ? m_answer(request) : Good();
  }

  support::WorkingFolder folder;
  std::optional<demo::TlsServer> server;

 private:
  std::mutex m_mutex;
  std::function<HttpReply(const HttpRequest&)> m_answer;
};

TEST_P(MissingTiles, TheRedrawGoesToItsEndWithHonestEmptyCells) {
  const MissingCase& c = GetParam();
  support::MessageRecorder messages;
  TForm1 form(folder.SettingsPath());
  form.resize(800, 850);
  form.ZoomLevel = kZoom;
  form.CurrentCol = kColumn;
  form.CurrentRow = kRow;
  form.RedrawView();

  const std::uint32_t map = Bgr(qRgb(90, 160, 220));  // the good tile's colour
  const std::uint32_t empty = Bgr(overlays::EmptyCellFill);
  const auto screen = [&](int x, int y) { return form.Image1->GetCanvas().Pixel(x, y).value_or(0xFFFFFFFF); };
  EXPECT_EQ(screen(356, 356), c.centreShown ? map : empty) << "the centre cell";
  EXPECT_EQ(screen(100, 100), c.othersShown ? map : empty) << "a corner cell";
  EXPECT_EQ(form.StatusBar1->PanelText(8), QString::fromUtf8(c.panel));
  EXPECT_EQ(form.StatusBar1->PanelText(0), "ZLevel 12") << "the status bar belongs to the view";

  form.Image1MouseMove(Qt::NoButton, Qt::NoModifier, 100, 100);
  EXPECT_EQ(!form.StatusBar1->PanelText(7).isEmpty(), c.cornerHasHeight) << form.StatusBar1->PanelText(7).toStdString();
  form.Image1MouseMove(Qt::NoButton, Qt::NoModifier, 356, 356);
  EXPECT_EQ(!form.StatusBar1->PanelText(7).isEmpty(), c.othersShown) << "the centre's elevation tile";

  EXPECT_EQ(static_cast<int>(messages.entries.size()), c.boxes) << messages.Texts().join("; ").toStdString();
  if (c.boxes == 1) {
    EXPECT_EQ(messages.entries[0].kind, support::MessageRecorder::Kind::Error);
    EXPECT_TRUE(messages.entries[0].text.contains("12/3637/1612")) << messages.entries[0].text.toStdString();
  }
  EXPECT_EQ(static_cast<int>(server->Requests().size()), c.requests);
  EXPECT_EQ(QFileInfo::exists("./Maps/std/12/3637/1612.png"), c.centreFileKept) << "nothing undecodable is kept";
}

INSTANTIATE_TEST_SUITE_P(View, MissingTiles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

// Fetched many at once or one at a time, the view comes out the same, pixel
// for pixel, elevation composite included.
TEST(ConcurrentRedraw, IsPixelIdenticalToOneAtATime) {
  QImage pictures[2];
  QImage heights[2];
  for (int run = 0; run < 2; ++run) {
    support::WorkingFolder folder;
    support::MessageRecorder messages;
    demo::DemoServers servers(folder.Path("ca"));
    folder.WriteSettings(run == 0 ? QStringLiteral("[Form]\nconfirm=1\n[Servers]\nMaxConnections=1\nMaxRequests=1\n")
                                  : QStringLiteral("[Form]\nconfirm=1\n"));
    servers.WriteServersSection(folder.SettingsPath());
    TForm1 form(folder.SettingsPath());
    form.resize(800, 850);
    form.ZoomLevel = 12;
    form.CurrentCol = 3637;
    form.CurrentRow = 1612;
    form.ComboBox1->setCurrentIndex(5);  // the vector layer: its own tiles, the standard map's pictures, heights
    EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
    EXPECT_EQ(form.StatusBar1->PanelText(8), "");
    pictures[run] = form.ViewBitmap->Image().copy();
    heights[run] = form.ElevationBitmap->Image().copy();
    EXPECT_TRUE(QFileInfo::exists("./Maps/bvmap/12/3637/1612.pbf"));
  }
  EXPECT_TRUE(pictures[0] == pictures[1]);
  EXPECT_TRUE(heights[0] == heights[1]);
}

}  // namespace
