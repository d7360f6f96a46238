// Faults on the way to a tile, on the view's path and on the bulk download's:
// each ends as a quiet skip or as an error naming the address, within the time
// limits, and never leaves a damaged tile or a temporary file in the cache.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>

#include "caching/DownloadThread.h"
#include "caching/DownloadingForm.h"
#include "main/MainForm.h"
#include "main/Overlays.h"
#include "platform/WorkerThread.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

// Readable failure output for texts and lists of texts.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using demo::HttpReply;

// A colour as the canvas reads its pixels.
std::uint32_t Bgr(QRgb colour) {
  return static_cast<std::uint32_t>(qRed(colour)) | static_cast<std::uint32_t>(qGreen(colour)) << 8 |
         static_cast<std::uint32_t>(qBlue(colour)) << 16;
}
using demo::HttpRequest;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#else
constexpr bool kAddressSanitized = false;
#endif

// Far longer than the one-second limits the cases run with.
constexpr int kEndsWithinMs = 20000;
constexpr qsizetype kTenMegabytes = 10 * 1024 * 1024;
// The cases' cap on one answer (MaxTileBytes), above the ten-megabyte tile.
constexpr qsizetype kCap = 12 * 1024 * 1024;

// The tile every case gets wrong: the top-left cell of the view at zoom 12
// around (3636, 1612) (four columns, 3635 to 3638, and three rows of cells
// at the designed size), and the first the worker is given.
constexpr int kZoom = 12;
constexpr int kColumn = 3635;
constexpr int kRow = 1611;
// The worker's second listed tile, always answered well by a server that answers.
constexpr int kNextColumn = 3636;

QString TileName(int column, int row) { return QStringLiteral("%1/%2/%3").arg(kZoom).arg(column).arg(row); }
QByteArray Target(int column, int row) { return "/xyz/std/" + TileName(column, row).toLatin1() + ".png"; }
QString ColumnDir(int column) { return QStringLiteral("./Maps/std/%1/%2").arg(kZoom).arg(column); }

const QByteArray& NormalTile() {
  static const QByteArray tile = support::PaddedPngTile();
  return tile;
}

const QByteArray& BigTile() {
  static const QByteArray tile = support::PaddedPngTile(kTenMegabytes);
  return tile;
}

HttpReply Tile(const QByteArray& body) {
  HttpReply reply;
  reply.body = body;
  return reply;
}

HttpReply Redirect(int status, const QByteArray& reason, const QByteArray& location) {
  HttpReply reply;
  reply.status = status;
  reply.reason = reason;
  reply.headers.append({"Location", location});
  reply.body = "<html>moved</html>";
  return reply;
}

// What stands at the tiles' address.
enum class Peer {
  Tls,             // our server, answering as the case says
  SilentTcp,       // takes the connection and never speaks TLS
  ClosedPort,      // nothing listens: the connection is refused
  OtherAuthority,  // a certificate that the client's CA file did not sign
};

enum class Outcome {
  Skip,     // refused at the HEAD step: no file, no message from the fetch
  Error,    // past the HEAD step: an error naming the address (on the worker's path, its line; the run goes on)
  Written,  // the tile is in the cache, whole
  EndsTheRun,  // only on the worker's path: the error ends the run, as every further tile would fail too
};

// The faulty tile's answer to HEAD and to GET (origin: "https://127.0.0.1:port").
using FaultyAnswer = std::function<HttpReply(const HttpRequest& request, const QByteArray& origin)>;

// A port on 127.0.0.1 that refuses every connection for as long as the tests
// run: bound and never listened on, so no server of a later case can take it.
// Its socket stays open until the process ends.
const QByteArray& RefusingOrigin() {
  static const QByteArray origin = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot bind a socket on 127.0.0.1");
    return "https://127.0.0.1:" + QByteArray::number(ntohs(address.sin_port));
  }();
  return origin;
}

struct NetworkFault {
  const char* name;
  Peer peer;
  FaultyAnswer answer;  // every other request gets a normal tile
  Outcome outcome;
  // For an error, the message's sentence, then a part of the detail that
  // follows it in brackets. In the sentence {tile} stands for the tile's
  // address, {host} for the server's host and port, {ca} for the CA file and
  // {refusing} for RefusingOrigin().
  const char* sentence;
  const char* detail;
  // For a skip: the view's last panel (a host that did not answer is not
  // asked again in that redraw: where the whole server fails all nine cells
  // go; where one tile stalls, the others have come on the other connection
  // meanwhile), and the worker's line.
  const char* panel = "";
  const char* logged = "";
  Outcome onTheWorkerPath = Outcome::Skip;  // where it differs from outcome
  const char* orSentence = nullptr;  // where another limit may end it first
};

