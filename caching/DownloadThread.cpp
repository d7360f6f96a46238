#include "caching/DownloadThread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sys/stat.h>

#include "tiles/TileStore.h"
#include "platform/HttpDate.h"

namespace {

// A display frame: progress reaches the main thread no more often.
constexpr std::int64_t kReportMs = 16;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t FileBytes(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

bool Retried(long status) { return status == 429 || (status >= 500 && status <= 599); }

// A failure of the disk: every further tile would meet it too.
bool OfTheDisk(platform::FailureKind kind) {
  using platform::FailureKind;
  return kind == FailureKind::DiskFull || kind == FailureKind::NoPermission || kind == FailureKind::CannotCreate ||
         kind == FailureKind::CannotWrite;
}

}  // namespace

std::optional<std::chrono::milliseconds> RetryPause(long status, const QString& retryAfter, const QString& date,
                                                    int attempt, std::int64_t now) {
  if (!Retried(status) || attempt < 1 || attempt > RetriesOfATile) return std::nullopt;
  const std::int64_t longest = LongestRetryPause.count();
  if (const std::optional<std::int64_t> asked = platform::RetryAfterSeconds(retryAfter, date, now))
    return std::chrono::seconds(std::min(*asked, longest));
  return std::chrono::seconds(std::int64_t{1} << attempt);
}

// What the worker and the main thread share. The reports and the end are
// the main thread's; the worker only posts to it.
struct TDownloading::Channel {
  DownloadReports reports;
  bool reachedEnd = false;
  // A progress posted and not yet delivered: the next one waits, gathering
  // more, so a busy main thread is never flooded.
  std::atomic<bool> pending{false};

  // Runs routine on the main thread later, holding the channel alive.
  static void Post(const std::shared_ptr<Channel>& channel, std::function<void(Channel&)> routine) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [channel, routine = std::move(routine)] { routine(*channel); },
        Qt::QueuedConnection);
  }
};

QString DownloadEndLine(DownloadOutcome outcome, std::int64_t count) {
  QString word;
  switch (outcome) {
    case DownloadOutcome::Complete:
      word = QStringLiteral("End");
      break;
    case DownloadOutcome::Stopped:
      word = QStringLiteral("Stopped");
      break;
    case DownloadOutcome::Failed:
      word = QStringLiteral("Failed");
      break;
  }
  return QStringLiteral("Download ") + word + QStringLiteral(" :Count ") + QString::number(count);
}

int TDownloading::WindowOf(const platform::HttpOptions& options) {
  // Enough for every request the caps allow, and several times as many
  // whose files wait for the disk's next sync (a few milliseconds, in which
  // a fast server sends dozens) or wait to be told behind a slower tile.
  return std::clamp(8 * options.maxRequestsPerHost, 16, 512);
}

TDownloading::TDownloading(DownloadRequest request)
    : m_request(std::move(request)),
      m_channel(std::make_shared<Channel>()),
      m_deepestLevel(DeepestTicked(m_request.levels)),
      m_window(WindowOf(m_request.httpOptions)) {}

TDownloading::~TDownloading() = default;

void TDownloading::SetReports(DownloadReports reports) { m_channel->reports = std::move(reports); }

bool TDownloading::ReachedEnd() const { return m_channel->reachedEnd; }

TileStore& TDownloading::Store() {
  // Made on first use, so that a running worker makes its client on its own thread.
  if (!m_store) {
    m_engine = std::make_unique<FetchEngine>(m_request.httpOptions);
    // A stop ends the transfer under way instead of waiting for it; a host
    // that did not answer is judged by the three-in-a-row rule.
    m_engine->SetStopCheck([this] { return Terminated(); });
    m_engine->SetAskEveryHost(true);
    m_store = std::make_unique<TileStore>(*m_engine, [this](const QString& message) {
      // What came before the message is shown first.
      Report(true);
      Synchronize([this, &message] {
        if (m_channel->reports.directoryFailure) m_channel->reports.directoryFailure(message);
      });
    });
    if (m_request.index) {
      m_store->SetIndex(m_request.index.get(), m_request.freshness);
      m_store->SetRevalidate(true, true);
    }
  }
  return *m_store;
}

