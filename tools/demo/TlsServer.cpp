/*
 * Makes an EC certificate authority with a server certificate, then answers HTTP/1.1 over TLS with
 * blocking OpenSSL calls, one thread a connection. An accept thread hands new sockets to Serve(),
 * which does the handshake and lets ServeHttp() loop: read a request, record it, pick a scripted
 * or handler reply, write it in the manner its kind asks for. The threads share one State, whose
 * mutex guards the request log, the scripts and the connection list. Stop() first joins the accept
 * thread, then shuts the sockets down and joins their threads, an order that keeps new connections
 * from slipping in behind it.
 */
#include "tools/demo/TlsServer.h"

#include <QSaveFile>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace demo {
namespace {

// Turns an OpenSSL free function into a deleter without state, so that the pointers below free
// their objects on any way out, including the exceptions thrown by FailOpenSsl().
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, FreeWith<X509_free>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using BigNumPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, FreeWith<SSL_free>>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, FreeWith<BIO_meth_free>>;

// Sole owner of a descriptor, closed when the object ends or takes another; it serves for the pipe
// ends as well as for sockets. -1 stands for none, so Reset(-1) just closes.
class Socket {
 public:
  explicit Socket(int fd = -1) : m_fd(fd) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int Fd() const { return m_fd; }
  void Reset(int fd) {
    Close();
    m_fd = fd;
  }

 private:
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int m_fd;
};

// Reports the oldest error in OpenSSL's queue, then empties the queue. The queue belongs to the
// thread, and leftovers would otherwise be blamed on a later call.
[[noreturn]] void FailOpenSsl(const std::string& what) {
  std::string message = "OpenSSL failed at " + what;
  if (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

// Call it straight after the failed system call, while errno still holds that call's error.
[[noreturn]] void FailSystem(const std::string& what) {
  throw std::runtime_error("TLS server: " + what + ": " + std::strerror(errno));
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) FailOpenSsl("making an EC P-256 key");
  return key;
}

// cert must already have its public key, and issuer its own key identifier: the "hash" and
// "keyid:always" values are worked out from them. The context has no configuration database, so
// value has to be complete in itself.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || !X509_add_ext(cert, extension.get(), -1)) FailOpenSsl(std::string("adding the extension ") + value);
}

// issuer null: self-signed by key.
CertPtr NewCertificate(const QString& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                       const std::vector<std::pair<int, const char*>>& extensions) {
  CertPtr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) FailOpenSsl("making a certificate");

  // Random positive serials, so that a new authority never repeats an old one's.
  BigNumPtr serial(BN_new());
  // With the top bit forced on, the number lies between 2^126 and 2^127 - 1: never zero, and
  // always 16 bytes when encoded, with no extra byte for the sign.
  if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    FailOpenSsl("making a serial number");
  }
  // A few days back, so that a clock a little behind still accepts it.
  constexpr long kDay = 24L * 60 * 60;
  // Both ends count from now, so the certificate spans 368 days in all: 3 behind and 365 ahead.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3 * kDay) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365 * kDay)) {
    FailOpenSsl("setting the validity");
  }

  const QByteArray name = commonName.toUtf8();
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.constData()),
                                  static_cast<int>(name.size()), -1, 0) ||
      !X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) ||
      !X509_set_pubkey(cert.get(), key)) {
    FailOpenSsl("naming the certificate");
  }
  // The extensions come after the public key, which the key identifiers are hashed from, and
  // before the signature, which covers them. A self-signed certificate is its own issuer here.
  for (const auto& [nid, value] : extensions) AddExtension(cert.get(), issuer ? issuer : cert.get(), nid, value);
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) FailOpenSsl("signing the certificate");
  return cert;
}

// Copies the bytes out, because the memory belongs to the BIO and goes when the caller's BioPtr
// does.
QByteArray MemoryText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? QByteArray(data, static_cast<qsizetype>(size)) : QByteArray();
}

