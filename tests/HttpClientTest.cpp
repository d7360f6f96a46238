// The HTTPS client against the local TLS server: what goes on the wire, how
// answers and failures come back, the caching headers and the validators of
// a conditional request, cookies, connection reuse and time limits. Each
// request runs in a libcurl multi handle, as the fetch engine runs it.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/HttpClient.h"
#include "tests/support/SerialClient.h"
#include "tests/support/ViewerFixture.h"
#include "tools/demo/TlsServer.h"

namespace {

using demo::HeaderList;
using demo::HttpReply;
using demo::HttpRequest;
using demo::TlsServer;
using platform::FailureKind;
using platform::HttpClient;
using platform::HttpOptions;
using platform::HttpResponse;

// Compared with the User-Agent header the server read, so Options() has to pass exactly this text.
const QString kAgent = QStringLiteral("HttpClientTest/1.0 (tiles)");
// The limits under test are 1 s, which leaves ample room for a slow machine. It is also well below
// the 60 s stall limit of the held client in the Stop() test.
constexpr qint64 kLimitMs = 20000;  // "ended, and not after far longer than the limit"

// Leaves kind, interim and closeAfter at their defaults; tests that need another value set it on
// the returned reply.
HttpReply Reply(int status, const QByteArray& reason, const QByteArray& body = {}, const HeaderList& headers = {}) {
  HttpReply reply;
  reply.status = status;
  reply.reason = reason;
  reply.body = body;
  reply.headers = headers;
  return reply;
}

// Takes the reply by value, so a temporary can be wrapped in place inside a table row.
HttpReply WithKind(HttpReply reply, HttpReply::Kind kind) {
  reply.kind = kind;
  return reply;
}

// Every byte value, in an order that no off-by-one or text conversion keeps.
QByteArray BinaryBody(qsizetype size) {
  QByteArray body(size, '\0');
  // 131 is odd, so the product runs through all 256 values, and i / 251 shifts the pattern so that
  // it does not repeat every 256 bytes: body[0] is 0 but body[256] is (33536 + 1) & 0xff = 1. A
  // lost or doubled block therefore shows. The result depends on the size alone, so a test can
  // build the same body again to compare.
  for (qsizetype i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return body;
}

// Polls a condition another thread makes true; false after 10 s.
bool Until(const std::function<bool()>& condition) {
  // The steady clock keeps the deadline right even if the system time is changed during a run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the deadline, so one that already holds returns at once. It
  // runs on the calling thread and must read the other thread's state in a synchronised way.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counting the sink's calls tells a sink that was never called from one that was given no bytes.
// HEAD tests build this by hand as {response, {}, 0}, so the order of the fields matters.
struct Fetched {
  HttpResponse response;
  QByteArray body;
  int sinkCalls = 0;
};

// Runs one GET to its end and collects what reaches the sink. The sink refers to the local result,
// which works because the client's Get returns after the transfer is over. It accepts all data;
// tests of a refusing or throwing sink call the client directly.
Fetched Get(support::SerialClient& client, const QString& url) {
  Fetched fetched;
  fetched.response = client.Get(url, [&](const char* data, size_t size) {
    fetched.body.append(data, static_cast<qsizetype>(size));
    ++fetched.sinkCalls;
    return true;
  });
  return fetched;
}

// A port on 127.0.0.1 that is bound but not listening: connecting is refused.
class ClosedPort {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back. The socket is held open for the object's lifetime, which keeps the port from being
  // given to another program that might listen on it.
  ClosedPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order counts: bind needs a valid descriptor, and getsockname knows the chosen port only
    // after bind.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a socket on 127.0.0.1");
    }
    // The kernel stores the port in network byte order, while the URL needs it as a plain number.
    m_port = ntohs(address.sin_port);
  }
  ~ClosedPort() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor a second time, possibly after the number had been
  // reused.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t Port() const { return m_port; }

 private:
  int m_fd;
  std::uint16_t m_port = 0;
};

// Gives each test its own temporary directory and its own certificate authority. The servers
// present certificates from that authority, and the clients trust it through the CA file, so a
// test that wants a failure of trust changes just the caFile option.
class HttpClientTest : public ::testing::Test {
 protected:
  // The directory and the certificates are members and exist before this body runs. A fatal ASSERT
  // cannot be used in a constructor, so a failed write is recorded with EXPECT.
  HttpClientTest() { EXPECT_TRUE(certificates.WriteCaFile(CaFile())); }

  QString CaFile() const { return dir.filePath(QStringLiteral("ca.pem")); }
  // The connect limit comes first, then the stall limit, both in seconds. The body cap and the
  // transfer limit keep their defaults unless a test sets them on the result before it makes its
  // client.
  HttpOptions Options(long connectSeconds = 5, long stallSeconds = 5) const {
    return HttpOptions{kAgent, CaFile(), connectSeconds, stallSeconds};
  }
  // The target must begin with a slash, as nothing is put between it and the port.
  static QString Url(const TlsServer& server, const QByteArray& target) {
    return QStringLiteral("https://") + server.HostAndPort() + QString::fromLatin1(target);
  }
  // The handler runs on the server's side while the test goes on, so state it shares with the test
  // has to be atomic and has to outlive the server.
  std::unique_ptr<TlsServer> Serve(TlsServer::Handler handler, demo::ServerOptions options = {}) const {
    return std::make_unique<TlsServer>(certificates, std::move(handler), options);
  }
  // The handler keeps a copy of the reply, so callers can pass a temporary.
  std::unique_ptr<TlsServer> ServeAlways(const HttpReply& reply, demo::ServerOptions options = {}) const {
    return Serve([reply](const HttpRequest&) { return reply; }, options);
  }

