#pragma once

#include <QByteArray>
#include <QStringList>
#include <curl/curl.h>
#include <memory>
#include <vector>

// The least a program can do to fetch tiles with libcurl: one easy handle,
// the connection kept open, bodies thrown away. What the worker is held against.
namespace bench {

class BareCurl {
 public:
  // Trusts caFile alone. Throws std::runtime_error when libcurl refuses.
  explicit BareCurl(const QByteArray& caFile);
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;

  // HEAD then GET of every address, or GET alone; throws std::runtime_error
  // naming the address for a failed transfer or an answer other than 200.
  void Fetch(const std::vector<QByteArray>& urls, bool withHead);
  // HEAD then GET of every address, each body written to its file as the
  // tile store writes it (a temporary file put in place when complete).
  void FetchToFiles(const std::vector<QByteArray>& urls, const QStringList& paths);

 private:
  struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  void Perform(const QByteArray& url, bool head, void* file = nullptr);

  std::unique_ptr<CURL, EasyCleanup> m_easy;
  char m_error[CURL_ERROR_SIZE] = {};
};

// The least a program can do to fetch tiles many at once: libcurl's multi
// interface, HEAD then GET of each address on one easy handle, at most
// inFlight such handles at once and connections connections to the host,
// HTTP/2 where offered; bodies thrown away. What the fetch engine is held against.
// Fetches warmUp first, opening the connections, and returns the seconds
// urls took after it. Throws std::runtime_error naming the address for a
// failed transfer or an answer other than 200.
double BareMultiFetch(const QByteArray& caFile, const std::vector<QByteArray>& warmUp,
                      const std::vector<QByteArray>& urls, int connections, int inFlight);

}  // namespace bench