void TDownloading::Execute() {
  m_counts = {};
  Channel::Post(m_channel, [](Channel& channel) {
    if (channel.reports.started) channel.reports.started();
  });
  for (const TileKey& tile : m_request.tiles) {
    if (Ending()) break;
    HandleTile(tile);
    WalkBelow(tile, m_request.levels);
  }
  Drain(true);
  // Every file already whole is put in place before the end is told;
  // transfers still under way end here and leave nothing.
  m_store.reset();
  m_engine.reset();
  // A stop skips what is left, so a run that saw one is not complete; a
  // failure ends it at once, whatever came after.
  DownloadOutcome outcome = DownloadOutcome::Complete;
  if (m_failure) {
    outcome = DownloadOutcome::Failed;
    Log(QStringLiteral("Error ") + *m_failure);
  } else if (Terminated()) {
    outcome = DownloadOutcome::Stopped;
  }
  Log(DownloadEndLine(outcome, m_counts.downloaded));
  Report(true);
  Channel::Post(m_channel, [outcome](Channel& channel) {
    channel.reachedEnd = true;
    if (channel.reports.finished) channel.reports.finished(outcome);
  });
}

void TDownloading::FetchDescendants(const TileKey& tile, const LevelFlags& levels) {
  WalkBelow(tile, levels);
  Drain(true);
  Report(true);
}

void TDownloading::WalkBelow(const TileKey& tile, const LevelFlags& levels) {
  ++DescentCalls;
  if (tile.zoom < LowestLevel || tile.zoom > HighestLevel - 1) return;
  // Below the deepest ticked level there is nothing left to fetch.
  if (tile.zoom >= m_deepestLevel) return;
  if (!tile.InWorld()) return;

  const std::array<TileKey, 4> children = tile.Children();
  if (Ticked(levels, tile.zoom + 1)) {
    for (const TileKey& child : children) {
      if (Ending()) return;
      HandleTile(child);
    }
  }
  if (Ending()) return;
  for (const TileKey& child : children) WalkBelow(child, levels);
}

void TDownloading::HandleTile(const TileKey& tile) {
  HandleLayerTile(tile, m_request.layer);
  for (const CompanionLayer& companion : m_request.companions) {
    if (tile.zoom > companion.upToZoom) continue;
    if (Ending()) return;
    HandleLayerTile(tile, companion.layer);
  }
}

void TDownloading::HandleLayerTile(const TileKey& tile, const TileLayer& layer) {
  Drain(false);
  if (Ending()) return;
  Slot slot{{layer, tile}, Store().BeginTile(m_request.mapRoot, {layer, tile})};
  if (slot.begun.job) {
    slot.job = m_engine->Add(*slot.begun.job);  // the job stays, to be asked again
  } else {
    slot.ready = true;
  }
  m_slots.push_back(std::move(slot));
  if (m_slots.back().job != 0) m_fetching.emplace(m_slots.back().job, &m_slots.back());
  TellReady();
}

void TDownloading::Drain(bool all) {
  if (m_slots.empty()) return;
  const auto ended = [this](FetchEngine::JobId id, const FetchEngine::Result& result) {
    const auto found = m_fetching.find(id);
    if (found == m_fetching.end()) return;
    Slot* slot = found->second;
    m_fetching.erase(found);
    slot->job = 0;
    Ended(*slot, result);
  };
  while (!m_slots.empty() && (all || static_cast<int>(m_slots.size()) >= m_window) && !m_ended) {
    // Whatever waits to be shown goes within a frame, even while the network is slow.
    const bool unreported = !m_unreported.isEmpty() || m_countsChanged;
    const int wait = StartRetries(unreported ? static_cast<int>(kReportMs) : 50);
    m_engine->Pump(wait, ended);
    TellReady();
  }
  if (m_ended) {
    // Nothing after the tile that ended the run is told; what is under way
    // ends with the engine.
    for (const Slot& slot : m_slots)
      if (slot.job != 0) m_engine->Forget(slot.job);
    m_slots.clear();
    m_fetching.clear();
  }
}

