#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/HttpClient.h"

namespace platform {

// Carries many HTTP requests at once over one libcurl multi handle: HTTP/2
// multiplexed where a server offers it, at most maxConnectionsPerHost
// connections to a host and maxRequestsPerHost streams on each. What is
// asked, and when, is its owner's; the transport only carries, reusing its
// clients so that their connections and sessions stay open. One thread;
// only Wake() may be called from another.
class Transport {
 public:
  using RequestId = std::uint64_t;
  struct Answer {
    RequestId id = 0;
    HttpResponse response;
    int httpVersion = 0;  // 1 or 2 for an exchange that completed over that version; 0: not known
  };

  explicit Transport(HttpOptions options);
  ~Transport();  // abandons every request
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const HttpOptions& Options() const { return m_options; }
  // Asked often during every transfer; true ends them at once.
  void SetStopCheck(std::function<bool()> stop);

  // Starts a HEAD (no sink) or a GET at once; sink must live until its
  // answer or its abandoning. 0 when it cannot start; failed says why.
  RequestId Start(const QString& url, const HttpClient::BodySink* sink, const HttpClient::Validators& validators,
                  HttpResponse& failed);
  // Moves every request on; the answers of those that ended.
  std::vector<Answer> Perform();
  // Ends a request at once; no answer comes for it.
  void Abandon(RequestId id);
  // Waits at most timeoutMs for the network, or for Wake().
  void Poll(int timeoutMs);
  // From any thread: ends the wait of a Poll under way, or of the next one.
  void Wake();

 private:
  struct Multi;
  struct Active {
    void* easy;  // a CURL*, in the multi handle while the request runs
    std::unique_ptr<HttpClient> client;
  };

  HttpOptions m_options;
  std::function<bool()> m_stop;
  std::unique_ptr<Multi> m_multi;  // every easy handle leaves it before it goes
  std::vector<std::unique_ptr<HttpClient>> m_idleClients;
  std::map<RequestId, Active> m_active;
  RequestId m_lastId = 0;
};

}  // namespace platform
