#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/FailureText.h"
#include "platform/HttpClient.h"
#include "platform/Transport.h"

// Many tile files fetched at once over the platform's transport, each by
// the same sequence: HEAD; on 302 a second HEAD of its Location; then GET of the
// file's own address into a temporary file that replaces the file only after
// a complete 2xx answer. A file already in place that comes with a validator
// is asked by one conditional GET instead, without a HEAD; a 302 to it takes
// the same second HEAD before the GET is sent once more. Requests to a host
// use at most maxConnectionsPerHost connections and have at most
// maxRequestsPerHost in flight, multiplexed over HTTP/2 where the server
// offers it (until a host has answered over HTTP/2, one request per
// connection). A free slot goes to the next file's HEAD (or conditional GET)
// before the GET of a file already answered, unless more GETs wait than the
// host has slots. A host that has not answered at all is not asked again for
// 30 seconds, or until ForgetUnansweredHosts(): its other files come back as
// it did. A finished body is put on disk and renamed into place on a thread
// of its own, so the network goes on meanwhile; a job is Written only once
// its file is.
//
// The engine keeps its jobs between calls: its owner adds and drops them and
// moves them on turn by turn with Pump, all from one thread; only Wake() may
// be called from another. Run does the same for a list of jobs and returns
// when all have ended. Destroying the engine ends every transfer at once and
// leaves no temporary file; files already whole are still put in place.
class FetchEngine {
 public:
  struct Job {
    QString url;            // the file's own address
    QString path;           // where its file goes
    QByteArray signature;   // the first bytes a kept body must have; empty: any
    bool keepBody = false;  // Written: the result carries the file's bytes too
    // The validators of a file already in place. Either one makes the job a
    // single conditional GET (no HEAD): 304 is NotModified and leaves the
    // file as it is; a new 2xx body replaces it as any GET's does.
    QString ifNoneMatch = {};      // sent as If-None-Match: the ETag the file came with
    QString ifModifiedSince = {};  // sent as If-Modified-Since: an HTTP date
  };
  enum class Outcome {
    Written,      // the file is in place, whole
    NotOnServer,  // the HEAD or conditional GET was answered without the file (404 and the like)
    NoAnswer,     // the host did not answer the HEAD or conditional GET at all
    Untrusted,    // the host's certificate did not verify
    Rejected,     // the body did not start with the signature; nothing kept
    Failed,       // a failure past the HEAD; nothing kept
    Stopped,      // the stop check ended it; nothing kept
    NotModified,  // a conditional GET was answered 304; the file is as it was
  };
  // The last answer a job got, whatever came of it: what asking again needs
  // to know of it.
  struct LastAnswer {
    long status = 0;       // 0: no status line came
    QString statusLine;    // "HTTP/1.1 503 Service Unavailable"
    QString retryAfter;    // its Retry-After, as sent; empty if none
    QString date;          // its Date, as sent; empty if none
  };
  struct Result {
    Outcome outcome = Outcome::Failed;
    QString problem;  // all but Written, NotModified and NotOnServer: what happened, naming the address or file
    QByteArray body = {};  // Written with keepBody: exactly the bytes of the file
    platform::CacheHeaders cache = {};  // Written and NotModified: of the answer that settled it
    platform::Failure failure = {};     // a failure's kind and what it names; problem is its text
    LastAnswer last = {};               // all but Written: the answer it ended with, if one came
  };
  using JobId = std::uint64_t;

  explicit FetchEngine(platform::HttpOptions options);
  ~FetchEngine();  // ends every transfer at once; no done call
  FetchEngine(const FetchEngine&) = delete;
  FetchEngine& operator=(const FetchEngine&) = delete;

  const platform::HttpOptions& Options() const { return m_options; }
  // Asked at every turn and often during transfers; true ends every job as
  // Stopped at once, keeping nothing of those under way.
  void SetStopCheck(std::function<bool()> stop);

  // Queues a job; it starts at a later Pump. Ids are never reused.
  JobId Add(Job job);
  // A job none of whose requests has been sent yet (still queued), or whose
  // HEAD was answered and whose GET has not started, goes without a done
  // call: true. A job under way, or one unknown, is left as it is: false.
  bool Drop(JobId id);
  // Dropped where it can be; a job under way goes too once its current
  // request ends: after its HEAD no GET is sent, and a GET in flight still
  // puts its file in place. Either way no done call comes for it.
  void Forget(JobId id);
  // One turn: starts what the caps allow, moves the transfers on, takes the
  // files put in place, and calls done for each job that ended (done may Add
  // and Drop). Then, unless a job ended, waits at most timeoutMs for the
  // network, a file put in place, or Wake().
  using Ended = std::function<void(JobId id, const Result& result)>;
  void Pump(int timeoutMs, const Ended& done);
  // Nothing queued, waiting for its GET, in flight or being put in place.
  bool Idle() const;
  // From any thread: ends the wait of a Pump under way, or of the next one.
  void Wake();