// One row per fault; each guards what its name says, and the words its
// kind of failure is told in.
const NetworkFault kFaults[] = {
    // The connection breaks half-way through the body.
    {"BodyCutShort", Peer::Tls,
     [](const HttpRequest& request, const QByteArray&) {
       HttpReply reply = Tile(support::PaddedPngTile(64 * 1024));
       if (request.method == "GET") reply.kind = HttpReply::Kind::CutShort;
       return reply;
     },
     Outcome::Error, "タイル {tile} の受信が途中で切れました", "partial", "", "", Outcome::Error},
    // HEAD is never answered: the stall limit ends it.
    {"HeadStalls", Peer::Tls,
     [](const HttpRequest& request, const QByteArray&) {
       HttpReply reply = Tile(NormalTile());
       if (request.method == "HEAD") reply.kind = HttpReply::Kind::Hold;
       return reply;
     },
     Outcome::Skip, "", "", "1枚 応答なし", "NoAnswer", Outcome::Skip},
    // The tile is there, but its GET is never answered.
    {"GetStalls", Peer::Tls,
     [](const HttpRequest& request, const QByteArray&) {
       HttpReply reply = Tile(NormalTile());
       if (request.method == "GET") reply.kind = HttpReply::Kind::Hold;
       return reply;
     },
     Outcome::Error, "タイル {tile} の受信が止まったまま制限時間 (StallTimeout) が過ぎました", "Timeout", "", "",
     Outcome::Error},
    // The body stops half-way and the connection stays open: a time limit
    // ends the GET that waits for the rest. libcurl measures the speed over
    // the last seconds, so the bytes before the stall may keep it above the
    // stall limit until the transfer limit comes.
    {"BodyStalls", Peer::Tls,
     [](const HttpRequest&, const QByteArray&) {
       HttpReply reply = Tile(support::PaddedPngTile(64 * 1024));
       reply.headers.append({"Content-Length", QByteArray::number(2 * reply.body.size())});
       return reply;
     },
     Outcome::Error, "タイル {tile} の受信が止まったまま制限時間 (StallTimeout) が過ぎました", "Timeout", "", "",
     Outcome::Error, "タイル {tile} の取得が制限時間 (TransferTimeout) 内に終わりませんでした"},
    // The server reads the request and stays silent for good.
    {"HeadNeverAnswered", Peer::Tls,
     [](const HttpRequest& request, const QByteArray&) {
       HttpReply reply = Tile(NormalTile());
       if (request.method == "HEAD") reply.kind = HttpReply::Kind::NoAnswer;
       return reply;
     },
     Outcome::Skip, "", "", "1枚 応答なし", "NoAnswer", Outcome::Skip},
    {"GetNeverAnswered", Peer::Tls,
     [](const HttpRequest& request, const QByteArray&) {
       HttpReply reply = Tile(NormalTile());
       if (request.method == "GET") reply.kind = HttpReply::Kind::NoAnswer;
       return reply;
     },
     Outcome::Error, "タイル {tile} の受信が止まったまま制限時間 (StallTimeout) が過ぎました", "Timeout", "", "",
     Outcome::Error},
    // The handshake never completes: the connect limit ends it.
    {"NoTlsSpoken", Peer::SilentTcp, nullptr, Outcome::Skip, "", "", "12枚 応答なし", "NoAnswer", Outcome::Skip},
    // Nothing listens: refused at once, no limit needed.
    {"ConnectionRefused", Peer::ClosedPort, nullptr, Outcome::Skip, "", "", "12枚 応答なし", "NoAnswer", Outcome::Skip},
    // The tile is there, the server fails to give it.
    {"GetServiceUnavailable", Peer::Tls,
     [](const HttpRequest& request, const QByteArray&) {
       HttpReply reply = Tile(NormalTile());
       if (request.method == "GET") {
         reply.status = 503;
         reply.reason = "Service Unavailable";
         reply.body = "<html>busy</html>";
       }
       return reply;
     },
     Outcome::Error, "タイル {tile} の要求にサーバーがエラーを返しました", "HTTP/1.1 503 Service Unavailable", "", "",
     Outcome::Error},
    // A 302 to a host that refuses the connection: its target is named.
    {"RedirectToARefusingHost", Peer::Tls,
     [](const HttpRequest&, const QByteArray&) { return Redirect(302, "Found", RefusingOrigin() + "/moved.png"); },
     Outcome::Error, "タイル {tile} の転送先 {refusing}/moved.png のサーバーが応答しません", "connect", "", "",
     Outcome::Error},
    // A 302 is asked once more; one that points at itself is not followed again.
    {"RedirectLoop", Peer::Tls,
     [](const HttpRequest& request, const QByteArray& origin) {
       return Redirect(302, "Found", origin + request.target);
     },
     Outcome::Error, "タイル {tile} の転送先 {tile} には従いません。たどるのは https への 302 転送 1 回だけです",
     "HTTP/1.1 302 Found", "", "", Outcome::Error},
    // Only 302 is followed, and only by a second HEAD.
    {"MovedPermanently", Peer::Tls,
     [](const HttpRequest&, const QByteArray& origin) {
       return Redirect(301, "Moved Permanently", origin + "/moved.png");
     },
     Outcome::Skip, "", "", "1枚 配信なし", "NotFound", Outcome::Skip},
    // The client speaks nothing but https, after a redirect too.
    {"RedirectToPlainHttp", Peer::Tls,
     [](const HttpRequest&, const QByteArray& origin) {
       QByteArray plain = origin;
       plain.replace("https://", "http://");
       return Redirect(302, "Found", plain + "/login");
     },
     Outcome::Error, "タイル {tile} の転送先 http://{host}/login には従いません。たどるのは https への 302 転送 1 回だけです",
     "http", "", "", Outcome::Error},
    // A Location that is no address at all: the error still names the tile.
    {"RedirectToNowhere", Peer::Tls,
     [](const HttpRequest&, const QByteArray&) { return Redirect(302, "Found", "https://[::1"); },
     Outcome::Error, "タイル {tile} の転送先 https://[::1 には従いません。たどるのは https への 302 転送 1 回だけです", "URL",
     "", "", Outcome::Error},
    // A certificate that does not verify fails like any other connection:
    // quiet on the view, the end of a run, naming the CA file it was tried with.
    {"UnknownAuthority", Peer::OtherAuthority, nullptr, Outcome::Skip,
     "タイル {tile} のサーバーの証明書を信頼できません（システムの認証局と CaFile {ca} で確かめました）", "certificate",
     "12枚 証明書不正", "", Outcome::EndsTheRun},
    // A body without end stops at the cap; nothing of it is kept.
    {"EndlessBody", Peer::Tls,
     [](const HttpRequest& request, const QByteArray&) {
       HttpReply reply = Tile(NormalTile());
       if (request.method == "GET") reply.kind = HttpReply::Kind::Endless;
       return reply;
     },
     Outcome::Error, "タイル {tile} の答えが上限の大きさ (MaxTileBytes) を超えました", "MaxTileBytes=12582912", "", "",
     Outcome::Error},
    // A declared length above the cap is refused before a byte is taken.
    {"DeclaredAboveTheCap", Peer::Tls,
     [](const HttpRequest& request, const QByteArray&) {
       HttpReply reply = Tile(NormalTile());
       if (request.method == "GET") reply.headers.append({"Content-Length", QByteArray::number(kCap + 1)});
       return reply;
     },
     Outcome::Error, "タイル {tile} の答えが上限の大きさ (MaxTileBytes) を超えました", "MaxTileBytes=12582912", "", "",
     Outcome::Error},
    // 50 bytes a second never trips the stall rule; the transfer limit ends it.
    {"Drip", Peer::Tls,
     [](const HttpRequest& request, const QByteArray&) {
       HttpReply reply = Tile(NormalTile());
       if (request.method == "GET") reply.kind = HttpReply::Kind::Drip;
       reply.dripBytesPerSecond = 50;
       return reply;
     },
     // On a loaded machine the trickle can pause past the stall limit first.
     Outcome::Error, "タイル {tile} の取得が制限時間 (TransferTimeout) 内に終わりませんでした", "Timeout", "", "",
     Outcome::Error, "タイル {tile} の受信が止まったまま制限時間 (StallTimeout) が過ぎました"},
    // A web page with status 200 is no tile: not kept, and the worker goes on.
    {"WebPage", Peer::Tls,
     [](const HttpRequest&, const QByteArray&) {
       HttpReply reply = Tile("<!DOCTYPE html><html><body>Sign in to continue</body></html>" + QByteArray(2400, ' '));
       reply.headers.append({QByteArray("Content-Type"), QByteArray("text/html")});
       return reply;
     },
     Outcome::Error, "タイル {tile} の答えは画像ではありません", "Content-Type text/html", "", "NotAPicture",
     Outcome::Skip},
    // Compressed uninvited: the bytes are taken as sent, are no picture, and
    // are said to be compressed.
    {"CompressedUninvited", Peer::Tls,
     [](const HttpRequest&, const QByteArray&) {
       HttpReply reply = Tile(support::Gzip(NormalTile()));
       reply.headers.append({QByteArray("Content-Encoding"), QByteArray("gzip")});
       reply.headers.append({QByteArray("Content-Type"), QByteArray("image/png")});
       return reply;
     },
     Outcome::Error, "タイル {tile} をサーバーが圧縮して送りました（圧縮は求めていません）", "Content-Encoding gzip", "",
     "NotAPicture", Outcome::Skip},
    // A gzip transfer coding of zeros, 64 MiB inflated: neither inflated nor
    // kept; the bytes show it compressed.
    {"GzipBomb", Peer::Tls,
     [](const HttpRequest&, const QByteArray&) {
       static const QByteArray bomb = support::Chunked(support::Gzip(QByteArray(64 << 20, '\0')));
       HttpReply reply = Tile(bomb);
       reply.headers.append({QByteArray("Transfer-Encoding"), QByteArray("gzip, chunked")});
       return reply;
     },
     Outcome::Error, "タイル {tile} をサーバーが圧縮して送りました（圧縮は求めていません）", "1f 8b", "", "NotAPicture",
     Outcome::Skip},
    // A large answer goes to the file as it arrives, every byte in place.
    {"TenMegabytes", Peer::Tls,
     [](const HttpRequest&, const QByteArray&) { return Tile(BigTile()); },
     Outcome::Written, "", "", "", "", Outcome::Written},
};

