#include "tiles/MBTilesReader.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "tiles/SqliteHandles.h"

namespace {

using sqlite::Connection;
using sqlite::Primary;
using sqlite::Statement;
using sqlite::SystemReason;
using sqlite::Use;

using Clock = std::chrono::steady_clock;

constexpr int kDeepestZoom = 30;
// A caller waits this much past the deadline for SQLite to see it between
// its steps; after that the call is left behind.
constexpr std::chrono::milliseconds kGrace{250};
// How often a wait for another program's lock looks at the deadline.
constexpr std::chrono::milliseconds kBusyPoll{10};
// SQLite calls the progress handler every kStepsPerCall of its steps; a
// query is stopped after so many calls. A lookup through the unique index
// takes well under a hundred steps; finding the zooms or the first tile of
// a view over other tables without an index may scan them all, which costs
// about ten steps a row.
constexpr int kStepsPerCall = 1000;
constexpr int kOpenCalls = 30000;  // 3 * 10^7 steps for everything Open asks: a second at most
constexpr int kTileCalls = 10000;   // 10^7 steps for one tile
// Longer metadata values are no name or attribution to show: left out.
constexpr qsizetype kLongestMetadata = 4096;

constexpr const char* kTileQuery =
    "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3 LIMIT 1";

// A failure of SQLite: its code and its own words.
struct Failure {
  int rc = SQLITE_OK;
  QString text;
  bool tiles = false;  // preparing the tile query failed
  QString own;         // not SQLite's: the whole sentence
};

Failure FailureOf(sqlite3* db, int rc) {
  Failure failure;
  failure.rc = rc;
  failure.text = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  return failure;
}

// What a failure means to the user, SQLite's words after it.
QString SentenceOf(const Failure& failure) {
  if (!failure.own.isEmpty()) return failure.own;
  QString sentence;
  switch (Primary(failure.rc)) {
    case SQLITE_NOTADB:
      sentence = QStringLiteral("SQLite のファイルではありません");
      break;
    case SQLITE_CORRUPT:
      sentence = QStringLiteral("ファイルが壊れているか、途中で切れています");
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      sentence = QStringLiteral("ほかのプログラムがファイルに書き込み中です");
      break;
    case SQLITE_INTERRUPT:
      sentence = QStringLiteral("読むのに手間がかかりすぎます");
      break;
    case SQLITE_TOOBIG:
      sentence = QStringLiteral("値が大きすぎます (%1 MiB まで)").arg(MBTilesReader::MaxTileBytes >> 20);
      break;
    case SQLITE_NOMEM:
      sentence = QStringLiteral("メモリーが足りません");
      break;
    case SQLITE_ERROR:
      if (failure.tiles) {
        sentence = QStringLiteral("タイルの表 tiles (zoom_level, tile_column, tile_row, tile_data) がありません");
        break;
      }
      [[fallthrough]];
    default:
      sentence = QStringLiteral("読み込めません");
      break;
  }
  return QStringLiteral("%1 (%2)").arg(sentence, failure.text);
}

// "file:" and the absolute path, every byte but the plain ones escaped, so
// that no '?' or '#' in a name is read as part of the query.
QByteArray UriOf(const QString& path, bool immutable) {
  QByteArray uri = "file:";
  for (const char c : QFile::encodeName(QFileInfo(path).absoluteFilePath())) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        std::strchr("/-._~", byte) != nullptr) {
      uri += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
  return uri;
}

struct Header {
  bool wal = false;  // the file is in WAL mode
};

// Looks at the file before SQLite does: SQLite takes an empty file for an
// empty database and would wait on a FIFO. Returns why it is no SQLite file
// to read; empty when it may be one.
QString CheckFile(const QString& path, Header& header) {
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR)
      return QStringLiteral("ファイルがありません (%1)").arg(SystemReason(error));
    if (error == EACCES || error == EPERM)
      return QStringLiteral("読む権限がありません (%1)").arg(SystemReason(error));
    return QStringLiteral("読み込めません (%1)").arg(SystemReason(error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return QStringLiteral("読み込めません (%1)").arg(SystemReason(errno));
  if (S_ISDIR(info.st_mode)) return QStringLiteral("フォルダーです。ファイルを選んでください");
  if (!S_ISREG(info.st_mode)) return QStringLiteral("ふつうのファイルではありません");
  if (info.st_size == 0) return QStringLiteral("ファイルが空です");

  char bytes[20] = {};
  ssize_t got = 0;
  while (got < ssize_t(sizeof bytes)) {
    const ssize_t n = ::pread(fd, bytes + got, sizeof bytes - size_t(got), got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return QStringLiteral("読み込めません (%1)").arg(SystemReason(errno));
    if (n == 0) break;
    got += n;
  }
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  if (got < ssize_t(sizeof kMagic) || std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
    return QStringLiteral("SQLite のファイルではありません (%1)").arg(QString::fromUtf8(sqlite3_errstr(SQLITE_NOTADB)));
  // The read and write versions: 2 in WAL mode.
  header.wal = got >= 20 && (bytes[18] == 2 || bytes[19] == 2);
  return {};
}

bool Exists(const QString& path) { return ::access(QFile::encodeName(path).constData(), F_OK) == 0; }

QString ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? QString::fromUtf8(text, sqlite3_column_bytes(statement, column)) : QString();
}

// A whole number of 0..30, such as "5" or " 5.0 ".
std::optional<int> ZoomOf(const QString& text) {
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(value) || value != std::floor(value) || value < 0 || value > kDeepestZoom) return {};
  return static_cast<int>(value);
}

// Comma-separated finite numbers, exactly count of them.
std::optional<std::vector<double>> NumbersOf(const QString& text, int count) {
  const QStringList parts = text.split(u',');
  if (parts.size() != count) return {};
  std::vector<double> numbers;
  for (const QString& part : parts) {
    bool ok = false;
    const double value = part.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value)) return {};
    numbers.push_back(value);
  }
  return numbers;
}

