#include "tiles/FetchEngine.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <sys/stat.h>

#include "platform/AtomicFile.h"

using platform::AtomicFile;
using platform::CacheHeaders;
using platform::Failure;
using platform::FailureKind;
using platform::HttpClient;
using platform::HttpOptions;
using platform::HttpResponse;

namespace {

QString HostOf(const QString& url) {
  const QUrl parsed(url);
  return parsed.host() + u':' + QString::number(parsed.port(443));
}

// The host as the address names it, for a person.
QString HostNameOf(const QString& url) {
  const QUrl parsed(url);
  return parsed.port() < 0 ? parsed.host() : parsed.host() + u':' + QString::number(parsed.port());
}

FetchEngine::Result FailedWith(FetchEngine::Outcome outcome, Failure failure) {
  FetchEngine::Result result{outcome, platform::FailureText(failure)};
  result.failure = std::move(failure);
  return result;
}

// A file that could not be made or written, with the system's reason; a
// full disk and a folder closed to us are told by the errno.
Failure FileFailure(const QString& path, const platform::AtomicFile& file, FailureKind otherwise) {
  return {platform::FileFailureKind(file.ErrorNumber(), otherwise), path, {}, {}, file.ErrorString()};
}

// A body that is no picture of the layer's kind. One that came compressed
// is said so: the request asked for no compression.
Failure NotAPicture(const QString& url, const QByteArray& start, const HttpResponse& answer) {
  const QString type = answer.contentType.isEmpty() ? QStringLiteral("Content-Type なし")
                                                    : QStringLiteral("Content-Type ") + answer.contentType;
  const QString& encoding = answer.contentEncoding;
  if (!encoding.isEmpty() && encoding.compare(u"identity", Qt::CaseInsensitive) != 0)
    return {FailureKind::Compressed, url, {}, {}, QStringLiteral("Content-Encoding %1, %2").arg(encoding, type)};
  if (start.startsWith("\x1f\x8b"))
    return {FailureKind::Compressed, url, {}, {}, QStringLiteral("gzip の先頭バイト 1f 8b, %1").arg(type)};
  return {FailureKind::NotAPicture, url, {}, {}, type};
}

QString TargetOf(const QString& url, const QString& location) {
  const QUrl target = QUrl(url).resolved(QUrl(location));
  return target.isValid() ? target.toString() : location;
}

// What went wrong at the address, as the transport tells it; a certificate
// that did not verify names the CA file it was tried with.
Failure FailureAt(const HttpResponse& answer, const QString& url, const QString& caFile) {
  Failure failure = answer.FailureAt(url);
  if (failure.kind == FailureKind::Untrusted) failure.caFile = caFile;
  return failure;
}

// What went wrong where the file itself was asked for (its GET, or the HEAD
// of a redirect's target). Another redirect there breaks the redirect rule,
// as does a target the client does not ask.
Failure FailureWhereTheFileIs(const HttpResponse& answer, const QString& url, const QString& caFile,
                              QString target = {}) {
  Failure failure = FailureAt(answer, url, caFile);
  const bool redirect = answer.answered && answer.status >= 300 && answer.status <= 399 && answer.status != 304;
  if (redirect && target.isEmpty()) target = TargetOf(url, answer.location);
  if (redirect || answer.refusedAddress) failure.kind = FailureKind::Redirect;
  failure.target = std::move(target);
  return failure;
}

}  // namespace

