#include "platform/FetchEngine.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <algorithm>
#include <condition_variable>
#include <curl/curl.h>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <sys/stat.h>

#include "platform/AtomicFile.h"

namespace platform {
namespace {

QString HostOf(const QString& url) {
  const QUrl parsed(url);
  return parsed.host() + u':' + QString::number(parsed.port(443));
}

QString CannotCreate(const QString& path) {
  return QStringLiteral("ファイル %1 を作成できません").arg(QDir::toNativeSeparators(path));
}

QString CannotWrite(const QString& path, const QString& reason) {
  return QStringLiteral("ファイル %1 に書き込めません: %2").arg(QDir::toNativeSeparators(path), reason);
}

QString NotAPicture(const QString& path, const HttpResponse& answer, const QString& url) {
  const qsizetype dot = path.lastIndexOf(u'.');
  const QString format = dot < 0 ? QStringLiteral("picture") : path.mid(dot + 1).toUpper();
  const QString came = answer.contentType.isEmpty() ? QStringLiteral("an answer without a Content-Type")
                                                    : QStringLiteral("Content-Type %1").arg(answer.contentType);
  return QStringLiteral("Not a %1 picture but %2: %3").arg(format, came, url);
}

}  // namespace

// Syncs and renames finished files on a thread of its own; tells the
// fetching thread through wake when one is done.
class FetchEngine::Committer {
 public:
  explicit Committer(std::function<void()> wake) : m_wake(std::move(wake)), m_thread([this] { Work(); }) {}
  ~Committer() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

  void Submit(size_t index, std::unique_ptr<AtomicFile> file, QString path) {
    {
      std::lock_guard lock(m_mutex);
      m_waiting.push_back({index, std::move(file), std::move(path)});
    }
    m_changed.notify_all();
  }

  // The files committed since the last call: index, and an empty text or why it failed.
  std::vector<std::pair<size_t, QString>> TakeCommitted() {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<size_t, QString>> committed;
    committed.swap(m_committed);
    return committed;
  }

 private:
  struct Waiting {
    size_t index;
    std::unique_ptr<AtomicFile> file;
    QString path;
  };

  // Takes every file waiting at once: their writeback starts together, so
  // the syncs that follow mostly find their data already on its way.
  void Work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
      if (m_waiting.empty()) return;
      std::deque<Waiting> batch;
      batch.swap(m_waiting);
      lock.unlock();
      for (Waiting& next : batch) next.file->StartWriteback();
      for (Waiting& next : batch) {
        const QString failure = next.file->Commit() ? QString() : CannotWrite(next.path, next.file->ErrorString());
        next.file.reset();
        lock.lock();
        m_committed.emplace_back(next.index, failure);
        lock.unlock();
        m_wake();
      }
      lock.lock();
    }
  }

  std::function<void()> m_wake;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Waiting> m_waiting;
  std::vector<std::pair<size_t, QString>> m_committed;
  bool m_stopping = false;
  std::thread m_thread;  // last: starts once the rest is made
};

struct FetchEngine::Multi {
  CURLM* handle = curl_multi_init();
  ~Multi() {
    if (handle) curl_multi_cleanup(handle);
  }
};

// One job on its way through HEAD, a second HEAD after a 302, and GET.
struct FetchEngine::Transfer {
  enum class Step { Head, SecondHead, Get };

  size_t index = 0;
  const Job* job = nullptr;
  QString host;
  Step step = Step::Head;
  std::unique_ptr<HttpClient> client;
  QString target;  // of a 302
  QString location;
  // The GET's file and what it has seen of the body.
  std::unique_ptr<AtomicFile> file;
  QByteArray start;
  bool notAPicture = false;
  bool writeFailed = false;
  HttpClient::BodySink sink;
};

FetchEngine::FetchEngine(HttpOptions options) : m_options(std::move(options)), m_multi(std::make_unique<Multi>()) {
  if (!m_multi->handle) return;
  curl_multi_setopt(m_multi->handle, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(m_multi->handle, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max(1, m_options.maxConnectionsPerHost)));
  curl_multi_setopt(m_multi->handle, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(std::max(1, m_options.maxRequestsPerHost)));
}

FetchEngine::~FetchEngine() {
  m_committer.reset();  // every submitted file is committed first
  // The clients' handles leave the multi handle before either goes.
  m_idleClients.clear();
}

void FetchEngine::SetStopCheck(std::function<bool()> stop) {
  m_stop = std::move(stop);
  for (const auto& client : m_idleClients) client->SetStopCheck(m_stop);
}