QByteArray CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) FailOpenSsl("writing a certificate");
  return MemoryText(bio.get());
}

// Writes the key without a cipher or passphrase, so the constructor of TlsServer can load it with
// no password prompt.
QByteArray KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    FailOpenSsl("writing a key");
  }
  return MemoryText(bio.get());
}

// A socket BIO that sends with MSG_NOSIGNAL: a client that goes away while we
// write must cost an error, not a SIGPIPE that ends the process.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// Returns the bytes taken, possibly fewer than size, or -1. An interrupted call is repeated here,
// and since accepted sockets block, no retry flag is ever set: OpenSSL takes -1 as the end of the
// connection.
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t sent = ::send(SocketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno != EINTR) return -1;
  }
}

// 0 means the peer has closed its side; otherwise the same rules as for BioWrite() hold.
int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t received = ::recv(SocketOf(bio), data, static_cast<size_t>(size), 0);
    if (received >= 0) return static_cast<int>(received);
    if (errno != EINTR) return -1;
  }
}

// OpenSSL flushes the BIO during the handshake and gives up unless that reports success. Nothing
// is buffered here, so there is nothing to do for it; other commands are answered with 0, not
// supported.
long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Built once, on first use, even when several connection threads arrive together, and kept until
// the process ends because the BIOs made from it point to it. It has no destroy callback, so
// freeing such a BIO leaves the descriptor open for its Socket to close.
const BIO_METHOD* NoSignalSocketMethod() {
  static const BioMethodPtr method = [] {
    BioMethodPtr made(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE"));
    if (made) {
      BIO_meth_set_write(made.get(), BioWrite);
      BIO_meth_set_read(made.get(), BioRead);
      BIO_meth_set_ctrl(made.get(), BioControl);
    }
    return made;
  }();
  return method.get();
}

bool SameName(const QByteArray& a, const QByteArray& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

constexpr qsizetype kMaxRequestHead = 64 * 1024;
constexpr qint64 kMaxRequestBody = qint64(1) << 30;

// closeAfter is what the client asked for; ServeHttp() joins it with the wish of the reply.
struct ParsedRequest {
  HttpRequest request;
  bool closeAfter = false;
};

// Strict digits only; nullopt for anything else or above the limit.
std::optional<qint64> ParseLength(const QByteArray& text) {
  const QByteArray digits = text.trimmed();
  if (digits.isEmpty()) return std::nullopt;
  qint64 value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value cannot overflow however long the text is. 1073741824,
    // exactly the limit, passes; 1073741825 does not.
    if (value > kMaxRequestBody) return std::nullopt;
  }
  return value;
}

// nullopt: not a request we understand; the connection is closed then.
std::optional<ParsedRequest> ParseHead(const QByteArray& head) {
  // head comes without its closing blank line. "GET / HTTP/1.1\r\nHost: a" splits into two lines,
  // the first still ending in '\r', which stripCr takes off.
  const QList<QByteArray> lines = head.split('\n');
  if (lines.isEmpty()) return std::nullopt;
  const auto stripCr = [](QByteArray line) {
    if (line.endsWith('\r')) line.chop(1);
    return line;
  };
  const QList<QByteArray> parts = stripCr(lines.front()).split(' ');
  // Exactly two single spaces are accepted: a doubled space makes a fourth, empty part, and the
  // request is refused.
  if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty() || !parts[2].startsWith("HTTP/")) {
    return std::nullopt;
  }
  ParsedRequest parsed;
  parsed.request.method = parts[0];
  parsed.request.target = parts[1];
  parsed.request.version = parts[2];
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = stripCr(lines[i]);
    if (line.isEmpty()) continue;
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) return std::nullopt;
    parsed.request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
  }
  const QByteArray connection = parsed.request.Header("Connection").toLower();
  // HTTP/1.0 closes unless the client asks to keep the connection; other versions keep it unless
  // the client asks to close.
  parsed.closeAfter = parsed.request.version == "HTTP/1.0" ? !connection.contains("keep-alive")
                                                           : connection.contains("close");
  return parsed;
}