// Syncs and renames finished files on a thread of its own; tells the
// fetching thread through wake when they are done. Every file waiting is
// taken at once and synced together, so the disk's flush is waited for once
// for all of them, and the more come meanwhile the more the next sync takes.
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

  void Submit(JobId id, std::unique_ptr<AtomicFile> file, QString path) {
    {
      std::lock_guard lock(m_mutex);
      m_waiting.push_back({id, std::move(file), std::move(path)});
    }
    m_changed.notify_all();
  }

  // The files committed since the last call: the job, and why it failed if it did.
  std::vector<std::pair<JobId, std::optional<Failure>>> TakeCommitted() {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<JobId, std::optional<Failure>>> committed;
    committed.swap(m_committed);
    return committed;
  }

 private:
  struct Waiting {
    JobId id;
    std::unique_ptr<AtomicFile> file;
    QString path;
  };

  void Work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
      if (m_waiting.empty()) return;
      std::vector<Waiting> batch;
      batch.swap(m_waiting);
      lock.unlock();
      std::vector<AtomicFile*> files;
      for (Waiting& next : batch) files.push_back(next.file.get());
      const std::vector<bool> done = AtomicFile::CommitTogether(files);
      std::vector<std::pair<JobId, std::optional<Failure>>> committed;
      for (size_t i = 0; i < batch.size(); ++i) {
        Waiting& next = batch[i];
        std::optional<Failure> failure;
        if (!done[i]) failure = FileFailure(next.path, *next.file, FailureKind::CannotWrite);
        committed.emplace_back(next.id, std::move(failure));
        next.file.reset();
      }
      lock.lock();
      for (auto& one : committed) m_committed.push_back(std::move(one));
      lock.unlock();
      m_wake();
      lock.lock();
    }
  }

  std::function<void()> m_wake;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Waiting> m_waiting;
  std::vector<std::pair<JobId, std::optional<Failure>>> m_committed;
  bool m_stopping = false;
  std::thread m_thread;  // last: starts once the rest is made
};

// One job on its way through HEAD, a second HEAD after a 302, and GET; or
// through a conditional GET, a second HEAD after a 302, and the conditional
// GET once more.
struct FetchEngine::Transfer {
  enum class Step { Head, SecondHead, Get };

  JobId id = 0;
  Job job;
  QString host;
  Step step = Step::Head;
  bool conditional = false;  // its GET carries the job's validators, and no HEAD went first
  bool redirected = false;   // a 302 was followed: another one fails
  bool holdsSlot = false;  // one of its host's requests in flight is its
  QString target;  // of a 302
  QString location;
  // The GET's file and what it has seen of the body.
  std::unique_ptr<AtomicFile> file;
  std::optional<Failure> openFailure;  // why the file could not be made
  QByteArray start;
  QByteArray body;  // kept for the result, when the job asks
  qint64 declaredLength = -1;  // by the HEAD, so a kept body is allocated once
  bool notAPicture = false;
  bool writeFailed = false;
  HttpClient::BodySink sink;
  LastAnswer last;  // of its latest request that was answered
};

FetchEngine::FetchEngine(HttpOptions options) : m_options(options), m_transport(std::move(options)) {}

FetchEngine::~FetchEngine() {
  AbandonTransfers(false);
  m_committer.reset();  // every file already whole is committed first
  m_headed.clear();
}

void FetchEngine::SetStopCheck(std::function<bool()> stop) {
  m_stop = stop;
  m_transport.SetStopCheck(std::move(stop));
}

std::vector<QString> FetchEngine::UnansweredHosts() const {
  const auto now = std::chrono::steady_clock::now();
  std::vector<QString> hosts;
  for (const auto& [host, gone] : m_unanswered)
    if (now - gone.since < m_unansweredMemory) hosts.push_back(gone.name);
  return hosts;
}

FetchEngine::JobId FetchEngine::Add(Job job) {
  const JobId id = ++m_lastId;
  QString host = HostOf(job.url);
  m_queued.emplace(id, Queued{std::move(job), std::move(host)});
  return id;
}

bool FetchEngine::Drop(JobId id) {
  if (m_queued.erase(id) > 0) return true;
  const auto headed =
      std::find_if(m_headed.begin(), m_headed.end(), [id](const std::unique_ptr<Transfer>& t) { return t->id == id; });
  if (headed == m_headed.end()) return false;
  --m_waitingGets[(*headed)->host];
  m_headed.erase(headed);
  return true;
}

void FetchEngine::Forget(JobId id) {
  if (Drop(id)) return;
  const auto underWay = [id](const auto& entry) { return entry.second->id == id; };
  if (std::any_of(m_active.begin(), m_active.end(), underWay) || m_committing.count(id)) m_forgotten.insert(id);
}