// The peak resident size of the process since Start(), above its resident
// size at Start(), from the kernel's counters; nothing where the peak cannot
// be reset.
class ResidentPeak {
 public:
  void Start() {
    QFile reset(QStringLiteral("/proc/self/clear_refs"));
    m_usable = reset.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && reset.write("5") == 1;
    m_start = StatusBytes("VmRSS:");
  }
  std::optional<qint64> Growth() const {
    const qint64 peak = StatusBytes("VmHWM:");
    if (!m_usable || peak < 0 || m_start < 0) return std::nullopt;
    return peak - m_start;
  }

 private:
  static qint64 StatusBytes(const QByteArray& key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
  }

  bool m_usable = false;
  qint64 m_start = -1;
};

// The test's server keeps one copy of a large answer while it sends it; the
// client, writing the body as it arrives, must add no whole copy beyond the
// ones it keeps on purpose (kept bodies, and held: what the window keeps of
// its view, the decoded tiles and the picture on screen).
void ExpectNoWholeCopyHeld(const ResidentPeak& peak, qsizetype body, int kept = 0, qint64 held = 0) {
  // The sanitizer keeps freed memory in quarantine, so peaks say nothing there.
  const std::optional<qint64> growth = kAddressSanitized ? std::nullopt : peak.Growth();
  if (!growth) {
    std::cout << "[ NOTE     ] no usable peak resident size here; memory not checked\n";
    return;
  }
  // Less than a copy of the body: the threads the window starts with, their
  // heaps and the tile index's pages, which come and go with the machine's load.
  constexpr qint64 kStartingOverhead = 4 << 20;
  EXPECT_LT(*growth, (2 + kept) * body + held + kStartingOverhead)
      << "peak resident growth " << *growth << " bytes for a body of " << body << ", the view holding " << held;
}