// Builds what goes out in one write: interim answers, head, and the body where it is sent whole or
// cut. For Drip and Endless the body is left out, and ServeHttp() sends it afterwards.
QByteArray ReplyBytes(const HttpReply& reply, const HttpRequest& request, bool close) {
  QByteArray out;
  for (const InterimReply& interim : reply.interim) {
    out += "HTTP/1.1 " + QByteArray::number(interim.status) + ' ' + interim.reason + "\r\n";
    for (const auto& [name, value] : interim.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
  }
  out += "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reply.reason + "\r\n";
  // An endless body has no length; a chunked one is framed by the handler.
  bool hasLength = reply.kind == HttpReply::Kind::Endless;
  bool hasConnection = false;
  for (const auto& [name, value] : reply.headers) {
    hasLength = hasLength || SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding");
    hasConnection = hasConnection || SameName(name, "Connection");
    out += name + ": " + value + "\r\n";
  }
  // Counts the whole body even if less of it follows. That keeps the length right for HEAD and
  // makes CutShort visible: a body of 10 bytes is announced as 10, and 5 are sent.
  if (!hasLength) out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
  if (close && !hasConnection) out += "Connection: close\r\n";
  out += "\r\n";
  if (request.method != "HEAD" && reply.kind != HttpReply::Kind::Drip && reply.kind != HttpReply::Kind::Endless) {
    out += reply.kind == HttpReply::Kind::CutShort ? reply.body.left(reply.body.size() / 2) : reply.body;
  }
  return out;
}

}  // namespace

QByteArray HttpRequest::Header(const QByteArray& name) const {
  for (const auto& [headerName, value] : headers) {
    if (SameName(headerName, name)) return value;
  }
  return {};
}