bool FetchEngine::Idle() const {
  return m_queued.empty() && m_headed.empty() && m_active.empty() && m_committing.empty();
}

void FetchEngine::Wake() { m_transport.Wake(); }

void FetchEngine::Pump(int timeoutMs, const Ended& done) {
  // Queued and waiting jobs then settle as Stopped in StartQueued.
  if (Stopping()) AbandonTransfers(true);
  StartQueued();
  if (!m_active.empty()) {
    for (platform::Transport::Answer& answer : m_transport.Perform()) OnTransferDone(std::move(answer));
    StartQueued();
  }
  if (m_committer)
    for (const auto& [id, failure] : m_committer->TakeCommitted()) OnCommitted(id, failure);

  // Told only now, so that done finds the engine between events and may add and drop.
  std::vector<std::pair<JobId, Result>> ended;
  ended.swap(m_ended);
  if (done)
    for (const auto& [id, result] : ended) done(id, result);
  // Whoever heard of an end may have more to give at once.
  if (!ended.empty()) return;
  m_transport.Poll(timeoutMs);
}

std::vector<FetchEngine::Result> FetchEngine::Run(const std::vector<Job>& jobs, const Done& done, const Between& idle) {
  std::vector<Result> results(jobs.size());
  std::map<JobId, size_t> indexOf;
  for (size_t i = 0; i < jobs.size(); ++i) indexOf.emplace(Add(jobs[i]), i);
  size_t remaining = jobs.size();
  // A done or idle that throws leaves the jobs not yet sent unsent.
  struct DropLeft {
    FetchEngine& engine;
    const std::map<JobId, size_t>& ids;
    ~DropLeft() {
      for (const auto& [id, index] : ids) engine.Drop(id);
    }
  } dropLeft{*this, indexOf};
  const auto ended = [&](JobId id, const Result& result) {
    const auto found = indexOf.find(id);
    if (found == indexOf.end()) return;
    const size_t index = found->second;
    indexOf.erase(found);
    results[index] = result;
    --remaining;
    if (done) done(index, results[index]);
  };
  while (remaining > 0 && !Idle()) {
    Pump(50, ended);
    if (remaining > 0 && idle) idle();
  }
  return results;
}

bool FetchEngine::Stopping() const { return m_stop && m_stop(); }

std::optional<FetchEngine::Result> FetchEngine::Unaskable(const QString& host) {
  if (Stopping()) return Result{Outcome::Stopped, QStringLiteral("Stopped")};
  const auto gone = m_unanswered.find(host);
  if (gone == m_unanswered.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() - gone->second.since >= m_unansweredMemory) {
    m_unanswered.erase(gone);  // asked again, as if new
    return std::nullopt;
  }
  return gone->second.result;
}

int FetchEngine::CapOf(const QString& host) const {
  const int connections = std::max(1, m_options.maxConnectionsPerHost);
  return m_multiplexed.count(host) ? std::max(connections, m_options.maxRequestsPerHost) : connections;
}

void FetchEngine::Finish(JobId id, Result result) {
  if (m_forgotten.erase(id)) return;
  m_ended.emplace_back(id, std::move(result));
}

void FetchEngine::Acquire(Transfer& transfer) {
  ++m_inFlight[transfer.host];
  transfer.holdsSlot = true;
}

// The transfer's network slot is free again.
void FetchEngine::Release(Transfer& transfer) {
  --m_inFlight[transfer.host];
  transfer.holdsSlot = false;
}

void FetchEngine::Retire(std::unique_ptr<Transfer> transfer, Result result) {
  if (transfer->holdsSlot) Release(*transfer);
  transfer->file.reset();  // cancels what was not committed
  result.last = std::move(transfer->last);
  Finish(transfer->id, std::move(result));
}

