#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <vector>

// A small HTTPS/1.1 server on 127.0.0.1 for the demo and for the tests, with a
// certificate authority made on the spot. Not a production server: it exists
// so that the viewer can be tried and tested against real TLS without the
// internet.
namespace demo {

// A fresh certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost. Throws std::runtime_error when OpenSSL fails.
struct Certificates {
  QByteArray caPem;
  QByteArray serverCertPem;
  QByteArray serverKeyPem;

  static Certificates Make(const QString& authorityName = QStringLiteral("tileviewer test authority"));
  // Writes caPem to path; false when that fails.
  bool WriteCaFile(const QString& path) const;
};

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
  QByteArray method;  // "HEAD", "GET", ...
  QByteArray target;  // as sent: "/xyz/std/5/28/12.png"
  QByteArray version;  // "HTTP/1.1"
  HeaderList headers;  // in the order sent, names as sent
  int connection = 0;  // 1 for the first TLS connection the server accepted, 2 for the next, ...

  // The first header of that name, compared without regard to case; empty if none.
  QByteArray Header(const QByteArray& name) const;
};

// An informational answer (1xx) sent before the reply proper, such as 103
// Early Hints.
struct InterimReply {
  int status = 103;
  QByteArray reason = "Early Hints";
  HeaderList headers;
};

struct HttpReply {
  enum class Kind {
    Normal,
    CutShort,  // Content-Length of the whole body, half of it sent, then the connection closed
    Hold,      // nothing sent until Release() or Stop(), then sent as Normal
    NoAnswer,  // the request is read and nothing is ever sent back
    Drip,      // the head, then the body at dripBytesPerSecond, until it is sent or Stop()
    Endless,   // the head (no length), then the body again and again until the client goes or Stop()
  };
  int status = 200;
  QByteArray reason = "OK";
  HeaderList headers;  // Content-Length is added unless given here or a Transfer-Encoding is
  QByteArray body;     // not sent for HEAD, but counted in Content-Length
  Kind kind = Kind::Normal;
  bool closeAfter = false;  // send "Connection: close" and close after this reply
  int dripBytesPerSecond = 2;
  QList<InterimReply> interim = {};  // sent first, in order, with the reply
};

struct ServerOptions {
  // false: accept TCP connections and never start TLS, never answer.
  bool speakTls = true;
};

class TlsServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Starts listening on 127.0.0.1 at a free port. The handler runs on the
  // server's connection threads, one request at a time per connection.
  TlsServer(const Certificates& certificates, Handler handler, ServerOptions options = {});
  ~TlsServer();  // Stop()
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t Port() const;
  QString HostAndPort() const;  // "127.0.0.1:<port>"

  std::vector<HttpRequest> Requests() const;  // every request so far, in arrival order
  int ConnectionCount() const;                 // TCP connections accepted so far
  void ClearRequests();

  // The next times requests for target (of method, or of any when it is
  // empty) get reply, ahead of the handler; later ones go to the handler
  // again. Set anew for a target and method, it replaces what was left.
  void AnswerFirst(const QByteArray& target, int times, HttpReply reply, const QByteArray& method = {});
  // Requests for target (of method, or of any) so far.
  int RequestCount(const QByteArray& target, const QByteArray& method = {}) const;

  void Release();  // lets every held reply (and every later one) go
  void Stop();     // closes the listener and every connection; joins all threads

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace demo
