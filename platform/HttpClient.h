#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

#include "platform/FailureText.h"

namespace platform {

struct HttpOptions {
  QString userAgent;  // sent as is
  QString caFile;     // PEM bundle trusted besides the system's roots; empty: system roots only
  long connectTimeoutSeconds = 10;
  long stallTimeoutSeconds = 30;      // a transfer that moves no byte this long is abandoned
  long transferTimeoutSeconds = 60;   // no request takes longer than this, however it trickles
  qint64 maxBodyBytes = 16 << 20;     // a longer body is refused, or abandoned when it gets there
  int maxConnectionsPerHost = 2;      // for requests run many at once (FetchEngine)
  int maxRequestsPerHost = 8;         // in flight at once, multiplexed over HTTP/2
};

// The caching headers of an answer, as sent; empty where not sent.
struct CacheHeaders {
  QString cacheControl;  // every Cache-Control line of the answer, joined by ", "
  QString expires;
  QString date;
  QString etag;
  QString lastModified;
};

struct HttpResponse {
  bool answered = false;  // an HTTP status line arrived
  bool timedOut = false;  // the connect or stall limit ran out
  bool untrusted = false; // the peer's certificate did not verify, or nothing to verify it with
  bool tooLarge = false;  // the body would pass maxBodyBytes; none of it past the cap was taken
  bool stopped = false;   // the stop check said so
  bool refusedAddress = false;  // not an https address, or no address at all: nothing was sent
  QString contentType;    // of the last answer, as sent
  QString contentEncoding;  // of the last answer, as sent; empty when none
  qint64 contentLength = -1;  // as the last answer declared it; -1 when it did not
  long status = 0;
  QString statusLine;  // "HTTP/1.1 404 Not Found", without the line end
  QString location;    // the Location header of the answer, empty if none
  QString retryAfter;  // the Retry-After header of the last answer, as sent; empty if none
  CacheHeaders cache;  // of the last answer
  QString error;       // transport failure text, libcurl's (ours for the CA file and the cap); empty when it completed
  FailureKind errorKind = FailureKind::Other;  // what kind of failure error tells of

  // A complete answer with a status of 200 to 299.
  bool Ok() const { return answered && error.isEmpty() && status >= 200 && status <= 299; }
  // What went wrong at the address: an error status, else the transport's failure.
  Failure FailureAt(const QString& url) const;
  // Its text, a message a person can act on, naming the address.
  QString Describe(const QString& url) const { return FailureText(FailureAt(url)); }
};

// One libcurl easy handle, reused so that the connection stays open between
// requests. Not for use from two threads at once; give each thread its own
// client. Every client of the process shares one cookie store.
class HttpClient {
 public:
  // Called once from main() before any thread exists.
  static void GlobalInit();
  // How many cookies the process's store holds.
  static int StoredCookies();

  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpOptions& Options() const { return m_options; }

  // The body of a 2xx answer goes to sink as it arrives; a sink that returns
  // false aborts the transfer (reported as an error). The body of any other
  // answer never reaches the sink.
  using BodySink = std::function<bool(const char* data, size_t size)>;

  // Asked often during every transfer, from the thread that runs it; true
  // ends the transfer at once (within about a second while nothing moves).
  void SetStopCheck(std::function<bool()> stop);

  // What makes a request conditional; each goes on the one request it is
  // given to. Empty: not sent. A value holding a line break or any other
  // control character is not sent either (the request goes without it), so
  // that no outside text can add a header.
  struct Validators {
    QString ifNoneMatch;      // sent as If-None-Match
    QString ifModifiedSince;  // sent as If-Modified-Since
  };

  // Requests are run in a libcurl multi handle (FetchEngine): BeginRequest
  // sets up a HEAD (no sink) or GET on this client's libcurl easy handle and
  // returns it (a CURL*), which the caller then runs; EndRequest takes the
  // transfer's result code and gives the response. Never throws for what the
  // network or the server does; only what the sink threw is thrown again, by
  // EndRequest. One request at a time per client. Null when the request
  // could not be set up; failed then says why.
  void* BeginRequest(const QString& url, const BodySink* sink, HttpResponse& failed, const Validators& validators = {});
  HttpResponse EndRequest(int curlCode);

 private:
  struct Handle;
  HttpOptions m_options;
  std::unique_ptr<Handle> m_handle;
};

}  // namespace platform
