/*
 * Gives tests a stage for the program: message boxes are recorded instead of shown, modal dialogs
 * are answered from a timer, and events are served until a condition holds. Other helpers run a
 * program to its end and capture its output, and make map tiles, HTTP bodies and settings text.
 * Two objects change state of the whole process for their lifetime, the message dialogs and the
 * current folder, and undo it in their destructors. Tile pictures are built from fixed rules, so a
 * test can work out the expected pixels.
 */
#include "tests/support/ViewerFixture.h"

#include <QApplication>
#include <QPushButton>
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <random>
#include <zlib.h>

namespace support {

MessageRecorder::MessageRecorder() { platform::SetMessageDialogs(this); }

// Puts null back, not an earlier recorder, so only one recorder should live at a time.
MessageRecorder::~MessageRecorder() { platform::SetMessageDialogs(nullptr); }

void MessageRecorder::Add(Kind kind, const QString& text) {
  entries.push_back({kind, text});
  // The entry is stored first, so a callback that looks at entries already finds it there.
  if (onMessage) onMessage(entries.back());
}

QStringList MessageRecorder::Texts() const {
  QStringList texts;
  for (const Entry& entry : entries) texts << entry.text;
  return texts;
}

// Returns at once and must be called before the dialog opens: a modal dialog blocks its caller,
// and the timer then fires inside the dialog's own event loop. If none shows up within timeoutMs,
// it gives up silently and action never runs.
void AnswerNextModal(std::function<void(QWidget*)> action, int timeoutMs) {
  auto* timer = new QTimer(qApp);
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  timer->setInterval(5);
  // An answer left over from a test whose dialog never came must not act in
  // the next test: what it captured by reference is gone by then.
  const ::testing::TestInfo* armedIn = ::testing::UnitTest::GetInstance()->current_test_info();
  QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, action = std::move(action), timeoutMs, armedIn] {
    QWidget* modal = QApplication::activeModalWidget();
    if (::testing::UnitTest::GetInstance()->current_test_info() != armedIn) {
      timer->stop();
      timer->deleteLater();
    } else if (modal && modal->isVisible()) {
      // Stopped before action runs, since action may serve events itself and the timer would then
      // fire again on the same or a further dialog.
      timer->stop();
      timer->deleteLater();
      action(modal);
    } else if (clock->elapsed() > timeoutMs) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}

bool WaitFor(const std::function<bool()>& predicate, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  // The predicate is asked before the clock, so one that already holds succeeds even with a
  // timeout of 0, and without serving any event.
  while (!predicate()) {
    if (clock.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

void ServeEventsOnce() { QCoreApplication::processEvents(); }

ProgramRun RunProgram(const QString& program, const QStringList& arguments, const QString& workingFolder,
                      bool withDisplay) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The test binary's main may have set QT_QPA_PLATFORM itself; inherited, it would give a display
  // to a run meant to have none.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(QString::fromLatin1(name));
  if (withDisplay) environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  process.setProcessEnvironment(environment);
  if (!workingFolder.isEmpty()) process.setWorkingDirectory(workingFolder);
  process.start(program, arguments);
  return WaitForProgram(process, 60000);
}

ProgramRun WaitForProgram(QProcess& process, int timeoutMs) {
  ProgramRun run;
  // Also taken when the program never started. The run then keeps its default values, and whatever
  // was printed is dropped.
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  // A crashed program has no meaningful exit code, so it counts as -1.
  run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
  run.err = QString::fromLocal8Bit(process.readAllStandardError());
  return run;
}

QStringList TemporaryFilesUnder(const QString& root) {
  QStringList found;
  QDirIterator files(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString path = files.next();
    if (QFileInfo(path).fileName().contains(QStringLiteral(".tileviewer-"))) found << path;
  }
  return found;
}

void WriteSolidTile(const QString& path, QRgb fill, bool texture) {
  QDir().mkpath(QFileInfo(path).path());
  QImage image(256, 256, QImage::Format_RGB888);
  image.fill(fill);
  if (texture) {
    // Noise in the bottom 16 rows hardly compresses and makes tiles of one fill differ by path;
    // rows 0 to 239 stay exactly the fill.
    std::mt19937 random(static_cast<unsigned>(qHash(path)));
    for (int y = 240; y < 256; ++y)
      for (int x = 0; x < 256; ++x) image.setPixel(x, y, qRgb(random() & 255, random() & 255, random() & 255));
  }
  image.save(path, "PNG");
}

void WriteTile(const QString& path, QRgb fill) { WriteSolidTile(path, fill, true); }

QByteArray PaddedPngTile(qsizetype size) {
  QImage image(256, 256, QImage::Format_RGB888);
  image.fill(qRgb(90, 160, 220));
  std::mt19937 random(7);
  for (int y = 240; y < 256; ++y)
    for (int x = 0; x < 256; ++x) image.setPixel(x, y, qRgb(random() & 255, random() & 255, random() & 255));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  buffer.close();
  const qsizetype picture = bytes.size();
  bytes.resize(std::max(size, picture));
  // The padding follows the complete PNG. The pattern moves on by one every 8192 bytes (byte 0
  // gives 0, byte 8192 gives 1), so neighbouring blocks differ and a shifted one can be told.
  for (qsizetype i = picture; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 13)) & 0xFF);
  return bytes;
}

QByteArray Gzip(const QByteArray& data) {
  z_stream stream{};
  // Window bits of 31 are 15 plus 16, which asks zlib for a gzip wrapper.
  if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const bool ended = deflate(&stream, Z_FINISH) == Z_STREAM_END;
  // An empty result means failure, as even empty data compresses to a gzip header and trailer.
  out.resize(ended ? static_cast<qsizetype>(stream.total_out) : 0);
  deflateEnd(&stream);
  return out;
}

// One chunk with its size in hex, 26 bytes giving "1a", then the closing chunk. Data must not be
// empty, because a chunk of size 0 is itself the end.
QByteArray Chunked(const QByteArray& data) {
  return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n0\r\n\r\n";
}

QRgb TileColour(int column, int row) {
  // The second modulo keeps negative columns in range: -1 becomes 9, hence red 190. Colours repeat
  // every ten tiles.
  const int c = ((column % 10) + 10) % 10;
  const int r = ((row % 10) + 10) % 10;
  return qRgb(100 + 10 * c, 100 + 10 * r, 230);
}

void CacheViewTiles(const QString& mapRoot, const QString& subDir, int zoom, int column, int row) {
  for (int x = column - 1; x <= column + 1; ++x)
    for (int y = row - 1; y <= row + 1; ++y)
      WriteTile(QStringLiteral("%1%2/%3/%4/%5.png").arg(mapRoot, subDir).arg(zoom).arg(x).arg(y), TileColour(x, y));
}

WorkingFolder::WorkingFolder() : m_previous(QDir::currentPath()) { QDir::setCurrent(m_dir.path()); }

// This runs before the members are destroyed, so the process has left the folder when m_dir goes.
WorkingFolder::~WorkingFolder() { QDir::setCurrent(m_previous); }

QString WorkingFolder::Path(const QString& name) const {
  return name.isEmpty() ? m_dir.path() : m_dir.filePath(name);
}

void WorkingFolder::WriteSettings(const QString& text) const {
  QFile file(SettingsPath());
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(text.toUtf8());
}

QString WorkingFolder::ReadSettings() const {
  QFile file(SettingsPath());
  // A file that cannot be opened reads the same as an empty one.
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}

QString UnreachableServers() {
  // Port 9 on loopback has no listener here: every request is refused at once.
  return QStringLiteral("[Servers]\nGsiHost=127.0.0.1:9\nOsmHost=127.0.0.1:9\nTopoHost=127.0.0.1:9\n");
}

}  // namespace support
