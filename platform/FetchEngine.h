#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/HttpClient.h"

namespace platform {

// Many files fetched at once over libcurl's multi interface, on the calling
// thread, each by the same sequence: HEAD; on 302 a second HEAD of its
// Location; then GET of the file's own address into a temporary file that
// replaces the file only after a complete 2xx answer. Requests to a host use
// at most maxConnectionsPerHost connections and have at most
// maxRequestsPerHost in flight, multiplexed over HTTP/2 where the server
// offers it (until a host has answered over HTTP/2, one request per
// connection). A free slot goes to the next file's HEAD before the GET of a
// file already answered, unless more GETs wait than the host has slots. A host that has not answered at all is not asked again until
// ForgetUnansweredHosts(): its other files come back as it did. A finished body is put on
// disk and renamed into place on a thread of its own, so the network goes
// on meanwhile; a job is Written only once its file is.
class FetchEngine {
 public:
  struct Job {
    QString url;           // the file's own address
    QString path;          // where its file goes
    QByteArray signature;  // the first bytes a kept body must have; empty: any
  };
  enum class Outcome {
    Written,      // the file is in place, whole
    NotOnServer,  // the HEAD was answered without the file (404 and the like)
    NoAnswer,     // the host did not answer the HEAD at all
    Untrusted,    // the host's certificate did not verify
    Rejected,     // the body did not start with the signature; nothing kept
    Failed,       // a failure past the HEAD; nothing kept
    Stopped,      // the stop check ended it; nothing kept
  };
  struct Result {
    Outcome outcome = Outcome::Failed;
    QString problem;  // all but Written and NotOnServer: what happened, naming the address or file
  };

  explicit FetchEngine(HttpOptions options);
  ~FetchEngine();
  FetchEngine(const FetchEngine&) = delete;
  FetchEngine& operator=(const FetchEngine&) = delete;

  const HttpOptions& Options() const { return m_options; }
  // Asked often while a Run goes on; true ends every transfer at once.
  void SetStopCheck(std::function<bool()> stop);

  // Runs every job and returns their results in the order given. done hears
  // of each job as it ends; idle runs between rounds of network work, at
  // least every 50 ms (a window keeps painting there).
  using Done = std::function<void(size_t index, const Result& result)>;
  using Idle = std::function<void()>;
  std::vector<Result> Run(const std::vector<Job>& jobs, const Done& done = {}, const Idle& idle = {});

  // Starts anew with every host, as for the next redraw.
  void ForgetUnansweredHosts() { m_unanswered.clear(); }
  // Asks every file of a host however the host did before (a bulk run
  // judges such hosts by a rule of its own).
  void SetAskEveryHost(bool every) { m_askEveryHost = every; }

 private:
  struct Multi;
  struct Transfer;
  class Committer;

  HttpOptions m_options;
  std::function<bool()> m_stop;
  std::unique_ptr<Multi> m_multi;
  std::unique_ptr<Committer> m_committer;  // puts finished files on disk off the fetch path
  std::vector<std::unique_ptr<HttpClient>> m_idleClients;  // kept for their handles' sessions
  std::map<QString, Result> m_unanswered;                   // by host and port
  std::set<QString> m_multiplexed;  // hosts last heard over HTTP/2: up to maxRequestsPerHost at once
  bool m_askEveryHost = false;
};

}  // namespace platform