  QTemporaryDir dir;
  demo::Certificates certificates = demo::Certificates::Make();
};

// Guards the request as the tile servers see it.
TEST_F(HttpClientTest, SendsOnlyTheFixedHeadersOverHttp11) {
  const auto server = ServeAlways(Reply(200, "OK", "tile"));
  support::SerialClient client(Options());
  ASSERT_TRUE(client.Head(Url(*server, "/xyz/std/5/28/12.png")).Ok());
  ASSERT_TRUE(Get(client, Url(*server, "/xyz/std/5/28/13.png")).response.Ok());

  const std::vector<HttpRequest> requests = server->Requests();
  // Fatal, because the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, "/xyz/std/5/28/12.png");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/xyz/std/5/28/13.png");
  for (const HttpRequest& request : requests) {
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.Header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(request.Header("User-Agent"), kAgent.toUtf8());
    EXPECT_EQ(request.Header("Host"), server->HostAndPort().toLatin1());
    // Nothing else: no Accept-Encoding, no proxy or auth headers, no cookie yet.
    QList<QByteArray> names;
    // Header names ignore case and their order is not under test, so they are lowered and sorted.
    // As a list, unlike a set, they would still show a header sent twice.
    for (const auto& header : request.headers) names << header.first.toLower();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (QList<QByteArray>{"accept", "host", "user-agent"})) << request.method.constData();
  }
}

// The caching headers as one list, so a failure shows them all.
std::vector<std::string> Fields(const platform::CacheHeaders& cache) {
  // The order follows the fields of CacheHeaders as the tables fill them, so a mismatch can be
  // matched to its field by position. An empty CacheHeaders gives five empty strings.
  return {cache.cacheControl.toStdString(), cache.expires.toStdString(), cache.date.toStdString(),
          cache.etag.toStdString(), cache.lastModified.toStdString()};
}