bool IsLongitude(double value) { return value >= -180.0 && value <= 180.0; }
bool IsLatitude(double value) { return value >= -90.0 && value <= 90.0; }

std::optional<MBTilesBounds> BoundsOf(const QString& text) {
  const auto numbers = NumbersOf(text, 4);
  if (!numbers) return {};
  const MBTilesBounds bounds{(*numbers)[0], (*numbers)[1], (*numbers)[2], (*numbers)[3]};
  if (!IsLongitude(bounds.west) || !IsLongitude(bounds.east) || !IsLatitude(bounds.south) ||
      !IsLatitude(bounds.north) || bounds.west > bounds.east || bounds.south > bounds.north)
    return {};
  return bounds;
}

std::optional<MBTilesCenter> CenterOf(const QString& text) {
  const QStringList parts = text.split(u',');
  if (parts.size() != 3) return {};
  const auto numbers = NumbersOf(parts[0] + u',' + parts[1], 2);
  const auto zoom = ZoomOf(parts[2]);
  if (!numbers || !zoom || !IsLongitude((*numbers)[0]) || !IsLatitude((*numbers)[1])) return {};
  return MBTilesCenter{(*numbers)[0], (*numbers)[1], *zoom};
}

// The metadata's format as a short name in lower case; empty when it is none.
QString FormatOf(const QString& text) {
  QString format = text.trimmed().toLower();
  if (format.startsWith(u"image/")) format.remove(0, 6);
  if (format == u"jpeg") format = QStringLiteral("jpg");
  if (format.isEmpty() || format.size() > 10) return {};
  for (const QChar c : format)
    if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))) return {};
  return format;
}

// The format told by a tile's first bytes; empty when they tell none.
QString SniffedFormat(const QByteArray& data) {
  if (data.startsWith("\x89PNG\r\n\x1a\n")) return QStringLiteral("png");
  if (data.startsWith("\xff\xd8\xff")) return QStringLiteral("jpg");
  if (data.size() >= 12 && data.startsWith("RIFF") && data.mid(8, 4) == "WEBP") return QStringLiteral("webp");
  if (data.startsWith("GIF87a") || data.startsWith("GIF89a")) return QStringLiteral("gif");
  // Vector tiles are stored gzipped.
  if (data.startsWith("\x1f\x8b")) return QStringLiteral("pbf");
  return {};
}