// A peer at the tiles' address, and the view's settings and the worker's
// request pointed at it with limits of one second (four for the whole transfer).
class FaultyServer : public ::testing::Test {
 protected:
  void Start(Peer peer, FaultyAnswer answer) {
    m_answer = std::move(answer);
    const demo::Certificates certificates = demo::Certificates::Make();
    const demo::Certificates& trusted =
        peer == Peer::OtherAuthority ? demo::Certificates::Make("another authority") : certificates;
    ASSERT_TRUE(trusted.WriteCaFile(folder.Path("ca.pem")));
    demo::ServerOptions options;
    options.speakTls = peer != Peer::SilentTcp;
    server.emplace(certificates, [this](const HttpRequest& request) { return Answer(request); }, options);
    {
      std::lock_guard lock(mutex);
      origin = "https://" + server->HostAndPort().toLatin1();
    }
    if (peer == Peer::ClosedPort) server->Stop();
    // Any large body is made now, before the clocks and the memory gauge start.
    if (m_answer) m_answer(HttpRequest{"GET", Target(kColumn, kRow), "HTTP/1.1", {}, 1}, origin);
  }

  // limits: the Servers section's time limits. The transfer limit stays well
  // past the stall limit, so that a request that waited for its connection
  // still stalls first.
  QString ViewSettings(const QString& limits = QStringLiteral("ConnectTimeout=1\nStallTimeout=1\nTransferTimeout=4\n")) const {
    return QStringLiteral("[Servers]\nGsiHost=%1\nOsmHost=%1\nTopoHost=%1\nCaFile=%2\n%3MaxTileBytes=%4\n[Form]\nconfirm=1\n"
                          "[View]\nZoomLevel=%5\nCurrentCol=%6\nCurrentRow=%7\n")
        .arg(server->HostAndPort(), folder.Path("ca.pem"), limits)
        .arg(kCap)
        .arg(kZoom)
        .arg(kColumn + 1)
        .arg(kRow + 1);
  }