// Guards what a cached tile's freshness is judged by: the caching headers of
// the answer itself, exactly, and nothing of an interim answer before it or
// of the request before.
TEST_F(HttpClientTest, CachingHeadersAreThoseOfTheLastAnswer) {
  // Mixes the case of the names, pads values with blanks and splits Cache-Control over two lines,
  // which must come back as "max-age=3600, public".
  const HeaderList every = {{"Cache-Control", "max-age=3600"},
                            {"cache-control", "  public  "},
                            {"EXPIRES", "Thu, 01 Dec 2044 16:00:00 GMT"},
                            {"date", "Wed, 21 Oct 2015 07:28:00 GMT"},
                            {"Etag", "\"33a64df5\"   "},
                            {"last-MODIFIED", "Tue, 20 Oct 2015 07:28:00 GMT"}};
  const platform::CacheHeaders all = {"max-age=3600, public", "Thu, 01 Dec 2044 16:00:00 GMT",
                                      "Wed, 21 Oct 2015 07:28:00 GMT", "\"33a64df5\"", "Tue, 20 Oct 2015 07:28:00 GMT"};
  // The interim answer carries a no-store and an ETag of its own. If either leaked, the result
  // would show "no-store" or the early tag instead of an empty Cache-Control and "final".
  HttpReply early = Reply(200, "OK", "tile", {{"ETag", "\"final\""}});
  early.interim = {{103, "Early Hints", {{"Cache-Control", "no-store"}, {"ETag", "\"early\""}, {"Link", "</a.css>; rel=preload"}}}};
  struct Case {
    const char* what;
    bool get;
    HttpReply reply;
    platform::CacheHeaders expected;
  };
  const Case cases[] = {
      {"GET: every one, names in any case, values trimmed, Cache-Control lines joined", true,
       Reply(200, "OK", "tile", every), all},
      {"HEAD the same", false, Reply(200, "OK", "tile", every), all},
      {"a 304 has its own", true, Reply(304, "Not Modified", {}, every), all},
      {"a 103 before the answer keeps its headers to itself", true, early, {{}, {}, {}, "\"final\"", {}}},
      {"an empty Cache-Control line adds no empty part", true,
       Reply(200, "OK", "tile", {{"Cache-Control", "no-cache"}, {"Cache-Control", ""}, {"Cache-Control", "private"}}),
       {"no-cache, private", {}, {}, {}, {}}},
      {"a bare CR inside a value breaks no line", true, Reply(200, "OK", "tile", {{"ETag", "\"a\rb\""}}),
       {{}, {}, {}, "\"a b\"", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Serves the case's reply on one target and an answer without caching headers on any other, so
    // one server can show both the values and their disappearance.
    const auto server = Serve([&c](const HttpRequest& request) {
      return request.target == "/tile" ? c.reply : Reply(200, "OK", "plain");
    });
    support::SerialClient client(Options());
    const Fetched fetched = c.get ? Get(client, Url(*server, "/tile")) : Fetched{client.Head(Url(*server, "/tile")), {}, 0};
    EXPECT_TRUE(fetched.response.error.isEmpty()) << fetched.response.error.toStdString();
    EXPECT_EQ(fetched.response.status, c.reply.status);
    EXPECT_EQ(Fields(fetched.response.cache), Fields(c.expected));
    // The same handle's next answer, which has none.
    EXPECT_EQ(Fields(Get(client, Url(*server, "/plain")).response.cache), Fields({}));
    // Both answers came over one connection, so the empty fields of the second are due to a reset
    // between requests and not to a fresh connection. It also shows that the end of the first
    // answer was found correctly, including for the 304 and after the 103.
    EXPECT_EQ(server->ConnectionCount(), 1);
  }
}

// Guards the request line by line: a validator goes on the one request it
// was given to, exactly as given, and a value that could end the line (or
// carries any other control character) is left out rather than let a text
// from outside add a header.
TEST_F(HttpClientTest, ValidatorsGoOnTheirOwnRequestAndNeverAddAHeader) {
  const QString date = QStringLiteral("Tue, 20 Oct 2015 07:28:00 GMT");
  struct Case {
    const char* what;
    HttpClient::Validators validators;
    QByteArray sentEtag;  // empty: no If-None-Match
    QByteArray sentDate;  // empty: no If-Modified-Since
  };
  // An unusable value drops its whole header instead of being stripped, and the other validator
  // still goes out. The limit is one byte per character: U+00E9 is sent as the single byte E9, not
  // as two bytes of UTF-8, while U+6F22 is above FF and is left out. A value of blanks counts as
  // none.
  const Case cases[] = {
      {"both, as given", {"\"33a64df5\"", date}, "\"33a64df5\"", date.toLatin1()},
      {"only an ETag", {"W/\"weak\"", {}}, "W/\"weak\"", {}},
      {"only a date", {{}, date}, {}, date.toLatin1()},
      {"a Latin-1 byte goes as that byte", {QStringLiteral("\"caf\u00e9\""), {}}, "\"caf\xe9\"", {}},
      {"CR LF and a header of its own in the ETag", {"\"x\"\r\nX-Injected: yes", date}, {}, date.toLatin1()},
      {"a bare LF", {"\"x\"\nX-Injected: yes", date}, {}, date.toLatin1()},
      {"a bare CR", {"\"x\"\rX-Injected: yes", date}, {}, date.toLatin1()},
      {"CR LF CR LF in the date: a second request of its own", {"\"ok\"", date + "\r\n\r\nGET /x HTTP/1.1\r\nX-Injected: yes"},
       "\"ok\"", {}},
      {"a tab, a NUL and DEL", {QStringLiteral("\"a\tb\""), QString(QChar(0)) + date + QChar(0x7f)}, {}, {}},
      {"beyond Latin-1", {QStringLiteral("\"\u6f22\""), {}}, {}, {}},
      {"empty and blank", {{}, QStringLiteral("   ")}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = ServeAlways(Reply(200, "OK", "tile"));
    support::SerialClient client(Options());
    QByteArray body;
    // Calls the client itself because the Get helper takes no validators.
    const HttpResponse conditional = client.Get(
        Url(*server, "/conditional"),
        [&body](const char* data, size_t size) {
          body.append(data, static_cast<qsizetype>(size));
          return true;
        },
        c.validators);
    EXPECT_TRUE(conditional.Ok()) << conditional.error.toStdString();
    EXPECT_EQ(body, "tile");
    // The same client now sends a GET and a HEAD without validators. Headers left on the handle by
    // the first request would show up in the name lists of these two.
    ASSERT_TRUE(Get(client, Url(*server, "/next")).response.Ok());
    ASSERT_TRUE(client.Head(Url(*server, "/after")).Ok());

    const std::vector<HttpRequest> requests = server->Requests();
    // A line break that got through with a blank line after it would end the first request early,
    // and the server would read the rest as a fourth one.
    ASSERT_EQ(requests.size(), 3u) << "no request of its own was made up";
    EXPECT_EQ(requests[0].Header("If-None-Match"), c.sentEtag);
    EXPECT_EQ(requests[0].Header("If-Modified-Since"), c.sentDate);
    for (const HttpRequest& request : requests) {
      SCOPED_TRACE(request.target.constData());
      QList<QByteArray> names;
      for (const auto& header : request.headers) names << header.first.toLower();
      std::sort(names.begin(), names.end());
      // The expected list grows by a validator only for the conditional request, and only when the
      // case expects it on the wire. It is sorted again because the additions go at the end.
      QList<QByteArray> expected = {"accept", "host", "user-agent"};
      if (request.target == "/conditional" && !c.sentEtag.isEmpty()) expected << "if-none-match";
      if (request.target == "/conditional" && !c.sentDate.isEmpty()) expected << "if-modified-since";
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names, expected);
    }
    EXPECT_EQ(requests[1].target, "/next");
    EXPECT_EQ(server->ConnectionCount(), 1);
  }
}

// Guards status handling: only 2xx is success, other bodies never reach the
// sink, redirects are reported and not followed.
TEST_F(HttpClientTest, AnswersComeBackByStatus) {
  struct Case {
    const char* what;
    bool get;
    HttpReply reply;
    bool ok;
  };
  const Case cases[] = {
      {"HEAD 200: status only, the body is not sent", false, Reply(200, "OK", "never sent"), true},
      {"GET 200: a binary body over many writes, byte for byte", true, Reply(200, "OK", BinaryBody(300000)), true},
      {"GET 200 with an empty body", true, Reply(200, "OK"), true},
      {"GET 500: failure with its status line; the body stays out of the sink", true,
       Reply(500, "Internal Server Error", "<html>server error</html>"), false},
      {"GET 404 the same", true, Reply(404, "Not Found", "<html>no tile</html>"), false},
      {"HEAD 301 is not followed; its Location is readable", false,
       Reply(301, "Moved Permanently", {}, {{"Location", "/moved/5/28/12.png"}}), false},
      {"GET 307 is not followed either", true,
       Reply(307, "Temporary Redirect", "<html>moved</html>", {{"Location", "https://localhost/other"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = ServeAlways(c.reply);
    support::SerialClient client(Options());
    const QString url = Url(*server, "/tiles/5/28/12.png");
    // A HEAD has no sink, so its result is wrapped with an empty body and no calls to fit the same
    // checks.
    const Fetched fetched = c.get ? Get(client, url) : Fetched{client.Head(url), {}, 0};
    const HttpResponse& r = fetched.response;

    EXPECT_TRUE(r.answered);
    EXPECT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    EXPECT_EQ(r.Ok(), c.ok);
    EXPECT_EQ(r.status, c.reply.status);
    // Rebuilt from the case, for example "HTTP/1.1 404 Not Found", so the reason phrase must
    // survive as sent.
    const QString statusLine = QStringLiteral("HTTP/1.1 %1 %2").arg(c.reply.status).arg(QString::fromLatin1(c.reply.reason));
    EXPECT_EQ(r.statusLine, statusLine);
    // Stays empty when the case has no Location header, and the response must then report an empty
    // location too.
    QByteArray location;
    for (const auto& [name, value] : c.reply.headers) {
      if (name == "Location") location = value;
    }
    EXPECT_EQ(r.location, QString::fromLatin1(location));
    if (c.ok && c.get) {
      EXPECT_EQ(fetched.body, c.reply.body);
    } else {
      // Counts calls rather than bytes: an error page must not touch the sink, which could
      // otherwise write a server's HTML where a tile belongs.
      EXPECT_EQ(fetched.sinkCalls, 0);
    }
    // An HTTP error is a complete exchange: error stays empty and answered is true, so the status
    // alone makes it a failure. The message then quotes the status line in place of a transport
    // error.
    if (!c.ok) {
      EXPECT_EQ(r.FailureAt(url).kind, FailureKind::HttpStatus);
      EXPECT_EQ(r.Describe(url), QStringLiteral("タイル %1 の要求にサーバーがエラーを返しました (%2)").arg(url, statusLine));
    }
    const std::vector<HttpRequest> requests = server->Requests();
    // A followed redirect would have added a second request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.get ? "GET" : "HEAD");
  }
}

// Guards the cookie store: cookies from a redirect are kept, sent where they
// match, and shared by every client of the process.
TEST_F(HttpClientTest, CookieOfARedirectIsSentLaterByEveryClient) {
  // The handler needs the port, which is known only once the server exists, so it is filled in
  // afterwards. It is atomic because the server's side reads it.
  std::atomic<std::uint16_t> port{0};
  // A path of its own, so that no other test's request matches the cookie.
  const auto path = [&port] { return "/cookie" + QByteArray::number(port.load()); };
  const auto server = Serve([&](const HttpRequest& request) {
    if (request.target == path() + "/start") {
      return Reply(302, "Found", {},
                   {{"Set-Cookie", "session=abc123; Path=" + path()}, {"Location", path() + "/5/28/12.png"}});
    }
    return Reply(200, "OK", "tile");
  });
  // Must come before the first request; until then the path would be "/cookie0" and the handler
  // would not recognise "/start".
  port = server->Port();

  // The cookie arrives with an answer that is not Ok, so storing it must not depend on success.
  support::SerialClient first(Options());
  const HttpResponse redirect = first.Head(Url(*server, path() + "/start"));
  EXPECT_FALSE(redirect.Ok());
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.location, QString::fromLatin1(path() + "/5/28/12.png"));
  EXPECT_TRUE(first.Head(Url(*server, path() + "/5/28/12.png")).Ok());
  // Made after the cookie was stored and never sent to "/start" itself, so it can have the cookie
  // only from the shared store.
  support::SerialClient second(Options());
  EXPECT_TRUE(Get(second, Url(*server, path() + "/5/28/13.png")).response.Ok());
  EXPECT_TRUE(Get(second, Url(*server, "/elsewhere/5/28/13.png")).response.Ok());

  const std::vector<HttpRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Header("Cookie"), "");
  EXPECT_EQ(requests[1].Header("Cookie"), "session=abc123") << "the same client";
  EXPECT_EQ(requests[2].Header("Cookie"), "session=abc123") << "another client";
  EXPECT_EQ(requests[3].Header("Cookie"), "") << "a path the cookie does not match";
}

// Guards the https-only rule: a Location to plain http fails when asked for.
TEST_F(HttpClientTest, LocationOfPlainHttpIsRefused) {
  std::atomic<std::uint16_t> port{0};
  const auto server = Serve([&port](const HttpRequest&) {
    return Reply(302, "Found", {}, {{"Location", "http://127.0.0.1:" + QByteArray::number(port.load()) + "/plain"}});
  });
  port = server->Port();
  support::SerialClient client(Options());
  const HttpResponse redirect = client.Head(Url(*server, "/start"));
  ASSERT_EQ(redirect.status, 302);

  // Passes the location back in as a caller following redirects would, which is where the scheme
  // has to be checked.
  const HttpResponse plain = client.Head(redirect.location);
  EXPECT_FALSE(plain.answered);
  EXPECT_FALSE(plain.Ok());
  EXPECT_FALSE(plain.error.isEmpty());
  EXPECT_EQ(server->Requests().size(), 1u);
  // The refused URL names this server's own port, where a connection would have been accepted. The
  // count staying at 1 shows that the client refused before connecting, not that the connection
  // failed.
  EXPECT_EQ(server->ConnectionCount(), 1);
}

// Guards connection reuse and the reset of the method between requests.
TEST_F(HttpClientTest, KeepsOneConnectionAcrossHeadAndGet) {
  // The body repeats the target, so an answer matched to the wrong request would be noticed.
  const auto server = Serve([](const HttpRequest& request) {
    HttpReply reply = Reply(200, "OK", "tile at " + request.target);
    reply.closeAfter = request.target.endsWith("/close");
    return reply;
  });
  support::SerialClient client(Options());
  // Alternating the methods tests both directions: a HEAD setting left over would cost the next
  // GET its body, and a GET left over would show as the wrong method at the server.
  for (int i = 0; i < 20; ++i) {
    const QByteArray target = "/5/28/" + QByteArray::number(i) + ".png";
    if (i % 2 == 0) {
      EXPECT_TRUE(client.Head(Url(*server, target)).Ok()) << i;
    } else {
      const Fetched fetched = Get(client, Url(*server, target));
      EXPECT_TRUE(fetched.response.Ok()) << i;
      EXPECT_EQ(fetched.body, "tile at " + target);
    }
  }
  EXPECT_EQ(server->ConnectionCount(), 1);

  // A server that closes after its answer costs a new connection, not a failure.
  EXPECT_TRUE(Get(client, Url(*server, "/close")).response.Ok());
  EXPECT_TRUE(client.Head(Url(*server, "/after")).Ok());
  EXPECT_EQ(server->ConnectionCount(), 2);

  const std::vector<HttpRequest> requests = server->Requests();
  // The 20 of the loop, then "/close" and "/after".
  ASSERT_EQ(requests.size(), 22u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(requests[i].method, i % 2 == 0 ? "HEAD" : "GET") << i;
    EXPECT_EQ(requests[i].connection, 1) << i;
  }
  // Connections are numbered from 1. Request 20 is "/close", after whose answer the server ended
  // the first connection, so request 21 has to arrive on the second.
  EXPECT_EQ(requests[21].connection, 2);
}

// Guards answers that start well and then break: never taken for a tile.
TEST_F(HttpClientTest, BrokenBodyIsAnError) {
  const QByteArray body = BinaryBody(100000);
  struct Case {
    const char* what;
    HttpReply reply;
    HttpClient::BodySink sink;
    FailureKind kind;
  };
  // The two cases break from opposite ends: the server stops short of its declared length, or the
  // client's own sink returns false. The error kind must tell them apart.
  const Case cases[] = {
      {"connection closed before Content-Length was reached", WithKind(Reply(200, "OK", body), HttpReply::Kind::CutShort),
       [](const char*, size_t) { return true; }, FailureKind::CutTransfer},
      // Why the sink refused is its owner's to say.
      {"the sink refuses the data", Reply(200, "OK", body), [](const char*, size_t) { return false; },
       FailureKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = ServeAlways(c.reply);
    support::SerialClient client(Options());
    const QString url = Url(*server, "/5/28/12.png");
    const HttpResponse r = client.Get(url, c.sink);
    // The status line had arrived, so answered is true and the status is 200 even though the
    // transfer failed. A caller has to ask Ok(), because the status by itself would pass a damaged
    // tile.
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.Ok());
    EXPECT_FALSE(r.error.isEmpty());
    EXPECT_EQ(r.errorKind, c.kind) << r.error.toStdString();
    EXPECT_TRUE(r.Describe(url).startsWith(QStringLiteral("タイル ") + url)) << r.Describe(url).toStdString();
    // The message is the address followed by the transport error in brackets, and it must stay on
    // one line.
    EXPECT_TRUE(r.Describe(url).endsWith(QStringLiteral(" (") + r.error + u')')) << r.Describe(url).toStdString();
    EXPECT_FALSE(r.Describe(url).contains(QLatin1Char('\n')));
  }
}


// Guards the disk against what a server may send: no body passes the cap,
// however it comes, and nothing is inflated that we did not ask to have
// compressed.
TEST_F(HttpClientTest, NoBodyPassesTheCapAndNoneIsInflated) {
  constexpr qint64 kCap = 1 << 20;
  // Eight times the cap when inflated, but far below it when compressed. If the client inflated
  // it, the gzip cases would end as too large instead of matching the bytes sent.
  const QByteArray gzip = support::Gzip(QByteArray(8 * kCap, '\0'));
  struct Case {
    const char* what;
    HttpReply reply;
    bool tooLarge;
    QByteArray taken;  // the whole body, when it is taken
  };
  // The cap itself is allowed: 1048576 bytes pass and 1048577 are refused. The endless body
  // declares no length, so it can be stopped only by counting what arrives.
  const Case cases[] = {
      {"a declared length above the cap: refused before any byte", Reply(200, "OK", BinaryBody(kCap + 1)), true, {}},
      {"exactly the cap", Reply(200, "OK", BinaryBody(kCap)), false, BinaryBody(kCap)},
      {"no length, no end", WithKind(Reply(200, "OK", BinaryBody(64 * 1024)), HttpReply::Kind::Endless), true, {}},
      {"gzip as a transfer coding: the chunks' bytes, not inflated",
       Reply(200, "OK", support::Chunked(gzip), {{"Transfer-Encoding", "gzip, chunked"}}), false, gzip},
      {"gzip as a content coding, unasked: kept as sent", Reply(200, "OK", gzip, {{"Content-Encoding", "gzip"}}),
       false, gzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = ServeAlways(c.reply);
    HttpOptions options = Options();
    options.maxBodyBytes = kCap;
    support::SerialClient client(options);
    const QString url = Url(*server, "/5/28/12.png");
    const Fetched fetched = Get(client, url);
    EXPECT_EQ(fetched.response.tooLarge, c.tooLarge) << fetched.response.error.toStdString();
    // Holds for refused bodies as well: an endless one may hand over some data first, but no more
    // than the cap.
    EXPECT_LE(fetched.body.size(), kCap);
    if (c.tooLarge) {
      EXPECT_FALSE(fetched.response.Ok());
      EXPECT_EQ(fetched.response.errorKind, FailureKind::TooLarge);
      EXPECT_EQ(fetched.response.Describe(url),
                QStringLiteral("タイル %1 の答えが上限の大きさ (MaxTileBytes) を超えました (MaxTileBytes=%2)").arg(url).arg(kCap));
    } else {
      EXPECT_TRUE(fetched.response.Ok()) << fetched.response.error.toStdString();
      // Compared inside EXPECT_TRUE so that a failure prints the size and not up to a megabyte of
      // binary data.
      EXPECT_TRUE(fetched.body == c.taken) << fetched.body.size() << " bytes taken";
    }
    // Neither header may be sent, since each would invite the server to compress its answer.
    for (const HttpRequest& request : server->Requests()) {
      EXPECT_TRUE(request.Header("Accept-Encoding").isEmpty());
      EXPECT_TRUE(request.Header("TE").isEmpty());
    }
  }
}

// Guards the time a request may take, and a stop in the middle of one.
TEST_F(HttpClientTest, ATrickleEndsAtTheTransferLimitAndAStopEndsItAtOnce) {
  // At 2 bytes a second the 4096 bytes would take over half an hour, so neither half of the test
  // can end by finishing the body.
  const auto server = ServeAlways(WithKind(Reply(200, "OK", BinaryBody(4096)), HttpReply::Kind::Drip));
  const QString url = Url(*server, "/5/28/12.png");
  {
    HttpOptions options = Options(5, 5);  // 2 bytes a second never stalls
    // Shorter than the stall limit of 5 s, and the error kind checked below shows that this limit
    // was the one that ended the transfer.
    options.transferTimeoutSeconds = 1;
    support::SerialClient client(options);
    QElapsedTimer clock;
    clock.start();
    const Fetched fetched = Get(client, url);
    EXPECT_TRUE(fetched.response.timedOut) << fetched.response.error.toStdString();
    EXPECT_EQ(fetched.response.errorKind, FailureKind::TransferTimeLimit);
    EXPECT_FALSE(fetched.response.Ok());
    EXPECT_LT(clock.elapsed(), kLimitMs);
  }
  {
    support::SerialClient client(Options(5, 5));
    std::atomic<bool> stop{false};
    // The check is called while Get is running, and another thread sets the flag, hence the
    // atomic.
    client.SetStopCheck([&] { return stop.load(); });
    QElapsedTimer clock;
    clock.start();
    // The delay gives the request time to get under way, so the stop meets a running transfer. Get
    // blocks this thread, which is why the flag has to be set from another one.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop = true;
    });
    const Fetched fetched = Get(client, url);
    stopper.join();
    EXPECT_TRUE(fetched.response.stopped) << fetched.response.error.toStdString();
    // A stop is the caller's own wish and must not be reported as a time limit.
    EXPECT_FALSE(fetched.response.timedOut);
    EXPECT_LT(clock.elapsed(), 2000) << "a stop ends a transfer within about a second";
  }
}

// Guards memory against a server that sends cookies without end.
TEST_F(HttpClientTest, TheCookieStoreStaysBounded) {
  std::atomic<int> answer{0};
  const auto server = Serve([&](const HttpRequest&) {
    HttpReply reply = Reply(200, "OK", "tile");
    // The answer's number goes into the cookie names, so later cookies add to the store instead of
    // replacing earlier ones.
    const int n = answer++;
    for (int i = 0; i < 50; ++i)
      reply.headers.append({"Set-Cookie", "flood" + QByteArray::number(n) + "_" + QByteArray::number(i) + "=" +
                                              QByteArray(200, 'v') + "; Path=/"});
    return reply;
  });
  support::SerialClient client(Options());
  // 12 answers with 50 cookies each offer 600, well above the bound of 400.
  for (int r = 0; r < 12; ++r) EXPECT_TRUE(client.Head(Url(*server, "/5/28/12.png")).Ok());
  // Counts the store shared by the whole process, which may also hold cookies of other tests. The
  // checks therefore use a range and not an exact number.
  const int stored = HttpClient::StoredCookies();
  EXPECT_LE(stored, 400);
  EXPECT_GE(stored, 300) << "cut back, not emptied";
}

// Guards the failure texts a person reads, and what a body was said to be.
TEST_F(HttpClientTest, ContentTypeIsKeptAndAnUntrustedCertificateSaysSo) {
  const auto server = ServeAlways(Reply(200, "OK", "<html>portal</html>", {{"Content-Type", "text/html; charset=utf-8"}}));
  support::SerialClient client(Options());
  // The value is kept whole, including its charset parameter.
  EXPECT_EQ(Get(client, Url(*server, "/5/28/12.png")).response.contentType, "text/html; charset=utf-8");

  HttpOptions untrusting = Options();
  // Without a CA file the system's roots decide, and they do not know the authority made for this
  // test.
  untrusting.caFile.clear();
  support::SerialClient stranger(untrusting);
  const HttpResponse r = stranger.Head(Url(*server, "/5/28/12.png"));
  EXPECT_TRUE(r.untrusted);
  EXPECT_EQ(r.errorKind, FailureKind::Untrusted) << r.error.toStdString();
}

// Guards C frames: an exception from the sink reaches the caller, and the
// client still works afterwards.
TEST_F(HttpClientTest, ExceptionFromTheSinkPassesToTheCaller) {
  const auto server = ServeAlways(Reply(200, "OK", BinaryBody(50000)));
  support::SerialClient client(Options());
  const QString url = Url(*server, "/5/28/12.png");
  // The sink is called from within libcurl, whose C frames an exception must not unwind through.
  // It has to be held until libcurl has returned and thrown again from there, with its type
  // intact.
  EXPECT_THROW(client.Get(url, [](const char*, size_t) -> bool { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  // Uses the same client with a working sink: an exception still held from the first request would
  // come up again here.
  EXPECT_TRUE(Get(client, url).response.Ok());
}

// Guards the stall limit, and a server whose client went away before it wrote.
TEST_F(HttpClientTest, StalledAnswerEndsAtTheStallLimit) {
  // Big enough that writing it to the departed client fails with EPIPE.
  const QByteArray body = BinaryBody(4 << 20);
  // The server reads the request but holds back its answer until Release(), so the client sees
  // total silence and reaches its stall limit of 1 s.
  const auto server = ServeAlways(WithKind(Reply(200, "OK", body), HttpReply::Kind::Hold));
  support::SerialClient client(Options(5, 1));
  QElapsedTimer clock;
  clock.start();
  const Fetched stalled = Get(client, Url(*server, "/5/28/12.png"));
  EXPECT_LT(clock.elapsed(), kLimitMs);
  EXPECT_TRUE(stalled.response.timedOut);
  EXPECT_EQ(stalled.response.errorKind, FailureKind::StallTimeLimit);
  // No status line had arrived when the limit struck, unlike a body that breaks off after a 200.
  EXPECT_FALSE(stalled.response.answered);
  EXPECT_FALSE(stalled.response.Ok());
  EXPECT_EQ(stalled.sinkCalls, 0);

  // Lets the server write the held answer to a client that has gone. The request after it shows
  // that the failed write did not bring the server down.
  server->Release();
  support::SerialClient later(Options());
  const Fetched fetched = Get(later, Url(*server, "/5/28/13.png"));
  EXPECT_TRUE(fetched.response.Ok());
  EXPECT_EQ(fetched.body, body);
  server->Stop();  // joins the thread that wrote to the departed client
}

// Guards the stall limit when the request is read and never answered.
TEST_F(HttpClientTest, UnansweredRequestEndsAtTheStallLimit) {
  const auto server = ServeAlways(WithKind(Reply(200, "OK", "tile"), HttpReply::Kind::NoAnswer));
  support::SerialClient client(Options(5, 1));
  QElapsedTimer clock;
  clock.start();
  const HttpResponse r = client.Head(Url(*server, "/5/28/12.png"));
  EXPECT_LT(clock.elapsed(), kLimitMs);
  EXPECT_TRUE(r.timedOut);
  // The connection was made and the request sent, so the kind must be the stall limit and not the
  // connect limit.
  EXPECT_EQ(r.errorKind, FailureKind::StallTimeLimit) << "the request went out";
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(server->Requests().size(), 1u);
}

// Guards every way of getting no answer at all: each ends, unanswered, with
// a one-line message naming the address.
TEST_F(HttpClientTest, NoAnswerEndsWithAnError) {
  // Selects the client's CA file: the fixture's own, none, that of a second authority, a path that
  // does not exist, or a file without a usable certificate.
  enum class Trust { OwnAuthority, SystemRootsOnly, OtherAuthority, MissingFile, NotPemFile };
  struct Case {
    const char* what;
    bool speakTls;
    bool closedPort;
    Trust trust;
    bool timedOut;
    bool untrusted;
    FailureKind kind;
  };
  const Case cases[] = {
      {"TCP accepted, TLS never spoken: ends at the connect limit", false, false, Trust::OwnAuthority, true, false,
       FailureKind::ConnectTimeLimit},
      {"connection refused", true, true, Trust::OwnAuthority, false, false, FailureKind::NoAnswer},
      {"certificate from an authority the system does not know", true, false, Trust::SystemRootsOnly, false, true,
       FailureKind::Untrusted},
      {"certificate from an authority other than the CA file's", true, false, Trust::OtherAuthority, false, true,
       FailureKind::Untrusted},
      {"CA file missing: the message names it", true, false, Trust::MissingFile, false, true, FailureKind::Untrusted},
      {"CA file without a certificate: the message names it", true, false, Trust::NotPemFile, false, true,
       FailureKind::Untrusted},
  };
  const QString otherCa = dir.filePath(QStringLiteral("other-ca.pem"));
  ASSERT_TRUE(demo::Certificates::Make(QStringLiteral("another authority")).WriteCaFile(otherCa));
  // Just a path: nothing creates this file.
  const QString missingCa = dir.filePath(QStringLiteral("missing-ca.pem"));
  const QString notPemCa = dir.filePath(QStringLiteral("not-pem-ca.pem"));
  {
    // The inner scope closes the file, and so flushes it, before a client reads it. The text has
    // the PEM markers but no base64 between them, so the file opens and still yields no
    // certificate.
    QFile file(notPemCa);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    demo::ServerOptions serverOptions;
    serverOptions.speakTls = c.speakTls;
    const auto server = ServeAlways(Reply(200, "OK", "tile"), serverOptions);
    // Lives for the whole iteration, so the port stays reserved while the client tries it.
    const ClosedPort closed;
    // One second each, so the case that never speaks TLS ends soon. OwnAuthority keeps the CA file
    // set here, and each other value replaces or clears it.
    HttpOptions options = Options(1, 1);
    if (c.trust == Trust::SystemRootsOnly) options.caFile.clear();
    if (c.trust == Trust::OtherAuthority) options.caFile = otherCa;
    if (c.trust == Trust::MissingFile) options.caFile = missingCa;
    if (c.trust == Trust::NotPemFile) options.caFile = notPemCa;
    support::SerialClient client(options);
    const QString url = c.closedPort ? QStringLiteral("https://127.0.0.1:%1/5/28/12.png").arg(closed.Port())
                                     : Url(*server, "/5/28/12.png");

    QElapsedTimer clock;
    clock.start();
    const Fetched fetched = Get(client, url);
    EXPECT_LT(clock.elapsed(), kLimitMs);
    const HttpResponse& r = fetched.response;
    EXPECT_FALSE(r.answered);
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.untrusted, c.untrusted);
    EXPECT_EQ(fetched.sinkCalls, 0);
    EXPECT_FALSE(r.error.isEmpty());
    if (c.trust == Trust::MissingFile || c.trust == Trust::NotPemFile) {
      // Naming the path tells a person that the setting is wrong, where a bare certificate error
      // would point at the server.
      EXPECT_TRUE(r.error.contains(options.caFile)) << r.error.toStdString();
    }
    EXPECT_EQ(r.errorKind, c.kind) << r.error.toStdString();
    const QString described = r.Describe(url);
    EXPECT_TRUE(described.startsWith(QStringLiteral("タイル ") + url)) << described.toStdString();
    EXPECT_TRUE(described.endsWith(QStringLiteral(" (") + r.error + u')')) << described.toStdString();
    EXPECT_FALSE(described.contains(QLatin1Char('\n')));
    // Even where the connection was accepted, a failed handshake must end it before the request is
    // sent.
    EXPECT_TRUE(server->Requests().empty());
    // The client gives up on a missing CA file before the server has to accept.
    if (!c.closedPort && c.trust != Trust::MissingFile && c.trust != Trust::NotPemFile) {
      EXPECT_EQ(server->ConnectionCount(), 1);
    }
  }
}

// Guards the server's Stop(): it must not wait for a client, whether the
// connection is held, idle between requests or in the middle of its handshake.
TEST_F(HttpClientTest, ServerStopEndsEveryKindOfConnection) {
  const auto server = Serve([](const HttpRequest& request) {
    HttpReply reply = Reply(200, "OK", "tile");
    if (request.target == "/hold") reply.kind = HttpReply::Kind::Hold;
    return reply;
  });
  // This client stays alive to the end of the test, which keeps its connection open and idle
  // between requests.
  support::SerialClient idle(Options());
  ASSERT_TRUE(idle.Head(Url(*server, "/idle")).Ok());

  // A bare TCP socket that never sends a byte, so the server is left waiting in the TLS handshake.
  // It must stay open until Stop() has returned.
  const int handshaking = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(handshaking, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server->Port());
  ASSERT_EQ(::connect(handshaking, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Written by the holder thread and read here only after join(), so it needs no lock.
  HttpResponse held;
  std::thread holder([&] {
    // A stall limit of 60 s keeps the client waiting well past the stop, so it does not end the
    // connection itself.
    support::SerialClient client(Options(5, 60));
    held = client.Head(Url(*server, "/hold"));
  });
  // Waits until all three kinds are in place: two requests, "/idle" and "/hold", on three
  // connections, one of them without a request. The result is kept and asserted after join(),
  // since a fatal assertion here would return with the thread still joinable and end the whole
  // process.
  const bool holding = Until([&] { return server->Requests().size() == 2 && server->ConnectionCount() == 3; });

  QElapsedTimer clock;
  clock.start();
  // Also frees the holder thread, whose request would otherwise wait for its own limit before
  // join() could return.
  server->Stop();
  EXPECT_LT(clock.elapsed(), kLimitMs);
  holder.join();
  ::close(handshaking);
  ASSERT_TRUE(holding);
  EXPECT_FALSE(held.Ok());
  // Being stopped is no answer: the held client must see a failure and no made-up status.
  EXPECT_FALSE(held.answered);
}

}  // namespace