QString TagName(const QString& html, qsizetype from) {
  qsizetype end = from;
  while (end < html.size() && html[end].isLetterOrNumber()) ++end;
  return html.mid(from, end - from).toLower();
}

// "&amp;", "&#169;", "&#xA9;" as their character; nullopt when the text at
// from is no reference, length set to what it takes.
std::optional<QString> Reference(const QString& html, qsizetype from, qsizetype& length) {
  // The longest reference taken, "&#x10FFFF;", is ten characters.
  const qsizetype semicolon = QStringView(html).mid(from, 10).indexOf(u';');
  if (semicolon < 0) return {};
  const QString body = html.mid(from + 1, semicolon - 1);
  length = semicolon + 1;
  static const std::map<QString, QString> kNamed = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"},
      {"nbsp", " "}, {"copy", QString(QChar(0xA9))}, {"reg", QString(QChar(0xAE))},
  };
  if (const auto named = kNamed.find(body); named != kNamed.end()) return named->second;
  if (!body.startsWith(u'#') || body.size() < 2) return {};
  bool ok = false;
  const bool hex = body[1] == u'x' || body[1] == u'X';
  const QString digits = body.mid(hex ? 2 : 1);
  if (digits.isEmpty()) return {};
  for (const QChar c : digits)
    if (!(hex ? c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f') : c.isDigit())) return {};
  const uint code = digits.toUInt(&ok, hex ? 16 : 10);
  if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return QString(QChar(0xFFFD));
  const char32_t character = code;
  return QString::fromUcs4(&character, 1);
}

// The metadata rows, the first of each name, each at most kLongestMetadata
// bytes.
using Metadata = std::map<QString, QString>;

// The keys the reader tells from.
constexpr const char* kMetadataKeys[] = {"scheme", "name", "attribution", "bounds",
                                         "center", "minzoom", "maxzoom", "format"};

QString TooSlow(const QString& path) {
  return QStringLiteral("%1 の読み込みに時間がかかりすぎるため、開くのをやめました").arg(QDir::toNativeSeparators(path));
}

}  // namespace

QString PlainTextOfHtml(const QString& html) {
  static const QStringList kBreaking = {"br", "p", "div", "li", "tr", "td", "th", "h1", "h2", "h3", "hr"};
  QString text;
  text.reserve(html.size());
  for (qsizetype i = 0; i < html.size();) {
    const QChar c = html[i];
    if (c == u'<' && html.mid(i, 4) == u"<!--") {
      const qsizetype end = html.indexOf(QStringLiteral("-->"), i + 4);
      if (end < 0) break;
      i = end + 3;
      continue;
    }
    const QChar next = i + 1 < html.size() ? html[i + 1] : QChar();
    if (c == u'<' && (next.isLetter() || next == u'/' || next == u'!' || next == u'?')) {
      const qsizetype end = html.indexOf(u'>', i + 1);
      if (end < 0) break;  // a tag left open: what follows is inside it
      if (kBreaking.contains(TagName(html, next == u'/' ? i + 2 : i + 1))) text += u' ';
      i = end + 1;
      continue;
    }
    if (c == u'&') {
      qsizetype length = 0;
      if (const auto decoded = Reference(html, i, length)) {
        text += *decoded;
        i += length;
        continue;
      }
    }
    text += c;
    ++i;
  }
  // Control characters would break the line they are shown in.
  for (QChar& character : text)
    if (character.category() == QChar::Other_Control) character = u' ';
  return text.simplified();
}

void MBTilesStop::Stop() {
  std::map<std::uint64_t, std::function<void()>> watching;
  {
    const std::lock_guard lock(m_mutex);
    m_stopped = true;
    watching = m_watching;
  }
  // Outside the lock: a waker takes its reader's.
  for (const auto& [watch, wake] : watching) wake();
}