  // The faulty tile, then one more in the next column.
  DownloadRequest WorkerRequest() const {
    DownloadRequest request;
    request.layer = TileLayer{5, 18, QStringLiteral("https://%1/xyz/std/").arg(server->HostAndPort()), ".png", "/std"};
    request.mapRoot = folder.MapRoot();
    request.httpOptions.userAgent = "FaultTest";
    request.httpOptions.caFile = folder.Path("ca.pem");
    request.httpOptions.connectTimeoutSeconds = 1;
    request.httpOptions.stallTimeoutSeconds = 1;
    request.httpOptions.transferTimeoutSeconds = 4;
    request.httpOptions.maxBodyBytes = kCap;
    request.zoom = kZoom;
    request.tiles = {{kZoom, kColumn, kRow}, {kZoom, kNextColumn, kRow}};
    request.retryPause = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };  // a 503 is asked again at once
    return request;
  }

  void TearDown() override {
    // Held answers stay held until here; stopping breaks every connection, so
    // no worker can be left inside a fetch.
    server->Stop();
    platform::WorkerThread::StopAllAndServeUntilEnded();
  }

  HttpReply Answer(const HttpRequest& request) {
    if (request.target != Target(kColumn, kRow) || !m_answer) return Tile(NormalTile());
    std::lock_guard lock(mutex);
    HttpReply reply = m_answer(request, origin);
    if (request.method == "GET") sentBody = reply.body;
    return reply;
  }

  QString Url(int column, int row) const {
    std::lock_guard lock(mutex);
    return QString::fromLatin1(origin + Target(column, row));
  }

  // A row's sentence with its places filled in (see NetworkFault).
  QString Sentence(const char* sentence) const {
    return QString::fromUtf8(sentence)
        .replace(QStringLiteral("{tile}"), Url(kColumn, kRow))
        .replace(QStringLiteral("{host}"), server->HostAndPort())
        .replace(QStringLiteral("{ca}"), folder.Path("ca.pem"))
        .replace(QStringLiteral("{refusing}"), QString::fromLatin1(RefusingOrigin()));
  }

  // One line: the row's sentence, then the detail in brackets.
  void ExpectSaid(const QString& text, const NetworkFault& fault) const {
    QString sentence = Sentence(fault.sentence);
    if (fault.orSentence && !text.startsWith(sentence)) sentence = Sentence(fault.orSentence);
    EXPECT_TRUE(text.startsWith(sentence + QStringLiteral(" ("))) << text.toStdString() << "\nnot starting with\n"
                                                                  << sentence.toStdString();
    EXPECT_TRUE(text.endsWith(u')')) << text.toStdString();
    EXPECT_TRUE(text.mid(sentence.size()).contains(QString::fromUtf8(fault.detail), Qt::CaseInsensitive))
        << text.toStdString();
    EXPECT_FALSE(text.contains(u'\n')) << text.toStdString();
  }

  bool Requested(const char* method, int column, int row) const {
    for (const HttpRequest& request : server->Requests())
      if (request.method == method && request.target == Target(column, row)) return true;
    return false;
  }

  // After any fault, a column directory holds whole tiles or nothing: no
  // part of one and no temporary file beside them. wholeTiles: row -> bytes.
  static void ExpectColumnHolds(int column, const std::map<int, QByteArray>& wholeTiles) {
    QStringList expected;
    for (const auto& [row, bytes] : wholeTiles) expected << QStringLiteral("%1.png").arg(row);
    QStringList files = QDir(ColumnDir(column)).entryList(QDir::Files | QDir::Hidden | QDir::System);
    files.sort();
    expected.sort();
    ASSERT_EQ(files.join(", ").toStdString(), expected.join(", ").toStdString()) << "column " << column;
    for (const auto& [row, bytes] : wholeTiles) {
      QFile file(ColumnDir(column) + QStringLiteral("/%1.png").arg(row));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      const QByteArray written = file.readAll();
      EXPECT_EQ(written.size(), bytes.size()) << "row " << row;
      EXPECT_TRUE(written == bytes) << "row " << row << ": the file's bytes differ from the answer's";
    }
  }

  QByteArray SentBody() const {
    std::lock_guard lock(mutex);
    return sentBody;
  }

  support::WorkingFolder folder;
  mutable std::mutex mutex;
  QByteArray origin;    // under mutex
  QByteArray sentBody;  // under mutex: the faulty tile's body as its GET answer carried it
  std::optional<demo::TlsServer> server;

 private:
  FaultyAnswer m_answer;  // set before the server starts
};

class NetworkFaults : public FaultyServer, public ::testing::WithParamInterface<NetworkFault> {
 protected:
  void SetUp() override { Start(GetParam().peer, GetParam().answer); }
};