void FetchEngine::AbandonTransfers(bool told) {
  for (auto& [request, transfer] : m_active) {
    m_transport.Abandon(request);
    if (told) {
      Retire(std::move(transfer), {Outcome::Stopped, QStringLiteral("Stopped")});
    } else {
      Release(*transfer);
      transfer.reset();  // its temporary file goes with it
    }
  }
  m_active.clear();
}

// Starts the transfer's current step; one that cannot start ends it.
void FetchEngine::Begin(std::unique_ptr<Transfer> transfer, const QString& url, const HttpClient::BodySink* sink) {
  HttpResponse failed;
  HttpClient::Validators validators;
  if (transfer->conditional && sink) validators = {transfer->job.ifNoneMatch, transfer->job.ifModifiedSince};
  const platform::Transport::RequestId request = m_transport.Start(url, sink, validators, failed);
  if (request == 0) {
    Retire(std::move(transfer), FailedWith(Outcome::Failed, FailureAt(failed, url, m_options.caFile)));
    return;
  }
  m_active.emplace(request, std::move(transfer));
}

void FetchEngine::StartGet(std::unique_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  Acquire(t);
  // A conditional GET is mostly answered 304: its file is made only when a
  // body comes, so that an unchanged file leaves no trace on disk.
  if (!t.conditional && !OpenFile(t)) return Retire(std::move(transfer), FailedWith(Outcome::Failed, *t.openFailure));
  t.step = Transfer::Step::Get;
  t.sink = [this, &t](const char* data, size_t size) { return OnBodyChunk(t, data, size); };
  Begin(std::move(transfer), t.job.url, &t.sink);
}

// The temporary file the GET's body goes to; false with openFailure said.
bool FetchEngine::OpenFile(Transfer& t) {
  const QByteArray native = QFile::encodeName(t.job.path);
  struct stat info {};
  if (::lstat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode)) {
    t.openFailure =
        Failure{FailureKind::CannotCreate, t.job.path, {}, {}, QStringLiteral("同じ名前のフォルダーがあります")};
    return false;
  }
  t.file = std::make_unique<AtomicFile>(t.job.path);
  // A tile's x and z folders: the cache's size limit removes those it empties.
  t.file->RemakeFolders(2);
  if (!t.file->Open()) {
    t.openFailure = FileFailure(t.job.path, *t.file, FailureKind::CannotCreate);
    t.file.reset();
    return false;
  }
  return true;
}

// The GET waits for its turn; its slot goes meanwhile to whatever comes next.
void FetchEngine::AwaitGet(std::unique_ptr<Transfer> transfer) {
  Release(*transfer);
  if (m_forgotten.erase(transfer->id)) return;  // no longer wanted: its GET is never sent
  ++m_waitingGets[transfer->host];
  m_headed.push_back(std::move(transfer));
}

// Every new tile takes a HEAD and then a GET, and the HEAD is what the rest
// of a tile waits for: new tiles go first (a conditional GET among them), unless more GETs wait for a host
// than it has slots. With 18 tiles and 8 slots that is 5 round trips, not
// the 6 of finishing each tile before the next.
void FetchEngine::StartQueued() {
  StartGets(true);
  StartHeads();
  StartGets(false);
}

void FetchEngine::StartGets(bool onlyBacklog) {
  for (auto it = m_headed.begin(); it != m_headed.end();) {
    const QString host = (*it)->host;
    const std::optional<Result> settled = Unaskable(host);
    if (!settled && (m_inFlight[host] >= CapOf(host) || (onlyBacklog && m_waitingGets[host] <= CapOf(host)))) {
      ++it;
      continue;
    }
    std::unique_ptr<Transfer> transfer = std::move(*it);
    it = m_headed.erase(it);
    --m_waitingGets[host];
    if (settled)
      Retire(std::move(transfer), *settled);
    else
      StartGet(std::move(transfer));
  }
}