bool MBTilesStop::Stopped() const {
  const std::lock_guard lock(m_mutex);
  return m_stopped;
}

std::uint64_t MBTilesStop::Watch(std::function<void()> wake) {
  std::unique_lock lock(m_mutex);
  const std::uint64_t watch = ++m_last;
  m_watching.emplace(watch, wake);
  if (m_stopped) {
    lock.unlock();
    wake();
  }
  return watch;
}

void MBTilesStop::Unwatch(std::uint64_t watch) {
  const std::lock_guard lock(m_mutex);
  m_watching.erase(watch);
}

// Everything below but the callers' turn and the jobs' hand-over belongs to
// the reader's thread while a job runs; what Load found is read only after.
struct MBTilesReader::State : std::enable_shared_from_this<State> {
  QString path;
  Connection db;
  Statement tileQuery;
  bool xyz = false;  // rows count from the north
  int callsLeft = 0;
  std::mutex turn;  // one caller at a time
  Failure loadFailure;
  bool loaded = false;

  // The reader's thread takes one job at a time.
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> job;
  bool busy = false;  // a job is waiting or running
  bool quit = false;
  bool closed = false;
  std::uint64_t started = 0, finished = 0;
  // The job's deadline in the steady clock's ticks, and whether its caller
  // has left: SQLite looks at both between its steps.
  std::atomic<Clock::rep> deadline{0};
  std::atomic<bool> givenUp{false};

  QString name;
  QString attribution;
  int minZoom = 0;
  int maxZoom = 0;
  QString format;
  std::optional<MBTilesBounds> bounds;
  std::optional<MBTilesCenter> center;

  // Opens the file at uri and reads what the reader tells; false with
  // failure set when it cannot.
  bool Load(const QByteArray& uri, Failure& failure);
  // The tile at the file's row; the key names it in a failure.
  void ReadTile(const TileKey& tile, int row, MBTilesTile& result);

  // The reader's thread, holding its share until the reader quits.
  static void Serve(std::shared_ptr<State> self);
  // Runs work on the reader's thread and waits until it is done, until a
  // moment past the deadline, or until stop; false when it was given up (it
  // may go on) or SQLite is still on a job given up before.
  bool Run(std::function<void()> work, Clock::time_point until, MBTilesStop* stop);
  // Ends the thread once its job is done; the connection is closed before
  // this returns unless SQLite is on a job given up.
  void Quit();

  bool Late() const { return givenUp || Clock::now().time_since_epoch().count() >= deadline; }
  // The progress handler: nonzero stops the query with SQLITE_INTERRUPT.
  static int Step(void* state) {
    auto* self = static_cast<State*>(state);
    return --self->callsLeft < 0 || self->Late() ? 1 : 0;
  }
  // Another program's lock is waited for until the deadline.
  static int Busy(void* state, int) {
    auto* self = static_cast<State*>(state);
    if (self->Late()) return 0;
    const auto left = Clock::duration(self->deadline.load()) - Clock::now().time_since_epoch();
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kBusyPoll));
    return 1;
  }
};

void MBTilesReader::State::Serve(std::shared_ptr<State> self) {
  std::unique_lock lock(self->mutex);
  for (;;) {
    self->changed.wait(lock, [&] { return self->job || self->quit; });
    if (self->job) {
      const std::function<void()> work = std::exchange(self->job, nullptr);
      lock.unlock();
      work();
      lock.lock();
      ++self->finished;
      self->busy = false;
      self->changed.notify_all();
      continue;
    }
    lock.unlock();
    self->tileQuery.reset();
    self->db.reset();
    lock.lock();
    self->closed = true;
    self->changed.notify_all();
    return;
  }
}