TEST_P(NetworkFaults, OnTheViewPath) {
  const NetworkFault& fault = GetParam();
  folder.WriteSettings(ViewSettings());
  support::MessageRecorder messages;
  std::optional<TForm1> form;
  QString panelAtTheNotice;
  form.emplace(folder.SettingsPath());
  QObject::connect(form->NoticeBar, &platform::MessageBar::Changed, form->NoticeBar,
                   [&] { panelAtTheNotice = form->StatusBar1->PanelText(8); });

  ResidentPeak peak;
  peak.Start();
  form->show();  // the faulty tile is among the first the view asks for
  EXPECT_EQ(form->View().Zoom(), kZoom);
  ASSERT_TRUE(support::WaitForTiles(*form, kEndsWithinMs)) << "the tiles did not come within the limits";
  // The faulty tile's cell, hatched and named by the last panel.
  const auto pixel = form->Image1->GetCanvas().Pixel(100, 100);
  const bool hatched = pixel == Bgr(overlays::EmptyCellFill) || pixel == Bgr(overlays::EmptyCellHatch);

  switch (fault.outcome) {
    case Outcome::Skip:
      // Quiet: the cell is empty, and the last panel says why.
      EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
      EXPECT_EQ(form->NoticeBar->Text(), "");
      EXPECT_EQ(form->StatusBar1->PanelText(8), QString::fromUtf8(fault.panel));
      EXPECT_TRUE(hatched);
      EXPECT_FALSE(Requested("GET", kColumn, kRow));
      if (QString::fromUtf8(fault.panel).startsWith(QStringLiteral("1枚")))
        ExpectColumnHolds(kColumn, {{kRow + 1, NormalTile()}, {kRow + 2, NormalTile()}});
      else
        ExpectColumnHolds(kColumn, {});
      break;
    case Outcome::Error:
      // One notice on the bar, never a box, after the repaint that shows the cell empty and why.
      EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
      ASSERT_EQ(form->NoticeBar->Details().count(u'\n'), 0) << form->NoticeBar->Details().toStdString();
      EXPECT_TRUE(panelAtTheNotice.startsWith(QStringLiteral("1枚 エラー"))) << panelAtTheNotice.toStdString();
      ExpectSaid(form->NoticeBar->Details(), fault);
      EXPECT_EQ(form->NoticeBar->Text(), platform::MessageBar::Sentence(form->NoticeBar->Details()));
      EXPECT_EQ(form->StatusBar1->PanelText(8), "1枚 エラー");
      EXPECT_TRUE(hatched);
      ExpectColumnHolds(kColumn, {{kRow + 1, NormalTile()}, {kRow + 2, NormalTile()}});
      break;
    case Outcome::Written:
      EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
      EXPECT_EQ(form->StatusBar1->PanelText(8), "");
      // The view's first column: the large tile and the two below it.
      ExpectColumnHolds(kColumn, {{kRow, SentBody()}, {kRow + 1, NormalTile()}, {kRow + 2, NormalTile()}});
      // The window keeps the body it decodes the picture from: one copy.
      ExpectNoWholeCopyHeld(peak, SentBody().size(), 1,
                            form->Memory().Bytes() + qint64{4} * form->Image1->width() * form->Image1->height());
      break;
    case Outcome::EndsTheRun:
      ADD_FAILURE() << "no such end on the view's path";
      break;
  }
}