void FetchEngine::StartHeads() {
  for (auto it = m_queued.begin(); it != m_queued.end();) {
    const QString& host = it->second.host;
    const std::optional<Result> settled = Unaskable(host);
    if (!settled && m_inFlight[host] >= CapOf(host)) {
      ++it;
      continue;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->id = it->first;
    transfer->job = std::move(it->second.job);
    transfer->host = std::move(it->second.host);
    it = m_queued.erase(it);
    if (settled) {
      Finish(transfer->id, *settled);
      continue;
    }
    transfer->conditional = !transfer->job.ifNoneMatch.isEmpty() || !transfer->job.ifModifiedSince.isEmpty();
    if (transfer->conditional) {
      StartGet(std::move(transfer));
      continue;
    }
    Acquire(*transfer);
    const QString url = transfer->job.url;
    Begin(std::move(transfer), url, nullptr);
  }
}

void FetchEngine::OnTransferDone(platform::Transport::Answer done) {
  auto found = m_active.find(done.id);
  if (found == m_active.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  m_active.erase(found);
  // A host that speaks HTTP/2 carries all its requests on few connections;
  // one that answered over HTTP/1 gets one request per connection again.
  if (done.httpVersion == 2)
    m_multiplexed.insert(transfer->host);
  else if (done.httpVersion == 1)
    m_multiplexed.erase(transfer->host);
  const HttpResponse& answer = done.response;
  if (answer.answered)
    transfer->last = {answer.status, answer.statusLine, answer.retryAfter, answer.cache.date};
  if (transfer->step == Transfer::Step::Get)
    OnGetAnswered(std::move(transfer), answer);
  else
    OnHeadAnswered(std::move(transfer), answer);
}

void FetchEngine::OnHeadAnswered(std::unique_ptr<Transfer> transfer, const HttpResponse& answer) {
  Transfer& t = *transfer;
  const QString& url = t.job.url;
  if (answer.Ok()) {
    t.declaredLength = answer.contentLength;
    return AwaitGet(std::move(transfer));
  }
  if (answer.stopped) return Retire(std::move(transfer), {Outcome::Stopped, answer.error});
  if (t.step == Transfer::Step::SecondHead) {
    // Named by the file's own address too: the target alone does not say
    // which it was, and a Location that is no address gives no target.
    const QString target = t.target.isEmpty() ? t.location : t.target;
    return Retire(std::move(transfer),
                  FailedWith(Outcome::Failed, FailureWhereTheFileIs(answer, url, m_options.caFile, target)));
  }
  if (!answer.answered || !answer.error.isEmpty()) return HostGone(std::move(transfer), answer);
  if (answer.status != 302) return Retire(std::move(transfer), {Outcome::NotOnServer, {}});
  Redirect(std::move(transfer), answer);
}

// A 302 is asked once more at its target; the file itself is then taken
// from its own address, with whatever cookie the redirect set.
void FetchEngine::Redirect(std::unique_ptr<Transfer> transfer, const HttpResponse& answer) {
  Transfer& t = *transfer;
  t.location = answer.location;
  t.target = QUrl(t.job.url).resolved(QUrl(answer.location)).toString();
  t.step = Transfer::Step::SecondHead;
  t.redirected = true;
  const QString target = t.target;
  Begin(std::move(transfer), target, nullptr);
}

// Not answered at all, or the answer broke off: the host is taken as gone
// for a while.
void FetchEngine::HostGone(std::unique_ptr<Transfer> transfer, const HttpResponse& answer) {
  const QString& url = transfer->job.url;
  const Result gone =
      FailedWith(answer.untrusted ? Outcome::Untrusted : Outcome::NoAnswer, FailureAt(answer, url, m_options.caFile));
  if (!m_askEveryHost)
    m_unanswered.insert_or_assign(transfer->host, Unanswered{gone, HostNameOf(url), std::chrono::steady_clock::now()});
  Retire(std::move(transfer), gone);
}

bool FetchEngine::OnBodyChunk(Transfer& t, const char* data, size_t size) {
  const QByteArray& signature = t.job.signature;
  if (t.start.size() < signature.size()) {
    t.start.append(data, static_cast<qsizetype>(std::min<size_t>(size, size_t(signature.size() - t.start.size()))));
    if (!signature.startsWith(t.start)) {
      t.notAPicture = true;
      return false;
    }
  }
  if (!t.file && !OpenFile(t)) return false;
  if (!t.file->Write(data, size)) {
    t.writeFailed = true;
    return false;
  }
  // The client's cap on the body bounds this too.
  if (t.job.keepBody) {
    if (t.body.isEmpty() && t.declaredLength > 0)
      t.body.reserve(static_cast<qsizetype>(std::min(t.declaredLength, m_options.maxBodyBytes)));
    t.body.append(data, static_cast<qsizetype>(size));
  }
  return true;
}

void FetchEngine::OnGetAnswered(std::unique_ptr<Transfer> transfer, const HttpResponse& answer) {
  Transfer& t = *transfer;
  const QString& url = t.job.url;
  if (t.openFailure) return Retire(std::move(transfer), FailedWith(Outcome::Failed, *t.openFailure));
  if (t.writeFailed)
    return Retire(std::move(transfer),
                  FailedWith(Outcome::Failed, FileFailure(t.job.path, *t.file, FailureKind::CannotWrite)));
  if (answer.stopped) return Retire(std::move(transfer), {Outcome::Stopped, answer.error});
  if (t.conditional && (!answer.answered || answer.status < 200 || answer.status > 299))
    return OnConditionalAnswered(std::move(transfer), answer);
  if (t.notAPicture || (answer.Ok() && t.start.size() < t.job.signature.size()))
    return Retire(std::move(transfer), FailedWith(Outcome::Rejected, NotAPicture(url, t.start, answer)));
  if (!answer.Ok())
    return Retire(std::move(transfer), FailedWith(Outcome::Failed, FailureWhereTheFileIs(answer, url, m_options.caFile)));
  Commit(std::move(transfer), answer);
}

// A conditional GET that brought no body to keep: the file stays as it was.
// It stands for the HEAD too, so no answer and no file are taken as a
// HEAD's would be.
void FetchEngine::OnConditionalAnswered(std::unique_ptr<Transfer> transfer, const HttpResponse& answer) {
  const QString& url = transfer->job.url;
  if (!answer.answered) return HostGone(std::move(transfer), answer);
  if (answer.status == 304) {
    // Headers that broke off would give the file a wrong freshness.
    if (!answer.error.isEmpty())
      return Retire(std::move(transfer), FailedWith(Outcome::Failed, {answer.errorKind, url, {}, {}, answer.error}));
    return Retire(std::move(transfer), {Outcome::NotModified, {}, {}, answer.cache});
  }
  if (answer.status == 302 && !transfer->redirected) return Redirect(std::move(transfer), answer);
  if (answer.status == 302)
    return Retire(std::move(transfer), FailedWith(Outcome::Failed, FailureWhereTheFileIs(answer, url, m_options.caFile)));
  Retire(std::move(transfer), {Outcome::NotOnServer, {}});
}

void FetchEngine::Commit(std::unique_ptr<Transfer> transfer, const HttpResponse& answer) {
  Transfer& t = *transfer;
  // An empty body never reached the sink, so a conditional GET has no file yet.
  if (!t.file && !OpenFile(t)) return Retire(std::move(transfer), FailedWith(Outcome::Failed, *t.openFailure));
  // The network slot is free now; the file is put on disk meanwhile.
  Release(t);
  if (!m_committer) m_committer = std::make_unique<Committer>([this] { m_transport.Wake(); });
  m_committing.emplace(t.id, Committing{std::move(t.body), answer.cache});
  m_committer->Submit(t.id, std::move(t.file), t.job.path);
}

void FetchEngine::OnCommitted(JobId id, const std::optional<Failure>& failure) {
  const auto found = m_committing.find(id);
  if (found == m_committing.end()) return;
  Result result = failure ? FailedWith(Outcome::Failed, *failure)
                          : Result{Outcome::Written, {}, std::move(found->second.body), found->second.cache};
  m_committing.erase(found);
  Finish(id, std::move(result));
}