std::vector<FetchEngine::Result> FetchEngine::Run(const std::vector<Job>& jobs, const Done& done, const Idle& idle) {
  std::vector<Result> results(jobs.size());
  size_t remaining = jobs.size();
  std::deque<size_t> queued;
  std::vector<QString> hostOf;  // parsed once: the queue is gone through at every turn
  for (size_t i = 0; i < jobs.size(); ++i) {
    queued.push_back(i);
    hostOf.push_back(HostOf(jobs[i].url));
  }
  // Answered HEADs whose GET has not started, oldest first, and their count per host.
  std::deque<std::unique_ptr<Transfer>> headed;
  std::map<QString, int> waitingGets;
  std::map<QString, int> inFlight;
  std::map<CURL*, std::unique_ptr<Transfer>> active;
  const int connections = std::max(1, m_options.maxConnectionsPerHost);
  const int requests = std::max(connections, m_options.maxRequestsPerHost);
  const auto stopping = [this] { return m_stop && m_stop(); };
  int committing = 0;  // files handed to the committer, not yet told

  const auto finish = [&](size_t index, Result result) {
    results[index] = std::move(result);
    --remaining;
    if (done) done(index, results[index]);
  };
  // The transfer's network slot and client are free again.
  const auto release = [&](Transfer& transfer) {
    --inFlight[transfer.host];
    m_idleClients.push_back(std::move(transfer.client));
  };
  const auto capOf = [&](const QString& host) { return m_multiplexed.count(host) ? requests : connections; };
  const auto acquire = [&](Transfer& transfer) {
    ++inFlight[transfer.host];
    if (m_idleClients.empty()) {
      transfer.client = std::make_unique<HttpClient>(m_options);
      transfer.client->SetStopCheck(m_stop);
    } else {
      transfer.client = std::move(m_idleClients.back());
      m_idleClients.pop_back();
    }
  };
  const auto retire = [&](std::unique_ptr<Transfer> transfer, Result result) {
    if (transfer->client) release(*transfer);
    transfer->file.reset();  // cancels what was not committed
    finish(transfer->index, std::move(result));
  };

  // Starts the transfer's current step; one that cannot start ends it.
  const auto begin = [&](std::unique_ptr<Transfer> transfer, const QString& url, const HttpClient::BodySink* sink) {
    HttpResponse failed;
    CURL* easy = static_cast<CURL*>(transfer->client->BeginRequest(url, sink, failed));
    if (!easy || !m_multi->handle || curl_multi_add_handle(m_multi->handle, easy) != CURLM_OK) {
      if (failed.error.isEmpty()) failed.error = QStringLiteral("libcurl could not start the request");
      retire(std::move(transfer), {Outcome::Failed, failed.Describe(url)});
      return;
    }
    active.emplace(easy, std::move(transfer));
  };
  const auto startGet = [&](std::unique_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    acquire(t);
    const QByteArray native = QFile::encodeName(t.job->path);
    struct stat info {};
    if (::lstat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode)) {
      retire(std::move(transfer), {Outcome::Failed, CannotCreate(t.job->path)});
      return;
    }
    t.file = std::make_unique<AtomicFile>(t.job->path);
    if (!t.file->Open()) {
      const QString reason = t.file->ErrorString();
      retire(std::move(transfer), {Outcome::Failed, CannotCreate(t.job->path) + QStringLiteral(": ") + reason});
      return;
    }
    t.step = Transfer::Step::Get;
    t.sink = [&t](const char* data, size_t size) {
      const QByteArray& signature = t.job->signature;
      if (t.start.size() < signature.size()) {
        t.start.append(data, static_cast<qsizetype>(std::min<size_t>(size, size_t(signature.size() - t.start.size()))));
        if (!signature.startsWith(t.start)) {
          t.notAPicture = true;
          return false;
        }
      }
      if (t.file->Write(data, size)) return true;
      t.writeFailed = true;
      return false;
    };
    begin(std::move(transfer), t.job->url, &t.sink);
  };
  // The GET waits for its turn; its slot goes meanwhile to whatever comes next.
  const auto awaitGet = [&](std::unique_ptr<Transfer> transfer) {
    release(*transfer);
    ++waitingGets[transfer->host];
    headed.push_back(std::move(transfer));
  };
  const auto completed = [&](std::unique_ptr<Transfer> transfer, const HttpResponse& answer) {
    Transfer& t = *transfer;
    const QString& url = t.job->url;
    switch (t.step) {
      case Transfer::Step::Head:
        if (answer.Ok()) return awaitGet(std::move(transfer));
        if (answer.stopped) return retire(std::move(transfer), {Outcome::Stopped, answer.error});
        if (!answer.answered || !answer.error.isEmpty()) {
          // Not answered at all, or the answer broke off: the host is taken
          // as gone until told otherwise.
          const Result gone{answer.untrusted ? Outcome::Untrusted : Outcome::NoAnswer, answer.Describe(url)};
          if (!m_askEveryHost) m_unanswered.emplace(t.host, gone);
          return retire(std::move(transfer), gone);
        }
        if (answer.status != 302) return retire(std::move(transfer), {Outcome::NotOnServer, {}});
        // A 302 is asked once more at its target; the file itself is then
        // taken from its own address, with whatever cookie the redirect set.
        t.location = answer.location;
        t.target = QUrl(url).resolved(QUrl(answer.location)).toString();
        t.step = Transfer::Step::SecondHead;
        return begin(std::move(transfer), t.target, nullptr);
      case Transfer::Step::SecondHead: {
        if (answer.Ok()) return awaitGet(std::move(transfer));
        if (answer.stopped) return retire(std::move(transfer), {Outcome::Stopped, answer.error});
        // Named by the file's own address too: the target alone does not say
        // which it was, and a Location that is no address gives no target.
        QString message = answer.Describe(t.target.isEmpty() ? t.location : t.target);
        if (t.target != url) message += QStringLiteral(" (redirected from %1)").arg(url);
        return retire(std::move(transfer), {Outcome::Failed, message});
      }
      case Transfer::Step::Get:
        if (t.writeFailed) return retire(std::move(transfer), {Outcome::Failed, CannotWrite(t.job->path, t.file->ErrorString())});
        if (answer.stopped) return retire(std::move(transfer), {Outcome::Stopped, answer.error});
        if (t.notAPicture || (answer.Ok() && t.start.size() < t.job->signature.size()))
          return retire(std::move(transfer), {Outcome::Rejected, NotAPicture(t.job->path, answer, url)});
        if (!answer.Ok()) return retire(std::move(transfer), {Outcome::Failed, answer.Describe(url)});
        // The network slot is free now; the file is put on disk meanwhile.
        release(t);
        if (!m_committer) {
          CURLM* multi = m_multi->handle;
          m_committer = std::make_unique<Committer>([multi] { curl_multi_wakeup(multi); });
        }
        m_committer->Submit(t.index, std::move(t.file), t.job->path);
        ++committing;
        return;
    }
  };

  // Every tile takes a HEAD and then a GET, and the HEAD is what the rest of
  // a tile waits for: new tiles go first, unless more GETs wait for a host
  // than it has slots. With 18 tiles and 8 slots that is 5 round trips, not
  // the 6 of finishing each tile before the next.
  // A result without asking: the run is stopping, or the host did not answer.
  const auto unaskable = [&](const QString& host) -> std::optional<Result> {
    if (stopping()) return Result{Outcome::Stopped, QStringLiteral("Stopped")};
    if (const auto gone = m_unanswered.find(host); gone != m_unanswered.end()) return gone->second;
    return std::nullopt;
  };
  const auto startGets = [&](bool onlyBacklog) {
    for (auto it = headed.begin(); it != headed.end();) {
      const QString host = (*it)->host;
      const std::optional<Result> settled = unaskable(host);
      if (!settled && (inFlight[host] >= capOf(host) || (onlyBacklog && waitingGets[host] <= capOf(host)))) {
        ++it;
        continue;
      }
      std::unique_ptr<Transfer> transfer = std::move(*it);
      it = headed.erase(it);
      --waitingGets[host];
      if (settled)
        retire(std::move(transfer), *settled);
      else
        startGet(std::move(transfer));
    }
  };
  const auto startHeads = [&] {
    for (auto it = queued.begin(); it != queued.end();) {
      const size_t index = *it;
      const QString& host = hostOf[index];
      const std::optional<Result> settled = unaskable(host);
      if (!settled && inFlight[host] >= capOf(host)) {
        ++it;
        continue;
      }
      it = queued.erase(it);
      if (settled) {
        finish(index, *settled);
        continue;
      }
      auto transfer = std::make_unique<Transfer>();
      transfer->index = index;
      transfer->job = &jobs[index];
      transfer->host = host;
      acquire(*transfer);
      begin(std::move(transfer), jobs[index].url, nullptr);
    }
  };
  const auto startQueued = [&] {
    startGets(true);
    startHeads();
    startGets(false);
  };

  const auto takeCommitted = [&] {
    if (!m_committer) return;
    for (const auto& [index, failure] : m_committer->TakeCommitted()) {
      --committing;
      finish(index, failure.isEmpty() ? Result{Outcome::Written, {}} : Result{Outcome::Failed, failure});
    }
  };

  while (remaining > 0) {
    startQueued();
    takeCommitted();
    if (remaining == 0) break;
    if (active.empty()) {
      if (queued.empty() && headed.empty() && committing == 0) break;  // nothing left that could end
      if (queued.empty() && headed.empty()) curl_multi_poll(m_multi->handle, nullptr, 0, 50, nullptr);  // for the committer
      continue;
    }
    int running = 0;
    curl_multi_perform(m_multi->handle, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi->handle, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(m_multi->handle, easy);
      auto found = active.find(easy);
      if (found == active.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      active.erase(found);
      // A host that speaks HTTP/2 carries all its requests on few connections;
      // one that answered over HTTP/1 gets one request per connection again.
      long version = 0;
      if (code == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
        if (version == CURL_HTTP_VERSION_2_0)
          m_multiplexed.insert(transfer->host);
        else if (version != 0)
          m_multiplexed.erase(transfer->host);
      }
      const HttpResponse answer = transfer->client->EndRequest(code);
      completed(std::move(transfer), answer);
    }
    if (remaining == 0) break;
    startQueued();
    if (!active.empty()) curl_multi_poll(m_multi->handle, nullptr, 0, 50, nullptr);
    if (idle) idle();
  }
  return results;
}

}  // namespace platform