TEST_P(NetworkFaults, OnTheWorkerPath) {
  const NetworkFault& fault = GetParam();
  support::MessageRecorder messages;
  TFormDounloading dialog;
  dialog.Request = WorkerRequest();
  dialog.RequestZoom = kZoom;
  dialog.TotalTiles = 2;

  ResidentPeak peak;
  peak.Start();
  QElapsedTimer clock;
  clock.start();
  dialog.show();
  ASSERT_TRUE(support::WaitFor(
      [&] { return dialog.RunningWorker() == nullptr && !dialog.Button2->isHidden(); }, kEndsWithinMs))
      << "the run did not end within " << kEndsWithinMs << " ms";
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();

  const QStringList lines = dialog.Memo1->toPlainText().split(u'\n');
  const bool nextAnswered = fault.peer == Peer::Tls;  // the faults of a whole server refuse both tiles
  switch (fault.onTheWorkerPath) {
    case Outcome::Skip:
      // Two tiles without an answer are not yet the three that end a run.
      EXPECT_EQ(lines, (QStringList{fault.logged + TileName(kColumn, kRow),
                                    (nextAnswered ? "Download" : fault.logged) + TileName(kNextColumn, kRow),
                                    QStringLiteral("Download End :Count %1").arg(nextAnswered ? 1 : 0)}));
      // Refused or unanswered at the HEAD; an answer that was no picture was fetched and dropped.
      EXPECT_EQ(Requested("GET", kColumn, kRow), QString::fromLatin1(fault.logged) == "NotAPicture");
      ExpectColumnHolds(kColumn, {});
      ExpectColumnHolds(kNextColumn, nextAnswered ? std::map<int, QByteArray>{{kRow, NormalTile()}}
                                                  : std::map<int, QByteArray>{});
      break;
    case Outcome::Error: {
      // The tile's error is its line, carrying the message the view would
      // say; the next tile comes all the same. An error status is asked
      // again first.
      QStringList told = lines;
      const QString retry = QStringLiteral("Retry %1 (HTTP ").arg(TileName(kColumn, kRow));
      const qsizetype retries = told.removeIf([&](const QString& line) { return line.startsWith(retry); });
      EXPECT_EQ(retries, QString::fromLatin1(fault.detail).startsWith("HTTP/1.1 5") ? RetriesOfATile : 0);
      ASSERT_EQ(told.size(), 3) << lines.join(" | ").toStdString();
      EXPECT_TRUE(told[0].startsWith("Error ")) << told[0].toStdString();
      ExpectSaid(told[0].mid(6), fault);
      EXPECT_EQ(told[1], "Download" + TileName(kNextColumn, kRow));
      EXPECT_EQ(told[2], "Download End :Count 1");
      EXPECT_EQ(dialog.Label1->text(), "一部のタイルを取得できませんでした");
      EXPECT_EQ(dialog.FailedCount->text(), "1");
      ExpectColumnHolds(kColumn, {});
      ExpectColumnHolds(kNextColumn, {{kRow, NormalTile()}});
      break;
    }
    case Outcome::EndsTheRun:
      ASSERT_EQ(lines.size(), 2) << lines.join(" | ").toStdString();
      // The defined line, carrying the message the view would box.
      EXPECT_TRUE(lines[0].startsWith("Error ")) << lines[0].toStdString();
      ExpectSaid(lines[0].mid(6), fault);
      EXPECT_EQ(lines[1], "Download Failed :Count 0");
      EXPECT_EQ(dialog.Label1->text(), "失敗しました");
      ExpectColumnHolds(kColumn, {});
      {
        // The run keeps several tiles on their way, so the next one went
        // beside it: an error leaves it untold, and its file whole if kept.
        const bool kept = !QDir(ColumnDir(kNextColumn)).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty();
        ExpectColumnHolds(kNextColumn, kept ? std::map<int, QByteArray>{{kRow, NormalTile()}} : std::map<int, QByteArray>{});
      }
      break;
    case Outcome::Written:
      EXPECT_EQ(lines, (QStringList{"Download" + TileName(kColumn, kRow), "Download" + TileName(kNextColumn, kRow),
                                    "Download End :Count 2"}));
      ExpectColumnHolds(kColumn, {{kRow, SentBody()}});
      ExpectColumnHolds(kNextColumn, {{kRow, NormalTile()}});
      ExpectNoWholeCopyHeld(peak, SentBody().size());
      break;
  }
}

void PrintTo(const NetworkFault& fault, std::ostream* out) { *out << fault.name; }

INSTANTIATE_TEST_SUITE_P(Faults, NetworkFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<NetworkFault>& info) { return std::string(info.param.name); });

// --- a run stopped while its fetch stalls ---

// The first tile's HEAD is held for good: each way of ending the run waits no
// longer than that fetch's own limit, and starts no further fetch.
struct StopDuringStall {
  const char* name;
  std::function<void(TFormDounloading&)> stop;
  bool dialogStaysUp;
};

void PrintTo(const StopDuringStall& row, std::ostream* out) { *out << row.name; }

const StopDuringStall kStops[] = {
    {"StopButton", [](TFormDounloading& dialog) { dialog.Button1->click(); }, true},
    // The dialog closes once the worker has ended.
    {"CloseBox", [](TFormDounloading& dialog) { dialog.close(); }, false},
    // What the program does on its way out.
    {"Shutdown", [](TFormDounloading&) { platform::WorkerThread::StopAllAndServeUntilEnded(); }, true},
};

class StalledRun : public FaultyServer, public ::testing::WithParamInterface<StopDuringStall> {
 protected:
  void SetUp() override {
    Start(Peer::Tls, [](const HttpRequest& request, const QByteArray&) {
      HttpReply reply = Tile(NormalTile());
      if (request.method == "HEAD") reply.kind = HttpReply::Kind::Hold;
      return reply;
    });
  }
};