  // Runs every job and returns their results in the order given; for an
  // engine with nothing else to do. done hears of each job as it ends; idle
  // runs between rounds of network work, at least every 50 ms (a window
  // keeps painting there).
  using Done = std::function<void(size_t index, const Result& result)>;
  using Between = std::function<void()>;
  std::vector<Result> Run(const std::vector<Job>& jobs, const Done& done = {}, const Between& idle = {});

  // Starts anew with every host, as for the next redraw.
  void ForgetUnansweredHosts() { m_unanswered.clear(); }
  // Asks every file of a host however the host did before (a bulk run
  // judges such hosts by a rule of its own).
  void SetAskEveryHost(bool every) { m_askEveryHost = every; }
  // How long a host that did not answer is left alone (30 s unless set).
  void SetUnansweredMemory(std::chrono::milliseconds memory) { m_unansweredMemory = memory; }
  // The hosts left alone now, as their addresses name them ("host" or "host:port").
  std::vector<QString> UnansweredHosts() const;

 private:
  struct Transfer;
  class Committer;
  struct Queued {
    Job job;
    QString host;  // parsed once: the queue is gone through at every turn
  };
  struct Committing {
    QByteArray body;  // kept, if asked
    platform::CacheHeaders cache;
  };
  struct Unanswered {
    Result result;  // what each of its files gets meanwhile
    QString name;
    std::chrono::steady_clock::time_point since;
  };

  // The events of a turn.
  void StartQueued();
  void OnTransferDone(platform::Transport::Answer answer);
  void OnHeadAnswered(std::unique_ptr<Transfer> transfer, const platform::HttpResponse& answer);
  void OnGetAnswered(std::unique_ptr<Transfer> transfer, const platform::HttpResponse& answer);
  void OnConditionalAnswered(std::unique_ptr<Transfer> transfer, const platform::HttpResponse& answer);
  bool OnBodyChunk(Transfer& transfer, const char* data, size_t size);
  void OnCommitted(JobId id, const std::optional<platform::Failure>& failure);

  void StartGets(bool onlyBacklog);
  void StartHeads();
  void Begin(std::unique_ptr<Transfer> transfer, const QString& url, const platform::HttpClient::BodySink* sink);
  void StartGet(std::unique_ptr<Transfer> transfer);
  bool OpenFile(Transfer& transfer);
  void Redirect(std::unique_ptr<Transfer> transfer, const platform::HttpResponse& answer);
  void HostGone(std::unique_ptr<Transfer> transfer, const platform::HttpResponse& answer);
  void Commit(std::unique_ptr<Transfer> transfer, const platform::HttpResponse& answer);
  void AwaitGet(std::unique_ptr<Transfer> transfer);
  void Acquire(Transfer& transfer);
  void Release(Transfer& transfer);
  void Retire(std::unique_ptr<Transfer> transfer, Result result);
  void Finish(JobId id, Result result);
  // Ends every transfer under way at once; told: each as Stopped.
  void AbandonTransfers(bool told);
  bool Stopping() const;
  // A result without asking: the engine is stopping, or the host did not answer.
  std::optional<Result> Unaskable(const QString& host);
  int CapOf(const QString& host) const;

  platform::HttpOptions m_options;
  std::function<bool()> m_stop;
  platform::Transport m_transport;
  std::unique_ptr<Committer> m_committer;  // puts finished files on disk off the fetch path; wakes the transport
  std::map<QString, Unanswered> m_unanswered;               // by host and port
  std::chrono::milliseconds m_unansweredMemory{30000};
  std::set<QString> m_multiplexed;  // hosts last heard over HTTP/2: up to maxRequestsPerHost at once
  bool m_askEveryHost = false;

  JobId m_lastId = 0;
  std::set<JobId> m_forgotten;  // under way, no longer wanted
  std::map<JobId, Queued> m_queued;  // by id, which is the order they came in
  // Answered HEADs whose GET has not started, oldest first, and their count per host.
  std::deque<std::unique_ptr<Transfer>> m_headed;
  std::map<QString, int> m_waitingGets;
  std::map<QString, int> m_inFlight;                     // requests per host
  std::map<platform::Transport::RequestId, std::unique_ptr<Transfer>> m_active;
  std::map<JobId, Committing> m_committing;
  std::vector<std::pair<JobId, Result>> m_ended;         // this turn's, told at its end
};

