// Faults of the disk: a cache root that cannot take files, a disk that fills
// during a download, a settings file that cannot be written or holds random
// bytes. Each is reported naming the file, leaves no damaged tile behind and
// never takes the program down.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sys/mount.h>
#include <unistd.h>

#include "caching/DownloadThread.h"
#include "caching/DownloadingForm.h"
#include "main/ConFirmForm.h"
#include "main/MainForm.h"
#include "platform/IniFile.h"
#include "platform/MessageDialogs.h"
#include "platform/WorkerThread.h"
#include "tests/support/ViewerFixture.h"
#include "tests/support/WindowSupport.h"
#include "tools/demo/TlsServer.h"

// Readable failure output for texts and lists of texts.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using demo::HttpReply;
using demo::HttpRequest;
using Kind = support::MessageRecorder::Kind;

constexpr int kEndsWithinMs = 20000;

// The first column of the view at zoom 12 around (3636, 1612), and the
// column the worker is given.
constexpr int kZoom = 12;
constexpr int kColumn = 3635;
constexpr int kRow = 1611;

QString TileFile(int row) { return QStringLiteral("./Maps/std/%1/%2/%3.png").arg(kZoom).arg(kColumn).arg(row); }

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A small file system of its own for one test, unmounted when the object
// goes. Only where this process may mount (as root, in most sandboxes).
class ScopedMount {
 public:
  ScopedMount(const QString& dir, const char* options) : m_dir(QFileInfo(dir).absoluteFilePath().toLocal8Bit()) {
    QDir().mkpath(dir);
    if (::mount("tmpfs", m_dir.constData(), "tmpfs", 0, options) == 0) {
      m_mounted = true;
    } else {
      m_error = QStringLiteral("mount -t tmpfs -o %1 tmpfs %2 failed: %3")
                    .arg(QString::fromLatin1(options), QString::fromLocal8Bit(m_dir), QString::fromLocal8Bit(std::strerror(errno)));
    }
  }
  ~ScopedMount() {
    if (m_mounted) ::umount2(m_dir.constData(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool Mounted() const { return m_mounted; }
  const QString& Error() const { return m_error; }

  // Whatever was written stays; nothing more can be.
  bool MakeReadOnly() {
    if (::mount(nullptr, m_dir.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
    m_error = QStringLiteral("remounting %1 read-only failed: %2")
                  .arg(QString::fromLocal8Bit(m_dir), QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }

 private:
  QByteArray m_dir;
  bool m_mounted = false;
  QString m_error;
};

// A tile server that has every tile, in one size, and the view and the worker
// pointed at it with short limits.
class DiskFaults : public ::testing::Test {
 protected:
  explicit DiskFaults(qsizetype tileBytes = 1500)
      : tile(support::PaddedPngTile(tileBytes)),
        certificates(demo::Certificates::Make()),
        server(certificates, [this](const HttpRequest& request) {
          HttpReply reply;
          reply.body = tile;
          if (request.method == "GET" && failGets) {
            reply.status = 503;
            reply.reason = "Service Unavailable";
            reply.body = "busy";
          }
          return reply;
        }) {
    certificates.WriteCaFile(folder.Path("ca.pem"));
  }

  ~DiskFaults() override {
    server.Stop();
    platform::WorkerThread::StopAllAndServeUntilEnded();
  }

  // A main window over zoom 12 around (3636, 1612), its first column
  // 3635; it loads once shown.
  std::unique_ptr<TForm1> ViewWindow() {
    folder.WriteSettings(QStringLiteral("[Servers]\nGsiHost=%1\nOsmHost=%1\nTopoHost=%1\nCaFile=%2\n"
                                        "ConnectTimeout=1\nStallTimeout=1\n"
                                        // One at a time: the disk fills tile by tile.
                                        "MaxConnections=1\nMaxRequests=1\n[Form]\nconfirm=1\n"
                                        "[View]\nZoomLevel=%3\nCurrentCol=%4\nCurrentRow=%5\n")
                             .arg(server.HostAndPort(), folder.Path("ca.pem"))
                             .arg(kZoom)
                             .arg(kColumn + 1)
                             .arg(kRow + 1));
    return std::make_unique<TForm1>(folder.SettingsPath());
  }

  // Every file in the cache, temporary ones too.
  // Every file below the root but the tile index's own.
  static QStringList CachedTiles() {
    QStringList tiles;
    QDirIterator files(QStringLiteral("./Maps"), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      const QString path = files.next();
      if (!QFileInfo(path).fileName().startsWith(QStringLiteral("tileindex.db"))) tiles << path;
    }
    return tiles;
  }

  // Runs the worker over the listed rows of the column and serves events
  // until it has ended; returns the log.
  QStringList RunWorker(const std::vector<int>& rows) {
    DownloadRequest request;
    request.layer = TileLayer{5, 18, QStringLiteral("https://%1/xyz/std/").arg(server.HostAndPort()), ".png", "/std"};
    request.mapRoot = folder.MapRoot();
    request.httpOptions.userAgent = "DiskFaultTest";
    request.httpOptions.caFile = folder.Path("ca.pem");
    request.httpOptions.connectTimeoutSeconds = 1;
    request.httpOptions.stallTimeoutSeconds = 1;
    request.httpOptions.maxConnectionsPerHost = 1;  // one at a time, as for the view
    request.httpOptions.maxRequestsPerHost = 1;
    request.zoom = kZoom;
    for (int row : rows) request.tiles.push_back({kZoom, kColumn, row});
    TFormDounloading dialog;
    dialog.Request = request;
    dialog.RequestZoom = kZoom;
    dialog.TotalTiles = static_cast<std::int64_t>(rows.size());
    dialog.show();
    const bool ended = support::WaitFor(
        [&] { return dialog.RunningWorker() == nullptr && !dialog.Button2->isHidden(); }, kEndsWithinMs);
    EXPECT_TRUE(ended) << "the run did not end within " << kEndsWithinMs << " ms";
    return dialog.Memo1->toPlainText().split(u'\n');
  }

  // The column holds whole tiles or nothing: no part of one, no temporary
  // file beside them.
  static void ExpectColumnHolds(const std::map<int, QByteArray>& wholeTiles) {
    const QString dir = QFileInfo(TileFile(kRow)).path();
    QStringList expected;
    for (const auto& [row, bytes] : wholeTiles) expected << QFileInfo(TileFile(row)).fileName();
    QStringList files = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    files.sort();
    expected.sort();
    ASSERT_EQ(files.join(", ").toStdString(), expected.join(", ").toStdString());
    for (const auto& [row, bytes] : wholeTiles) EXPECT_TRUE(ReadAll(TileFile(row)) == bytes) << "row " << row;
  }

  const QByteArray tile;  // every tile the server has
  std::atomic<bool> failGets{false};  // then every GET is answered 503
  support::WorkingFolder folder;
  support::MessageRecorder messages;
  demo::Certificates certificates;
  demo::TlsServer server;
  std::optional<ScopedMount> mount;  // declared after folder: unmounted before it is removed
};

// --- a cache root that cannot take the tile ---

struct RootFault {
  const char* name;
  // Makes ./Maps unusable; returns why that is impossible here, or nothing.
  QString (*prepare)();  // null: made read-only by the fixture
  QStringList directoryMessages;  // in order
  QString startMessage;           // its start, %1 the root
};

QString MakeRootAFile() {
  QFile blocker(QStringLiteral("./Maps"));
  if (!blocker.open(QIODevice::WriteOnly) || blocker.write("a file where the cache root belongs") < 0)
    return QStringLiteral("cannot write ./Maps: ") + blocker.errorString();
  return {};
}

void PrintTo(const RootFault& row, std::ostream* out) { *out << row.name; }

const RootFault kRootFaults[] = {
    // Every level below the root fails, then the file.
    {"RootIsAFile", MakeRootAFile,
     {"Can'tMakeDirectory Root", "Can'tMakeDirectory Maps", "Can'tMakeDirectory Z", "Can'tMakeDirectory Col"},
     QStringLiteral("タイルを保存するフォルダー %1 を作成できません: Not a directory")},
    // The root exists; nothing can be made inside it.
    {"ReadOnlyRoot", nullptr, {"Can'tMakeDirectory Maps", "Can'tMakeDirectory Z", "Can'tMakeDirectory Col"},
     QStringLiteral("タイルを保存するフォルダー %1 に書き込めません: ")},
};

class CacheRootFaults : public DiskFaults, public ::testing::WithParamInterface<RootFault> {
 protected:
  // Empty when ./Maps is ready for the case; else why the case cannot run here.
  QString Prepare() {
    if (GetParam().prepare) return GetParam().prepare();
    // Root passes every permission check, so it gets a read-only file system instead.
    if (geteuid() != 0) {
      QDir().mkdir(QStringLiteral("./Maps"));
      QFile::setPermissions(QStringLiteral("./Maps"), QFile::ReadOwner | QFile::ExeOwner);
      return {};
    }
    mount.emplace(QStringLiteral("./Maps"), "size=64k");
    if (!mount->Mounted() || !mount->MakeReadOnly()) return mount->Error();
    return {};
  }

  void TearDown() override {
    QFile::setPermissions(QStringLiteral("./Maps"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  QString CannotCreate() const { return QStringLiteral("ファイル %1 を作成できません").arg(TileFile(kRow)); }
  QStringList DirectoryMessagesSeen() const {
    QStringList seen;
    for (const auto& entry : messages.entries)
      if (entry.kind == Kind::Error) seen << entry.text;
    return seen;
  }
};

TEST_P(CacheRootFaults, OnTheViewPath) {
  const QString unusable = Prepare();
  if (!unusable.isEmpty()) GTEST_SKIP() << unusable.toStdString();
  const QByteArray rootBefore = ReadAll("./Maps");
  std::unique_ptr<TForm1> form = ViewWindow();
  form->show();
  ASSERT_TRUE(support::WaitForTiles(*form));
  for (int step = 0; step < 2; ++step) {
    form->Button2->click();
    ASSERT_TRUE(support::WaitForTiles(*form));
  }

  // One message once the window is up, naming the folder and the system's
  // reason; then the cache is only read, and no tile is asked for that
  // could not be kept.
  ASSERT_EQ(messages.entries.size(), 1u) << messages.Texts().join("; ").toStdString();
  EXPECT_EQ(messages.entries[0].kind, Kind::Error);
  EXPECT_TRUE(messages.entries[0].text.startsWith(GetParam().startMessage.arg(QDir("./Maps").absolutePath())))
      << messages.entries[0].text.toStdString();
  EXPECT_TRUE(form->StatusBar1->PanelText(8).endsWith(QStringLiteral("枚 保存先なし")))
      << form->StatusBar1->PanelText(8).toStdString();
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(ReadAll("./Maps"), rootBefore) << "the root is left as it was";
  EXPECT_TRUE(QDir("./Maps").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
  form->View().ToggleMark({1, 1});
  form->Button1Click();
  ASSERT_EQ(messages.entries.size(), 2u) << "Cash answers with the same message";
  EXPECT_EQ(messages.entries[1].text, messages.entries[0].text);
}

// The worker's directory messages reach the person from the main thread; the
// file that cannot be made ends the run with its name.
TEST_P(CacheRootFaults, OnTheWorkerPath) {
  const QString unusable = Prepare();
  if (!unusable.isEmpty()) GTEST_SKIP() << unusable.toStdString();
  bool allOnMainThread = true;
  messages.onMessage = [&](const support::MessageRecorder::Entry&) {
    allOnMainThread = allOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
  };
  const QStringList lines = RunWorker({kRow, kRow + 1});

  EXPECT_EQ(messages.Texts(), GetParam().directoryMessages);
  EXPECT_TRUE(allOnMainThread);
  ASSERT_EQ(lines.size(), 2) << lines.join(" | ").toStdString();
  EXPECT_TRUE(lines[0].startsWith("Error " + CannotCreate() + " (")) << lines[0].toStdString();
  EXPECT_EQ(lines[1], "Download Failed :Count 0");
  // The listed tiles are asked at once: a HEAD each at most, and no GET,
  // since no file could be made for either.
  EXPECT_LE(server.Requests().size(), 2u);
  for (const auto& request : server.Requests()) EXPECT_EQ(request.method, "HEAD");
}

INSTANTIATE_TEST_SUITE_P(Disk, CacheRootFaults, ::testing::ValuesIn(kRootFaults),
                         [](const ::testing::TestParamInfo<RootFault>& info) { return std::string(info.param.name); });

// --- a disk that fills during a download ---

// Each file system takes two tiles and part of a third.
struct FillingDisk {
  const char* name;
  const char* mountOptions;
  qsizetype tileBytes;
};

void PrintTo(const FillingDisk& row, std::ostream* out) { *out << row.name; }

const FillingDisk kFillingDisks[] = {
    // The third tile fails while its body still arrives.
    {"WhileTheBodyArrives", "size=256k", 100000},
    // 21 pages of 4 KiB are left for the third tile of 21 pages and 100 bytes:
    // only the last bytes, still in the write buffer at the end, find no room.
    {"AtTheLastBytes", "size=260k", 21 * 4096 + 100},
};

class DiskFills : public DiskFaults, public ::testing::WithParamInterface<FillingDisk> {
 protected:
  DiskFills() : DiskFaults(GetParam().tileBytes) { mount.emplace(QStringLiteral("./Maps"), GetParam().mountOptions); }
  // With the system's own reason.
  static QString NoSpace(const QString& file) {
    return QStringLiteral("ファイル %1 を保存できません。ディスクに空きがありません (No space left on device)").arg(file);
  }
  // The count the last panel gives a full disk met again; 0 when it says none.
  static int SaidAgain(const QString& panel) {
    const QString words = QStringLiteral("ディスクが満杯 ");
    const qsizetype at = panel.indexOf(words);
    if (at < 0 || !panel.endsWith(QStringLiteral("件"))) return 0;
    return panel.mid(at + words.size()).chopped(1).toInt();
  }
};

// Two tiles fit, every later one fails: one notice on the message bar,
// never a box, after the repaint that shows the cells empty and why; what
// fails for the same reason later is counted on the bar and in the last panel.
TEST_P(DiskFills, OnTheViewPath) {
  if (!mount->Mounted()) GTEST_SKIP() << "no small file system to fill: " << mount->Error().toStdString();
  std::unique_ptr<TForm1> form = ViewWindow();
  QString panelAtTheNotice;
  QObject::connect(form->NoticeBar, &platform::MessageBar::Changed, form->NoticeBar, [&] {
    if (panelAtTheNotice.isEmpty()) panelAtTheNotice = form->StatusBar1->PanelText(8);
  });
  form->show();
  ASSERT_TRUE(support::WaitForTiles(*form));

  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  const QString details = form->NoticeBar->Details();
  ASSERT_FALSE(details.contains(u'\n')) << "one cause: " << details.toStdString();
  const QString noSpace = QStringLiteral(" を保存できません。ディスクに空きがありません (No space left on device)");
  // The latest of them, which may be of the elevation layer.
  EXPECT_TRUE(details.startsWith(QStringLiteral("ファイル ./Maps/")) && details.contains(noSpace))
      << details.toStdString();
  EXPECT_TRUE(panelAtTheNotice.contains(QStringLiteral("枚 エラー"))) << panelAtTheNotice.toStdString();
  const QString panel = form->StatusBar1->PanelText(8);
  EXPECT_TRUE(panel.contains(QStringLiteral("枚 エラー・"))) << panel.toStdString();
  const int said = SaidAgain(panel);
  EXPECT_GT(said, 1) << "the tiles after the third failed too: " << panel.toStdString();
  // The bar counts the same failures as the panel.
  EXPECT_TRUE(form->NoticeBar->Text().endsWith(QStringLiteral("（%1 回）").arg(said))) << form->NoticeBar->Text().toStdString();
  // Whole tiles or nothing, and no temporary file anywhere.
  const QStringList cached = CachedTiles();
  EXPECT_EQ(cached.size(), 2) << cached.join(", ").toStdString();
  for (const QString& path : cached) EXPECT_TRUE(ReadAll(path) == tile) << path.toStdString();
}

TEST_P(DiskFills, OnTheWorkerPath) {
  if (!mount->Mounted()) GTEST_SKIP() << "no small file system to fill: " << mount->Error().toStdString();
  const QStringList lines = RunWorker({kRow, kRow + 1, kRow + 2, kRow + 3});

  ASSERT_EQ(lines.size(), 4) << lines.join(" | ").toStdString();
  EXPECT_EQ(lines[0], QStringLiteral("Download%1/%2/%3").arg(kZoom).arg(kColumn).arg(kRow));
  EXPECT_EQ(lines[1], QStringLiteral("Download%1/%2/%3").arg(kZoom).arg(kColumn).arg(kRow + 1));
  EXPECT_EQ(lines[2], "Error " + NoSpace(TileFile(kRow + 2)));
  EXPECT_EQ(lines[3], "Download Failed :Count 2");
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  ExpectColumnHolds({{kRow, tile}, {kRow + 1, tile}});
}

// A full disk is one notice in a run, however many redraws meet it: the bar
// counts it, and the last panel and its tool tip keep saying it. A failure
// of another cause then comes first on the bar, the disk after it.
TEST_P(DiskFills, IsOneNoticeInARunOfRedraws) {
  if (!mount->Mounted()) GTEST_SKIP() << "no small file system to fill: " << mount->Error().toStdString();
  std::unique_ptr<TForm1> form = ViewWindow();
  form->show();
  ASSERT_TRUE(support::WaitForTiles(*form));
  const QString noSpace = QStringLiteral(" を保存できません。ディスクに空きがありません (No space left on device)");
  ASSERT_FALSE(form->NoticeBar->Details().contains(u'\n')) << form->NoticeBar->Details().toStdString();
  EXPECT_TRUE(form->NoticeBar->Details().contains(noSpace)) << form->NoticeBar->Details().toStdString();

  // Every level further in asks for tiles none of which fit.
  int said = SaidAgain(form->StatusBar1->PanelText(8));
  for (int step = 0; step < 3; ++step) {
    form->Button2->click();
    ASSERT_TRUE(support::WaitForTiles(*form));
    SCOPED_TRACE(QStringLiteral("zoom %1").arg(form->View().Zoom()).toStdString());
    EXPECT_FALSE(form->NoticeBar->Details().contains(u'\n')) << form->NoticeBar->Details().toStdString();
    const QString panel = form->StatusBar1->PanelText(8);
    EXPECT_GT(SaidAgain(panel), said) << panel.toStdString();
    said = SaidAgain(panel);
    EXPECT_TRUE(form->NoticeBar->Text().endsWith(QStringLiteral("（%1 回）").arg(said)))
        << form->NoticeBar->Text().toStdString();
    const QString tip = form->StatusBar1->Panel(8)->toolTip();
    EXPECT_TRUE(tip.contains(QStringLiteral("同じ原因のエラー %1 件").arg(said))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(noSpace)) << tip.toStdString();
  }

  // Another cause: the server now refuses its tiles.
  failGets = true;
  form->Button2->click();
  ASSERT_TRUE(support::WaitForTiles(*form));
  const QStringList told = form->NoticeBar->Details().split(u'\n');
  ASSERT_EQ(told.size(), 2) << told.join("; ").toStdString();
  const QString refused = QStringLiteral("タイル https://%1/xyz/std/16/").arg(server.HostAndPort());
  EXPECT_TRUE(told[0].startsWith(refused)) << told[0].toStdString();
  EXPECT_TRUE(told[0].contains(QStringLiteral(" の要求にサーバーがエラーを返しました (HTTP/1.1 503 Service Unavailable)")))
      << told[0].toStdString();
  EXPECT_TRUE(told[1].contains(noSpace)) << told[1].toStdString();
  EXPECT_TRUE(form->NoticeBar->Text().startsWith(refused)) << form->NoticeBar->Text().toStdString();
  EXPECT_TRUE(form->NoticeBar->Text().endsWith(QStringLiteral("ほかに 1 件"))) << form->NoticeBar->Text().toStdString();
  EXPECT_EQ(SaidAgain(form->StatusBar1->PanelText(8)), 0) << "the disk is no longer the latest cause";
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Disk, DiskFills, ::testing::ValuesIn(kFillingDisks),
                         [](const ::testing::TestParamInfo<FillingDisk>& info) { return std::string(info.param.name); });

// --- a settings file that cannot be written ---

enum class Unwritable {
  PermissionBits,      // the file is marked read-only
  ReadOnlyFileSystem,  // the folder lies on a file system mounted read-only
  FullFileSystem,      // no byte fits on its file system
};

struct UnwritableSettings {
  const char* name;
  Unwritable how;
  const char* said;  // after "<path> に書き込めません": the system's reason
};

void PrintTo(const UnwritableSettings& row, std::ostream* out) { *out << row.name; }

// Fills the file system that dir lies on to the last byte.
bool FillUp(const QString& dir) {
  QDir().mkpath(dir);
  QFile filler(dir + "/filler");
  if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
  const QByteArray block(4096, 'f');
  while (filler.write(block) == block.size()) {
  }
  return filler.write("f", 1) != 1;
}

class UnwritableSettingsFile : public DiskFaults, public ::testing::WithParamInterface<UnwritableSettings> {};

// First run: the terms are accepted, "confirm" cannot be written; the window
// shows all the same, without a redraw, and closes when asked. The file stays
// as it was, and no temporary file is left beside it.
TEST_P(UnwritableSettingsFile, IsReportedAndTheWindowStillCloses) {
  const Unwritable how = GetParam().how;
  const QString dir = folder.Path("settings");
  QDir().mkpath(dir);
  if (how != Unwritable::PermissionBits) {
    mount.emplace(dir, "size=64k");
    if (!mount->Mounted()) GTEST_SKIP() << "no small file system here: " << mount->Error().toStdString();
  }
  const QString path = dir + "/tileviewer.INI";
  const QByteArray content = (support::UnreachableServers() + "[View]\nZoomLevel=6\n").toUtf8();
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
  }
  switch (how) {
    case Unwritable::PermissionBits:
      QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
      break;
    case Unwritable::ReadOnlyFileSystem:
      if (!mount->MakeReadOnly()) GTEST_SKIP() << mount->Error().toStdString();
      break;
    case Unwritable::FullFileSystem:
      ASSERT_TRUE(FillUp(dir + "/fill"));
      break;
  }
  const QString cannotWrite = path + QStringLiteral(" に書き込めません") + QString::fromUtf8(GetParam().said);

  TForm1 form(path);
  TForm2 terms(form.Servers().termsUrl);
  EXPECT_TRUE(support::ShowAcceptingTerms(form, terms));
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.View().Zoom(), 6) << "what could be read was read";
  EXPECT_TRUE(form.Image1->HasSurface()) << "the map was drawn before the terms came";
  EXPECT_EQ(messages.Texts(), QStringList{cannotWrite});

  form.close();
  EXPECT_TRUE(form.IsClosed());
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(messages.Texts(), (QStringList{cannotWrite, cannotWrite}));
  EXPECT_EQ(ReadAll(path), content);
  EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"tileviewer.INI"}) << "no temporary file";
}

INSTANTIATE_TEST_SUITE_P(Disk, UnwritableSettingsFile,
                         ::testing::Values(UnwritableSettings{"PermissionBits", Unwritable::PermissionBits,
                                                              " (Permission denied)"},
                                           UnwritableSettings{"ReadOnlyFileSystem", Unwritable::ReadOnlyFileSystem,
                                                              " (Read-only file system)"},
                                           UnwritableSettings{"FullFileSystem", Unwritable::FullFileSystem,
                                                              " (No space left on device)"}),
                         [](const ::testing::TestParamInfo<UnwritableSettings>& info) {
                           return std::string(info.param.name);
                         });

// --- a settings file of random bytes ---

struct RandomSettings {
  unsigned seed;
  qsizetype size;
};

void PrintTo(const RandomSettings& row, std::ostream* out) { *out << "seed " << row.seed << ", " << row.size << " bytes"; }

class RandomSettingsFile : public DiskFaults, public ::testing::WithParamInterface<RandomSettings> {};

// Random bytes are no UTF-8: that is said at start, nothing in the file
// reads as a setting and the defaults apply, so the terms are asked for. The
// file is never written, and said only once: accepting the terms and closing
// write nothing. The first view, four columns of it, is cached, since the
// default servers are out of reach.
TEST_P(RandomSettingsFile, StartsWithTheDefaults) {
  std::mt19937 random(GetParam().seed);
  QByteArray bytes(GetParam().size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  {
    QFile file(folder.SettingsPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
  }
  for (const char* layer : {"/std", "/dem_png"}) {
    support::CacheViewTiles("./Maps", layer, 5, 28, 12);
    support::CacheViewTiles("./Maps", layer, 5, 29, 12);
  }
  const QString said = platform::IniFile(folder.SettingsPath()).Problem();
  ASSERT_TRUE(said.contains("UTF-8 として読めないバイトがあります")) << said.toStdString();

  TForm1 form(folder.SettingsPath());
  TForm2 terms(form.Servers().termsUrl);
  EXPECT_TRUE(support::ShowAcceptingTerms(form, terms));
  EXPECT_EQ(form.View().Centre(), (TileKey{5, 28, 12}));
  EXPECT_EQ(form.frameGeometry(), QRect(230, 53, 783, 703));
  EXPECT_FALSE(form.isMaximized());
  EXPECT_EQ(form.StatusBar1->PanelText(0), "ZLevel 5") << "the first view was drawn";
  EXPECT_EQ(messages.Texts(), QStringList{said}) << "said at start, and not again when the terms were accepted";
  form.close();
  EXPECT_TRUE(form.IsClosed());
  EXPECT_EQ(messages.Texts(), QStringList{said}) << "nor when the window closed";
  EXPECT_EQ(ReadAll(folder.SettingsPath()), bytes) << "the file is left byte for byte";
}

INSTANTIATE_TEST_SUITE_P(Disk, RandomSettingsFile,
                         ::testing::Values(RandomSettings{1, 64},           // shorter than a line
                                           RandomSettings{2, 4096},         // many short lines
                                           RandomSettings{3, 512 * 1024}),  // larger than any settings file
                         [](const ::testing::TestParamInfo<RandomSettings>& info) {
                           return "Seed" + std::to_string(info.param.seed);
                         });

}  // namespace