TEST_P(StalledRun, EndsWithinTheLimits) {
  support::MessageRecorder messages;
  TFormDounloading dialog;
  dialog.Request = WorkerRequest();
  dialog.RequestZoom = kZoom;
  dialog.TotalTiles = 2;
  dialog.show();
  ASSERT_TRUE(support::WaitFor([&] { return Requested("HEAD", kColumn, kRow); }, kEndsWithinMs));

  QElapsedTimer clock;
  clock.start();
  GetParam().stop(dialog);
  ASSERT_TRUE(support::WaitFor([] { return platform::WorkerThread::LiveCount() == 0; }, kEndsWithinMs))
      << "the worker did not end within " << kEndsWithinMs << " ms";
  EXPECT_LT(clock.elapsed(), kEndsWithinMs);
  EXPECT_TRUE(support::WaitFor([&] { return dialog.isVisible() == GetParam().dialogStaysUp; }, kEndsWithinMs));
  EXPECT_EQ(dialog.Memo1->toPlainText().split(u'\n'),
            QStringList{"Download Stopped :Count 0"})
      << "the stop ends the held fetch; nothing is logged for it";
  EXPECT_FALSE(Requested("HEAD", kNextColumn, kRow)) << "no fetch after the stop";
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  ExpectColumnHolds(kColumn, {});
}

// A GET that trickles, with limits far away: only the stop can end it, and it does.
class DrippingRun : public FaultyServer {
 protected:
  void SetUp() override {
    Start(Peer::Tls, [](const HttpRequest& request, const QByteArray&) {
      HttpReply reply = Tile(NormalTile());
      if (request.method == "GET") reply.kind = HttpReply::Kind::Drip;
      return reply;
    });
  }
};

TEST_F(DrippingRun, AStopEndsTheTransferUnderWay) {
  support::MessageRecorder messages;
  TFormDounloading dialog;
  dialog.Request = WorkerRequest();
  dialog.Request.httpOptions.stallTimeoutSeconds = 600;
  dialog.Request.httpOptions.transferTimeoutSeconds = 3600;
  dialog.RequestZoom = kZoom;
  dialog.TotalTiles = 2;
  dialog.show();
  ASSERT_TRUE(support::WaitFor([&] { return Requested("GET", kColumn, kRow); }, kEndsWithinMs));
  dialog.Button1->click();
  ASSERT_TRUE(support::WaitFor([] { return platform::WorkerThread::LiveCount() == 0; }, kEndsWithinMs))
      << "the stop did not end the transfer";
  EXPECT_EQ(dialog.Memo1->toPlainText().split(u'\n'), QStringList{"Download Stopped :Count 0"});
  EXPECT_EQ(dialog.Label1->text(), "中止しました");
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
  ExpectColumnHolds(kColumn, {});
  // The next tile went beside it, answered as usual: whole if it was kept before the stop.
  const bool kept = !QDir(ColumnDir(kNextColumn)).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty();
  ExpectColumnHolds(kNextColumn, kept ? std::map<int, QByteArray>{{kRow, NormalTile()}} : std::map<int, QByteArray>{});
}

INSTANTIATE_TEST_SUITE_P(Faults, StalledRun, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopDuringStall>& info) { return std::string(info.param.name); });

// --- the window closed while a transfer is held ---

// The GET trickles with limits far away: closing the window ends it at once
// and leaves no temporary file anywhere in the cache.
class WindowClosedMidTransfer : public FaultyServer {
 protected:
  void SetUp() override {
    Start(Peer::Tls, [](const HttpRequest& request, const QByteArray&) {
      HttpReply reply = Tile(NormalTile());
      if (request.method == "GET") reply.kind = HttpReply::Kind::Drip;
      reply.dripBytesPerSecond = 50;
      return reply;
    });
  }
};

TEST_F(WindowClosedMidTransfer, ReturnsPromptlyAndLeavesNoTemporaryFile) {
  folder.WriteSettings(ViewSettings(QStringLiteral("ConnectTimeout=60\nStallTimeout=600\nTransferTimeout=3600\n")));
  support::MessageRecorder messages;
  TForm1 form(folder.SettingsPath());
  form.show();
  ASSERT_TRUE(support::WaitFor([&] { return !support::TemporaryFilesUnder(folder.MapRoot()).isEmpty(); }, kEndsWithinMs))
      << "no transfer under way";
  ASSERT_GT(form.TilesOnTheirWay(), 0) << "the trickling tile is still on its way";

  QElapsedTimer clock;
  clock.start();
  form.close();
  EXPECT_LT(clock.elapsed(), kEndsWithinMs) << "the close waited for the transfer";
  EXPECT_TRUE(form.IsClosed());
  EXPECT_EQ(support::TemporaryFilesUnder(folder.MapRoot()), QStringList{});
  EXPECT_FALSE(QFile::exists(ColumnDir(kColumn) + QStringLiteral("/%1.png").arg(kRow)));
  support::ServeEventsOnce();
  EXPECT_TRUE(messages.entries.empty()) << messages.Texts().join("; ").toStdString();
}

}  // namespace