// The authority signs itself with its own key, and the server certificate is signed with that same
// key. The authority's private key is not among the results and is freed on return, so no further
// certificate can be signed by it.
Certificates Certificates::Make(const QString& authorityName) {
  const KeyPtr caKey = NewKey();
  const CertPtr ca = NewCertificate(authorityName, caKey.get(), nullptr, caKey.get(),
                                    {{NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"}});
  const KeyPtr serverKey = NewKey();
  const CertPtr server = NewCertificate(QStringLiteral("localhost"), serverKey.get(), ca.get(), caKey.get(),
                                        {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_ext_key_usage, "serverAuth"},
                                         {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                         {NID_subject_key_identifier, "hash"},
                                         {NID_authority_key_identifier, "keyid:always"}});
  Certificates made;
  made.caPem = CertificatePem(ca.get());
  made.serverCertPem = CertificatePem(server.get());
  made.serverKeyPem = KeyPem(serverKey.get());
  return made;
}

// QSaveFile writes to a temporary file and renames it on commit(), so a failure on the way leaves
// whatever was at path before.
bool Certificates::WriteCaFile(const QString& path) const {
  QSaveFile file(path);
  // flush() first: Qt 6.4's commit() reports success when its last flush fails.
  return file.open(QIODevice::WriteOnly) && file.write(caPem) == caPem.size() && file.flush() && file.commit();
}

// Lives on the heap behind TlsServer, so the references held by the threads stay valid. handler,
// options, context and port are set before the accept thread starts and only read afterwards,
// which is why they need no lock.
struct TlsServer::State {
  // Held by pointer in the list, so that its thread can keep a reference to it. finished is the
  // last thing that thread sets, and joining it after that takes no noticeable time.
  struct Connection {
    Socket socket;
    int serial = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  // Called from several connection threads at once and without the mutex, so it must guard any
  // state of its own.
  Handler handler;
  ServerOptions options;
  SslCtxPtr context;
  Socket listener;
  Socket wakeRead;  // a byte here tells the accept thread to end
  Socket wakeWrite;
  std::uint16_t port = 0;
  std::thread acceptThread;
  // Atomic because the loops read it without the mutex; Stop() sets it and nothing clears it.
  std::atomic<bool> stopping{false};
  std::mutex stopMutex;  // Stop() from two threads at once

  mutable std::mutex mutex;  // everything below
  std::condition_variable releasedChanged;
  // Never goes back to false, so once Release() was called a Hold reply no longer waits.
  bool released = false;
  std::vector<HttpRequest> requests;
  int connectionCount = 0;
  std::list<std::unique_ptr<Connection>> connections;
  struct Scripted {
    int left = 0;
    HttpReply reply;
  };
  std::map<std::pair<QByteArray, QByteArray>, Scripted> scripted;  // by target and method ("" for any)

  // A reply set ahead of the handler for this request, spending one of its times.
  std::optional<HttpReply> TakeScripted(const HttpRequest& request);  // with mutex held

  void AcceptLoop();
  void ReapFinished();  // with mutex held
  void Serve(Connection& connection);
  void ServeHttp(SSL* ssl, int serial);
  std::optional<ParsedRequest> ReadRequest(SSL* ssl, QByteArray& buffer);
  static bool WriteAll(SSL* ssl, const QByteArray& bytes);
};

// Runs on the accept thread until Stop() writes to the pipe. poll() has no timeout, so the pipe is
// what ends an idle wait.
void TlsServer::State::AcceptLoop() {
  while (!stopping) {
    pollfd watched[2] = {{listener.Fd(), POLLIN, 0}, {wakeRead.Fd(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if ((watched[0].revents & POLLIN) == 0) continue;
    // The listener does not block, so a client that vanished between poll() and here gives an
    // error instead of a wait that the pipe could not end. The accepted socket does block on
    // Linux, as Serve() needs.
    const int fd = ::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give the connections a moment to end instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake = {wakeRead.Fd(), POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
      continue;
    }
    // Replies go out as soon as they are written: with Nagle's algorithm the
    // last piece of a body waits for the client's delayed acknowledgement.
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    auto connection = std::make_unique<Connection>();
    connection->socket.Reset(fd);
    std::lock_guard lock(mutex);
    // Ended connections are collected only when a new one arrives, or in Stop(); until then their
    // descriptors stay open.
    ReapFinished();
    // Returning here drops the new connection, whose Socket closes the descriptor.
    if (stopping) return;
    connection->serial = ++connectionCount;
    // Taken before the move, which leaves connection empty. The object itself stays where it is.
    Connection& added = *connection;
    connections.push_back(std::move(connection));
    try {
      added.thread = std::thread([this, &added] {
        Serve(added);
        added.finished = true;
      });
    } catch (const std::system_error&) {
      // Without a thread nobody would serve the client, so the entry goes and its socket closes.
      // Its serial number stays used up.
      connections.pop_back();
    }
  }
}

// A connection's socket is closed only here or in Stop(), after its thread
// ended, so that Stop() never shuts down a descriptor number reused elsewhere.
void TlsServer::State::ReapFinished() {
  for (auto it = connections.begin(); it != connections.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

// The body of a connection's thread. It does not close the socket, which belongs to the
// Connection.
void TlsServer::State::Serve(Connection& connection) {
  const int fd = connection.socket.Fd();
  if (!options.speakTls) {
    // Without TLS, what the client sends is read and dropped until it closes or Stop() shuts the
    // socket down.
    char discard[4096];
    while (::recv(fd, discard, sizeof discard, 0) > 0) {
    }
    return;
  }
  SslPtr ssl(SSL_new(context.get()));
  BIO* bio = ssl ? BIO_new(NoSignalSocketMethod()) : nullptr;
  if (!bio) {
    ERR_clear_error();
    return;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // OpenSSL refuses to read from or write to a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // Hands the BIO over to ssl for both directions; from here on SSL_free() frees it, so it must
  // not be freed separately.
  SSL_set_bio(ssl.get(), bio, bio);
  if (SSL_accept(ssl.get()) == 1) ServeHttp(ssl.get(), connection.serial);
  ERR_clear_error();
  ::shutdown(fd, SHUT_RDWR);
}

// Serves the requests of one connection in turn. buffer lives across the rounds because a client
// may send the next request before it has the answer to this one.
void TlsServer::State::ServeHttp(SSL* ssl, int serial) {
  QByteArray buffer;
  for (;;) {
    std::optional<ParsedRequest> parsed = ReadRequest(ssl, buffer);
    if (!parsed) return;
    parsed->request.connection = serial;
    std::optional<HttpReply> scriptedReply;
    {
      std::lock_guard lock(mutex);
      // Recorded before the reply is sent, so a client that has its answer finds the request in
      // Requests(). The script is drawn under the same lock, so two connections cannot spend the
      // same turn.
      requests.push_back(parsed->request);
      scriptedReply = TakeScripted(parsed->request);
    }
    HttpReply reply;
    try {
      // The mutex is free by now: a slow handler holds up only its own connection, and it may
      // itself call Requests() or RequestCount().
      reply = scriptedReply ? *scriptedReply : handler(parsed->request);
    } catch (const std::exception& e) {
      reply = HttpReply{500, "Internal Server Error", {}, QByteArray("handler failed: ") + e.what()};
    }
    if (reply.kind == HttpReply::Kind::Hold) {
      std::unique_lock lock(mutex);
      releasedChanged.wait(lock, [this] { return released || stopping; });
      reply.kind = HttpReply::Kind::Normal;
    }
    if (reply.kind == HttpReply::Kind::NoAnswer) {
      // Keep the connection open and silent until the client or Stop() ends it.
      char discard[4096];
      while (SSL_read(ssl, discard, sizeof discard) > 0) {
      }
      return;
    }
    // An endless body has no length, so only the end of the connection can mark its end.
    const bool close = reply.closeAfter || parsed->closeAfter || reply.kind == HttpReply::Kind::Endless;
    if (!WriteAll(ssl, ReplyBytes(reply, parsed->request, close))) return;
    if (parsed->request.method != "HEAD" && reply.kind == HttpReply::Kind::Drip) {
      // At least 1, as the pause divides by it. 2 bytes a second give a pause of 500 ms before
      // each byte, 3 give 333; above 1000 the pause rounds down to 0.
      const int perSecond = std::max(1, reply.dripBytesPerSecond);
      for (qsizetype sent = 0; sent < reply.body.size(); ++sent) {
        {
          // A sleep that Stop() can cut short. Release() wakes it too, but the predicate looks
          // only at stopping, so the wait goes on.
          std::unique_lock lock(mutex);
          if (releasedChanged.wait_for(lock, std::chrono::milliseconds(1000 / perSecond), [this] { return stopping.load(); }))
            return;
        }
        if (!WriteAll(ssl, reply.body.mid(sent, 1))) return;
      }
    }
    if (parsed->request.method != "HEAD" && reply.kind == HttpReply::Kind::Endless) {
      // An empty body must not enter the loop: writing nothing succeeds at once, and the thread
      // would spin until Stop().
      while (!stopping && !reply.body.isEmpty() && WriteAll(ssl, reply.body)) {
      }
      return;
    }
    if (reply.kind == HttpReply::Kind::CutShort) return;  // no close_notify: the connection just breaks
    if (close) {
      SSL_shutdown(ssl);
      return;
    }
  }
}

// An entry for the exact method goes before the one for any method. With one reply left for GET
// and two for "", three GETs use the GET entry once and then the other twice; the fourth goes to
// the handler. Used-up entries stay in the map at 0 and are passed over.
std::optional<HttpReply> TlsServer::State::TakeScripted(const HttpRequest& request) {
  for (const QByteArray& method : {request.method, QByteArray()}) {
    const auto found = scripted.find({request.target, method});
    if (found == scripted.end() || found->second.left <= 0) continue;
    --found->second.left;
    return found->second.reply;
  }
  return std::nullopt;
}

// Takes one request off the front of buffer, reading more only when needed, and leaves the bytes
// behind it for the next call. nullopt covers a closed connection as well as a refused request;
// ServeHttp() ends the connection for either.
std::optional<ParsedRequest> TlsServer::State::ReadRequest(SSL* ssl, QByteArray& buffer) {
  char chunk[16 * 1024];
  qsizetype headEnd = -1;
  while ((headEnd = buffer.indexOf("\r\n\r\n")) < 0) {
    if (buffer.size() > kMaxRequestHead) return std::nullopt;
    const int received = SSL_read(ssl, chunk, sizeof chunk);
    if (received <= 0) return std::nullopt;
    buffer.append(chunk, received);
  }
  std::optional<ParsedRequest> parsed = ParseHead(buffer.left(headEnd));
  // Drops the head with its four closing bytes, so buffer now starts at the body, if there is one.
  buffer.remove(0, headEnd + 4);
  if (!parsed) return std::nullopt;
  if (!parsed->request.Header("Transfer-Encoding").isEmpty()) return std::nullopt;  // no chunked bodies here

  // A body is read past and forgotten.
  const QByteArray lengthText = parsed->request.Header("Content-Length");
  if (!lengthText.isEmpty()) {
    const std::optional<qint64> length = ParseLength(lengthText);
    if (!length) return std::nullopt;
    qint64 remaining = *length;
    // The body may have come in part with the head. With a length of 10 and 4 bytes buffered, 6
    // are still to be read; with 15 buffered, 10 go and 5 stay as the start of the next request.
    const qsizetype buffered = static_cast<qsizetype>(std::min<qint64>(remaining, buffer.size()));
    buffer.remove(0, buffered);
    remaining -= buffered;
    while (remaining > 0) {
      // Never asks for more than the rest of the body, since bytes of a following request would be
      // lost in chunk.
      const int received = SSL_read(ssl, chunk, static_cast<int>(std::min<qint64>(remaining, sizeof chunk)));
      if (received <= 0) return std::nullopt;
      remaining -= received;
    }
  }
  return parsed;
}

// False once the client is gone or Stop() has shut the socket down. SSL_write() takes an int, so
// long bodies go in pieces of 1 MiB: 2.5 MiB takes three calls. Empty bytes succeed without a
// call.
bool TlsServer::State::WriteAll(SSL* ssl, const QByteArray& bytes) {
  constexpr qsizetype kPiece = 1 << 20;
  for (qsizetype done = 0; done < bytes.size();) {
    const int piece = static_cast<int>(std::min(kPiece, bytes.size() - done));
    const int written = SSL_write(ssl, bytes.constData() + done, piece);
    if (written <= 0) return false;
    done += written;
  }
  return true;
}

// Throws std::runtime_error when a step fails. The thread is started last, so up to then a failure
// only has to free State, with no thread using it.
TlsServer::TlsServer(const Certificates& certificates, Handler handler, ServerOptions options)
    : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.handler = std::move(handler);
  s.options = options;

  s.context.reset(SSL_CTX_new(TLS_server_method()));
  if (!s.context || !SSL_CTX_set_min_proto_version(s.context.get(), TLS1_2_VERSION)) FailOpenSsl("making the TLS context");
  BioPtr certBio(BIO_new_mem_buf(certificates.serverCertPem.constData(), static_cast<int>(certificates.serverCertPem.size())));
  const CertPtr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  BioPtr keyBio(BIO_new_mem_buf(certificates.serverKeyPem.constData(), static_cast<int>(certificates.serverKeyPem.size())));
  const KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The context takes its own references to the certificate and the key, so the local pointers may
  // free theirs. The last check catches a key that does not belong to the certificate.
  if (!cert || !key || !SSL_CTX_use_certificate(s.context.get(), cert.get()) ||
      !SSL_CTX_use_PrivateKey(s.context.get(), key.get()) || !SSL_CTX_check_private_key(s.context.get())) {
    FailOpenSsl("loading the server certificate and key");
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) FailSystem("pipe");
  s.wakeRead.Reset(wake[0]);
  s.wakeWrite.Reset(wake[1]);

  s.listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.listener.Fd() < 0) FailSystem("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname() below tells which.
  address.sin_port = 0;
  if (::bind(s.listener.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    FailSystem("bind to 127.0.0.1");
  }
  if (::listen(s.listener.Fd(), SOMAXCONN) != 0) FailSystem("listen");
  socklen_t length = sizeof address;
  if (::getsockname(s.listener.Fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) FailSystem("getsockname");
  s.port = ntohs(address.sin_port);

  s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
}

TlsServer::~TlsServer() { Stop(); }

std::uint16_t TlsServer::Port() const { return m_state->port; }

QString TlsServer::HostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(m_state->port); }

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<HttpRequest> TlsServer::Requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->requests;
}

int TlsServer::ConnectionCount() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->connectionCount;
}

// Leaves the connection count and the scripted replies as they are; RequestCount() starts again
// from 0.
void TlsServer::ClearRequests() {
  std::lock_guard lock(m_state->mutex);
  m_state->requests.clear();
}

// Replaces the entry whole, without adding to what was left; with times 0 the requests go to the
// handler.
void TlsServer::AnswerFirst(const QByteArray& target, int times, HttpReply reply, const QByteArray& method) {
  std::lock_guard lock(m_state->mutex);
  m_state->scripted[{target, method}] = {times, std::move(reply)};
}

int TlsServer::RequestCount(const QByteArray& target, const QByteArray& method) const {
  std::lock_guard lock(m_state->mutex);
  int count = 0;
  for (const HttpRequest& request : m_state->requests)
    if (request.target == target && (method.isEmpty() || request.method == method)) ++count;
  return count;
}

void TlsServer::Release() {
  std::lock_guard lock(m_state->mutex);
  m_state->released = true;
  m_state->releasedChanged.notify_all();
}

// May be called again: the accept thread is no longer joinable then, and the list is empty. Must
// not be called from the handler, whose own thread it would have to join. It cannot interrupt a
// handler either, and waits until that returns.
void TlsServer::Stop() {
  State& s = *m_state;
  std::lock_guard stopLock(s.stopMutex);
  if (s.acceptThread.joinable()) {
    s.stopping = true;
    const char byte = 0;
    // Nothing reads the byte back, so it ends the accept thread's long wait and its short pause
    // for descriptors alike.
    while (::write(s.wakeWrite.Fd(), &byte, 1) < 0 && errno == EINTR) {
    }
    s.acceptThread.join();
    s.listener.Reset(-1);
  }
  // Shutting a socket down wakes its thread wherever it blocks: in the
  // handshake, reading the next request, or writing; a held reply wakes by
  // the condition variable.
  std::list<std::unique_ptr<State::Connection>> ending;
  {
    std::lock_guard lock(s.mutex);
    // stopping was set before this lock was taken. A waiting reply therefore either sees it when
    // it checks its condition, or is already asleep and gets this call.
    s.releasedChanged.notify_all();
    for (const auto& connection : s.connections) ::shutdown(connection->socket.Fd(), SHUT_RDWR);
    // Moves the list out so that the joins below run without the mutex, which the ending threads
    // may still need. The sockets close when ending goes, after the joins.
    ending.swap(s.connections);
  }
  for (const auto& connection : ending) connection->thread.join();
}

}  // namespace demo