bool MBTilesReader::State::Run(std::function<void()> work, Clock::time_point until, MBTilesStop* stop) {
  std::unique_lock lock(mutex);
  if (busy || quit || (stop && stop->Stopped())) return false;
  job = std::move(work);
  busy = true;
  const std::uint64_t ticket = ++started;
  givenUp = false;
  deadline = until.time_since_epoch().count();
  changed.notify_all();
  std::uint64_t watch = 0;
  if (stop) {
    lock.unlock();
    watch = stop->Watch([self = shared_from_this()] {
      const std::lock_guard woken(self->mutex);
      self->givenUp = true;
      self->changed.notify_all();
    });
    lock.lock();
  }
  changed.wait_until(lock, until + kGrace, [&] { return finished >= ticket || (stop && stop->Stopped()); });
  const bool done = finished >= ticket;
  if (!done) givenUp = true;
  lock.unlock();
  if (stop) stop->Unwatch(watch);
  return done;
}

void MBTilesReader::State::Quit() {
  std::unique_lock lock(mutex);
  quit = true;
  givenUp = true;
  changed.notify_all();
  if (!busy) changed.wait_for(lock, std::chrono::seconds(1), [&] { return closed; });
}

bool MBTilesReader::State::Load(const QByteArray& uri, Failure& failure) {
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(uri.constData(), &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  db.reset(opened);
  if (rc != SQLITE_OK) {
    failure = FailureOf(db.get(), rc);
    return false;
  }
  sqlite3* const connection = db.get();
  sqlite3_extended_result_codes(connection, 1);
  sqlite3_busy_handler(connection, &State::Busy, this);
  // The schema comes from the file: its views may use only functions
  // without side effects, and nothing may change it.
  sqlite3_db_config(connection, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(connection, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  // No value longer than a tile may be is ever read into memory.
  sqlite3_limit(connection, SQLITE_LIMIT_LENGTH, MaxTileBytes);
  sqlite3_limit(connection, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_progress_handler(connection, kStepsPerCall, &State::Step, this);
  callsLeft = kOpenCalls;

  const auto fail = [&](int code, bool tiles = false) {
    failure = FailureOf(connection, code);
    failure.tiles = tiles;
    return false;
  };
  const auto prepare = [&](const char* sql, Statement& statement, unsigned flags = 0) {
    sqlite3_stmt* made = nullptr;
    const int prepared = sqlite3_prepare_v3(connection, sql, -1, flags, &made, nullptr);
    statement.reset(made);
    return prepared;
  };
  // SQLite checks each cell's size as it reads a page, so that a damaged
  // page is told, not followed; a mapped file that shrinks would kill us.
  if (const int done = sqlite3_exec(connection, "PRAGMA cell_size_check = ON; PRAGMA mmap_size = 0; PRAGMA query_only = ON",
                                    nullptr, nullptr, nullptr);
      done != SQLITE_OK)
    return fail(done);

  if (const int prepared = prepare(kTileQuery, tileQuery, SQLITE_PREPARE_PERSISTENT); prepared != SQLITE_OK)
    return fail(prepared, true);

  Metadata metadata;
  {
    Statement query;
    const int prepared = prepare("SELECT value FROM metadata WHERE name = ?1", query);
    // No metadata table, or one without these columns: none to read.
    if (prepared != SQLITE_OK && Primary(prepared) != SQLITE_ERROR) return fail(prepared);
    // Key by key: a value too long for SQLite to read here ends only its own.
    for (const char* key : kMetadataKeys) {
      if (!query) break;
      const Use use(query.get());
      sqlite3_bind_text(*use, 1, key, -1, SQLITE_STATIC);
      for (;;) {
        const int stepped = sqlite3_step(*use);
        if (stepped == SQLITE_DONE || Primary(stepped) == SQLITE_TOOBIG) break;
        if (stepped != SQLITE_ROW) return fail(stepped);
        if (sqlite3_column_bytes(*use, 0) <= kLongestMetadata) {
          metadata.emplace(QString::fromLatin1(key), ColumnText(*use, 0));
          break;
        }
      }
    }
  }
  const auto value = [&](const char* key) {
    const auto found = metadata.find(QString::fromLatin1(key));
    return found == metadata.end() ? QString() : found->second;
  };

  xyz = value("scheme").trimmed().compare(u"xyz", Qt::CaseInsensitive) == 0;
  name = value("name").simplified();
  if (name.isEmpty()) name = QFileInfo(path).completeBaseName();
  attribution = value("attribution").trimmed();
  bounds = BoundsOf(value("bounds"));
  center = CenterOf(value("center"));

  const auto metadataMin = ZoomOf(value("minzoom"));
  const auto metadataMax = ZoomOf(value("maxzoom"));
  if (metadataMin && metadataMax && *metadataMin <= *metadataMax) {
    minZoom = *metadataMin;
    maxZoom = *metadataMax;
  } else {
    // Two queries: SQLite takes one MIN or one MAX from the index, not both.
    int zooms[2] = {-1, -1};
    const char* queries[2] = {
        "SELECT MIN(zoom_level) FROM tiles WHERE zoom_level BETWEEN 0 AND 30",
        "SELECT MAX(zoom_level) FROM tiles WHERE zoom_level BETWEEN 0 AND 30",
    };
    for (int i = 0; i < 2; ++i) {
      Statement query;
      if (const int prepared = prepare(queries[i], query); prepared != SQLITE_OK) return fail(prepared);
      const int stepped = sqlite3_step(query.get());
      if (stepped != SQLITE_ROW) return fail(stepped);
      if (sqlite3_column_type(query.get(), 0) != SQLITE_NULL) zooms[i] = sqlite3_column_int(query.get(), 0);
    }
    if (zooms[0] < 0 || zooms[1] < zooms[0]) {
      failure = {};
      failure.own = QStringLiteral("ズームレベルがメタデータ (minzoom, maxzoom) にも、0 から 30 のタイルにもありません");
      return false;
    }
    minZoom = zooms[0];
    maxZoom = zooms[1];
  }

  format = FormatOf(value("format"));
  if (format.isEmpty()) {
    Statement query;
    if (const int prepared = prepare("SELECT tile_data FROM tiles WHERE tile_data IS NOT NULL LIMIT 1", query);
        prepared != SQLITE_OK)
      return fail(prepared);
    const int stepped = sqlite3_step(query.get());
    if (stepped == SQLITE_ROW) {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(query.get(), 0));
      format = SniffedFormat(QByteArray(data, data ? sqlite3_column_bytes(query.get(), 0) : 0));
    } else if (stepped != SQLITE_DONE) {
      return fail(stepped);
    }
  }
  return true;
}

MBTilesReader::MBTilesReader(std::shared_ptr<State> state) : m_state(std::move(state)) {}
MBTilesReader::~MBTilesReader() { m_state->Quit(); }

QString MBTilesReader::Path() const { return m_state->path; }
QString MBTilesReader::Name() const { return m_state->name; }
QString MBTilesReader::Attribution() const { return m_state->attribution; }
QString MBTilesReader::AttributionText() const { return PlainTextOfHtml(m_state->attribution); }
int MBTilesReader::MinZoom() const { return m_state->minZoom; }
int MBTilesReader::MaxZoom() const { return m_state->maxZoom; }
QString MBTilesReader::Format() const { return m_state->format; }
QString MBTilesReader::FileExt() const { return m_state->format.isEmpty() ? QString() : u'.' + m_state->format; }
std::optional<MBTilesBounds> MBTilesReader::Bounds() const { return m_state->bounds; }
std::optional<MBTilesCenter> MBTilesReader::Center() const { return m_state->center; }

std::unique_ptr<MBTilesReader> MBTilesReader::Open(const QString& path, QString& problem,
                                                   const std::shared_ptr<MBTilesStop>& stop) {
  const auto refuse = [&](const QString& why) {
    problem = QStringLiteral("MBTiles ファイル %1 を開けません: %2").arg(QDir::toNativeSeparators(path), why);
    return std::unique_ptr<MBTilesReader>();
  };
  Header header;
  if (const QString why = CheckFile(path, header); !why.isEmpty()) return refuse(why);

  // A read-only connection to a file in WAL mode makes its -wal and -shm and
  // leaves them, or cannot read at all where nothing may be made. Unless
  // another program has them open (both are there), the file alone holds
  // every page, and is read as immutable: no locks, no side files.
  const bool walInUse = Exists(path + QStringLiteral("-wal")) && Exists(path + QStringLiteral("-shm"));
  bool immutable = header.wal && !walInUse;
  // One deadline for everything the open asks, a second try included.
  const Clock::time_point until = Clock::now() + QueryTime;
  for (;;) {
    auto state = std::make_shared<State>();
    state->path = path;
    std::thread([state] { State::Serve(state); }).detach();
    std::unique_ptr<MBTilesReader> reader(new MBTilesReader(state));
    const QByteArray uri = UriOf(path, immutable);
    State* const loading = state.get();
    if (!state->Run([loading, uri] { loading->loaded = loading->Load(uri, loading->loadFailure); }, until,
                    stop.get())) {
      problem = TooSlow(path);
      return nullptr;
    }
    if (state->loaded) return reader;
    const Failure& failure = state->loadFailure;
    const int primary = Primary(failure.rc);
    if (primary == SQLITE_INTERRUPT) {
      problem = TooSlow(path);
      return nullptr;
    }
    // Where the -shm cannot be made or written, on a read-only medium.
    if (!header.wal || immutable || (primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN))
      return refuse(SentenceOf(failure));
    immutable = true;
  }
}

MBTilesTile MBTilesReader::Tile(const TileKey& tile, const std::shared_ptr<MBTilesStop>& stop) const {
  MBTilesTile result;
  if (!tile.InWorld()) return result;
  State& state = *m_state;
  const std::lock_guard lock(state.turn);
  // The world at zoom 30 has 2^30 rows: the flipped row fits an int.
  const int row = state.xyz ? tile.row : (1 << tile.zoom) - 1 - tile.row;
  auto read = std::make_shared<MBTilesTile>();
  State* const reading = &state;
  if (state.Run([reading, read, tile, row] { reading->ReadTile(tile, row, *read); },
                Clock::now() + QueryTime, stop.get()))
    return std::move(*read);
  Failure failure;
  failure.rc = SQLITE_INTERRUPT;
  failure.text = QString::fromUtf8(sqlite3_errstr(SQLITE_INTERRUPT));
  result.outcome = MBTilesTileOutcome::Failed;
  result.problem = QStringLiteral("MBTiles ファイル %1 のタイル %2 を読めません: %3")
                       .arg(QDir::toNativeSeparators(state.path), tile.Text(), SentenceOf(failure));
  return result;
}

void MBTilesReader::State::ReadTile(const TileKey& tile, int row, MBTilesTile& result) {
  const Use use(tileQuery.get());
  sqlite3_bind_int(*use, 1, tile.zoom);
  sqlite3_bind_int(*use, 2, tile.column);
  sqlite3_bind_int(*use, 3, row);
  callsLeft = kTileCalls;
  const int stepped = sqlite3_step(*use);
  if (stepped == SQLITE_DONE) return;
  if (stepped == SQLITE_ROW) {
    const int type = sqlite3_column_type(*use, 0);
    // A number is no tile's bytes.
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) return;
    const auto* data = static_cast<const char*>(sqlite3_column_blob(*use, 0));
    const int size = sqlite3_column_bytes(*use, 0);
    if (size <= 0) return;
    if (data) {
      result.outcome = MBTilesTileOutcome::Found;
      result.data = QByteArray(data, size);
      return;
    }
  }
  // A row whose bytes did not come is out of memory.
  const Failure failure = FailureOf(db.get(), stepped == SQLITE_ROW ? SQLITE_NOMEM : stepped);
  result.outcome = MBTilesTileOutcome::Failed;
  result.problem = QStringLiteral("MBTiles ファイル %1 のタイル %2 を読めません: %3")
                       .arg(QDir::toNativeSeparators(path), tile.Text(), SentenceOf(failure));
}