void TDownloading::Ended(Slot& slot, const FetchEngine::Result& result) {
  const FetchEngine::LastAnswer& last = result.last;
  const bool answeredInError = result.outcome == FetchEngine::Outcome::NotOnServer ||
                               (result.outcome == FetchEngine::Outcome::Failed &&
                                result.failure.kind == platform::FailureKind::HttpStatus);
  const std::optional<std::chrono::milliseconds> pause =
      answeredInError
          ? RetryPause(last.status, last.retryAfter, last.date, slot.retries + 1, QDateTime::currentSecsSinceEpoch())
          : std::nullopt;
  if (pause && Terminated()) {
    // It would have been asked again: the stop ends it, not the server.
    slot.begun.ensured.result = TileResult::Stopped;
    slot.ready = true;
    return;
  }
  if (pause) {
    ++slot.retries;
    ++m_counts.retries;
    m_countsChanged = true;
    Log(QStringLiteral("Retry %1 (HTTP %2)").arg(NameOf(slot.tile)).arg(last.status));
    // Whatever a shortened pause says, the clock cannot run past its end.
    const std::chrono::milliseconds shaped = m_request.retryPause ? m_request.retryPause(*pause) : *pause;
    const std::chrono::milliseconds wait =
        std::clamp<std::chrono::milliseconds>(shaped, std::chrono::milliseconds(0), std::chrono::hours(24));
    slot.retryAt = std::chrono::steady_clock::now() + wait;
    return;
  }
  slot.begun.ensured = Store().SettleTile(slot.tile, slot.begun, result);
  if (answeredInError && Retried(last.status)) {
    // Asked as often as it may be: the tile failed, whatever the answer to a HEAD would mean otherwise.
    EnsuredTile& ensured = slot.begun.ensured;
    ensured.result = TileResult::Failed;
    ensured.failure = {platform::FailureKind::HttpStatus, slot.begun.job ? slot.begun.job->url : QString(), {}, {},
                       last.statusLine};
    ensured.problem = platform::FailureText(ensured.failure);
  }
  slot.ready = true;
}

int TDownloading::StartRetries(int longest) {
  const auto now = std::chrono::steady_clock::now();
  int wait = longest;
  for (Slot& slot : m_slots) {
    if (!slot.retryAt) continue;
    if (Terminated()) {
      // A stop ends a pause at once, as it ends a transfer.
      slot.retryAt.reset();
      slot.begun.ensured.result = TileResult::Stopped;
      slot.ready = true;
      continue;
    }
    if (*slot.retryAt <= now) {
      slot.retryAt.reset();
      slot.job = m_engine->Add(*slot.begun.job);
      m_fetching.emplace(slot.job, &slot);
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*slot.retryAt - now).count();
    wait = static_cast<int>(std::min<std::int64_t>(wait, left));
  }
  return wait;
}

void TDownloading::TellReady() {
  while (!m_slots.empty() && m_slots.front().ready && !m_ended) {
    if (!Account(m_slots.front().tile, m_slots.front().begun.ensured)) m_ended = true;
    m_slots.pop_front();
  }
  Report(false);
}

void TDownloading::Log(const QString& line) { m_unreported.push_back(line); }

void TDownloading::Report(bool force) {
  if (m_unreported.isEmpty() && !m_countsChanged) return;
  const std::int64_t now = NowMs();
  if (!force && (m_channel->pending.load() || now - m_lastReport < kReportMs)) return;
  m_lastReport = now;
  m_countsChanged = false;
  m_channel->pending.store(true);
  DownloadProgress progress{std::move(m_unreported), m_counts, std::move(m_unreportedStored)};
  m_unreported = QStringList();
  m_unreportedStored.clear();
  Channel::Post(m_channel, [progress = std::move(progress)](Channel& channel) {
    channel.pending.store(false);
    if (channel.reports.progress) channel.reports.progress(progress);
  });
}

QString TDownloading::NameOf(const LayerTile& tile) const {
  if (tile.layer.SubDir == m_request.layer.SubDir) return tile.tile.Text();
  return tile.tile.Text() + u' ' + tile.layer.SubDir.mid(1);
}

bool TDownloading::Account(const LayerTile& queued, const EnsuredTile& ensured) {
  const TileLayer& layer = queued.layer;
  const QString name = NameOf(queued);
  m_countsChanged = true;
  // A tile the server failed to give: counted, and the run goes on unless
  // too many came in a row. The host did answer.
  const auto failedByTheServer = [this] {
    ++m_counts.failed;
    m_unansweredInARow = 0;
    if (++m_failedInARow < FailedTilesEndARun) return true;
    m_failure = QStringLiteral("失敗したタイルが %1 枚続いたため、取得をやめました").arg(FailedTilesEndARun);
    return false;
  };
  // A stale tile whose asking failed is logged as any fetch that failed
  // would be; its file stays as it was.
  switch (ensured.result) {
    case TileResult::Fetched:
      Log(QStringLiteral("Download") + name);
      m_unreportedStored.emplace_back(FolderOf(layer), queued.tile);
      ++m_counts.downloaded;
      m_counts.bytes += FileBytes(ensured.path);
      break;
    case TileResult::Refetched:
      Log(QStringLiteral("CheckError Delete") + name);
      m_unreportedStored.emplace_back(FolderOf(layer), queued.tile);
      ++m_counts.damaged;
      m_counts.bytes += FileBytes(ensured.path);
      break;
    case TileResult::NotOnServer:
      Log(QStringLiteral("NotFound") + name);
      ++m_counts.notOnServer;
      break;
    case TileResult::NoAnswer:
      Log(QStringLiteral("NoAnswer") + name);
      ++m_counts.noAnswer;
      if (++m_unansweredInARow >= UnansweredTilesEndARun) {
        // The last tile's own words name its address and what the system said.
        const QString last = ensured.problem.isEmpty()
                                 ? QStringLiteral("%1 が応答しません").arg(QUrl(layer.BaseUrl).authority())
                                 : ensured.problem;
        m_failure = QStringLiteral("応答のないタイルが %1 枚続いたため、取得をやめました。最後: %2")
                        .arg(UnansweredTilesEndARun)
                        .arg(last);
        return false;
      }
      return true;
    case TileResult::Untrusted:
      // Every further tile of the host would fail the same way.
      ++m_counts.failed;
      m_failure = ensured.problem;
      return false;
    case TileResult::Rejected:
      // Not kept; the run goes on, as for any tile the server failed to give.
      Log(QStringLiteral("NotAPicture") + name);
      return failedByTheServer();
    case TileResult::Stopped:
      m_countsChanged = false;
      return false;  // the run ends as a stopped run does
    case TileResult::Failed:
      if (OfTheDisk(ensured.failure.kind)) {
        // Retrying the next tile cannot help.
        ++m_counts.failed;
        m_failure = ensured.problem;
        return false;
      }
      Log(QStringLiteral("Error ") + ensured.problem);
      return failedByTheServer();
    case TileResult::NotKept:  // a run's store always writes
      ++m_counts.failed;
      m_failure = QStringLiteral("Can'tMakeDirectory Root");
      return false;
    case TileResult::Cached:
      // Found on disk, which says nothing of the server: neither row ends here.
      ++m_counts.cached;
      return true;
    case TileResult::NotModified:
      Log(QStringLiteral("NotModified ") + name);
      ++m_counts.cached;
      break;
    case TileResult::Updated:
      Log(QStringLiteral("Updated ") + name);
      m_unreportedStored.emplace_back(FolderOf(layer), queued.tile);
      ++m_counts.cached;
      m_counts.bytes += FileBytes(ensured.path);
      break;
  }
  // An answer from the network.
  m_unansweredInARow = 0;
  m_failedInARow = 0;
  return true;
}
