#include "platform/HttpClient.h"

#include <QUrl>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace platform {
namespace {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;

struct BioCleanup {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct InfoStackCleanup {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

// The cookie store of the process. Only cookies are shared: libcurl does not
// support a connection cache shared between threads.
class CookieShare {
 public:
  CookieShare() : m_share(curl_share_init()) {
    if (!m_share) return;
    curl_share_setopt(m_share.get(), CURLSHOPT_LOCKFUNC, &CookieShare::Lock);
    curl_share_setopt(m_share.get(), CURLSHOPT_UNLOCKFUNC, &CookieShare::Unlock);
    curl_share_setopt(m_share.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  CookieShare(const CookieShare&) = delete;
  CookieShare& operator=(const CookieShare&) = delete;

  CURLSH* Handle() const { return m_share.get(); }

 private:
  // libcurl locks its own share data too (CURL_LOCK_DATA_SHARE), so one mutex per kind.
  std::mutex& MutexFor(curl_lock_data data) {
    const auto index = static_cast<size_t>(data);
    return m_mutexes[index < m_mutexes.size() ? index : 0];
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CookieShare*>(self)->MutexFor(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<CookieShare*>(self)->MutexFor(data).unlock(); }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> m_mutexes;  // outlive m_share, whose cleanup locks
  ShareHandle m_share;
};

CURLSH* SharedCookies() {
  static CookieShare share;
  return share.Handle();
}

// The cookie store holds at most this many cookies; past it, it is cut back
// to the second number, the oldest cookies of the hosts that hold the most
// going first. A tile server needs a handful; a hostile one could send
// thousands.
constexpr size_t kCookieLimit = 400;
constexpr size_t kCookiesKept = 300;

void BoundCookies(CURL* easy) {
  curl_slist* listed = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &listed) != CURLE_OK) return;
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(listed, curl_slist_free_all);
  size_t count = 0;
  for (const curl_slist* item = listed; item; item = item->next) ++count;
  if (count <= kCookieLimit) return;

  // libcurl lists each domain's cookies oldest first.
  std::map<QByteArray, std::deque<QByteArray>> byDomain;
  for (const curl_slist* item = listed; item; item = item->next) {
    const QByteArray line(item->data);
    byDomain[line.left(line.indexOf('\t'))].push_back(line);
  }
  while (count > kCookiesKept) {
    auto largest = byDomain.begin();
    for (auto it = byDomain.begin(); it != byDomain.end(); ++it)
      if (it->second.size() > largest->second.size()) largest = it;
    largest->second.pop_front();
    --count;
  }
  // Through a handle of its own: libcurl takes no cookie list from a handle
  // that has made a transfer.
  const EasyHandle trimmer(curl_easy_init());
  if (!trimmer) return;
  curl_easy_setopt(trimmer.get(), CURLOPT_SHARE, SharedCookies());
  static std::mutex trimming;
  std::lock_guard lock(trimming);
  curl_easy_setopt(trimmer.get(), CURLOPT_COOKIELIST, "ALL");
  for (const auto& [domain, lines] : byDomain)
    for (const QByteArray& line : lines) curl_easy_setopt(trimmer.get(), CURLOPT_COOKIELIST, line.constData());
}

QByteArray WithoutLineBreaks(QByteArray text) {
  text.replace('\r', ' ').replace('\n', ' ');
  return text.trimmed();
}

bool IsControl(uint c) { return c < 0x20 || c == 0x7f; }

// A header value as kept: no control character, so none of it can end a line.
QByteArray CleanValue(QByteArray value) {
  for (char& c : value)
    if (IsControl(static_cast<unsigned char>(c))) c = ' ';
  return value.trimmed();
}

// "If-None-Match: value", or nothing when the value is empty or could not
// go on the wire as one line of Latin-1 text (the form in which values are
// captured, so a captured ETag goes back byte for byte).
std::optional<QByteArray> ValidatorLine(const char* name, const QString& value) {
  if (value.trimmed().isEmpty()) return std::nullopt;
  for (const QChar c : value)
    if (IsControl(c.unicode()) || c.unicode() > 0xff) return std::nullopt;
  return QByteArray(name) + ": " + value.toLatin1();
}

// The list in order, or null when libcurl could not make it.
HeaderList MakeHeaderList(const std::vector<QByteArray>& lines) {
  HeaderList list;
  for (const QByteArray& line : lines) {
    // The new head of the list, or null with the list left as it was.
    curl_slist* head = curl_slist_append(list.get(), line.constData());
    if (!head) return {};
    static_cast<void>(list.release());
    list.reset(head);
  }
  return list;
}

// "HTTP/1.1 404 Not Found" -> 404; 0 when there is no three-digit code.
long StatusOf(const QByteArray& statusLine) {
  const qsizetype space = statusLine.indexOf(' ');
  if (space < 0 || statusLine.size() < space + 4) return 0;
  long status = 0;
  for (qsizetype i = space + 1; i < space + 4; ++i) {
    const char c = statusLine[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// Which time limit ended a transfer, by how far it got: one that lasted
// TransferTimeout ran out of that, one whose request was never sent out of
// ConnectTimeout (the TLS handshake is part of the connection), and any
// other out of StallTimeout. lasted is measured from before libcurl took the
// request, as its own limit is, so it is never short of it.
FailureKind TimeLimitOf(CURL* easy, const HttpOptions& options, std::chrono::steady_clock::duration lasted) {
  const long transferLimit = std::clamp(options.transferTimeoutSeconds, 0L, 1L << 30);
  if (transferLimit > 0 && lasted >= std::chrono::seconds(transferLimit)) return FailureKind::TransferTimeLimit;
  curl_off_t sentAfter = 0;  // microseconds; 0 when the request was never sent
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sentAfter);
  return sentAfter == 0 ? FailureKind::ConnectTimeLimit : FailureKind::StallTimeLimit;
}

// The kind of a transfer's failure that is neither a certificate, the cap
// nor a stop.
FailureKind KindOf(CURLcode result, bool answered, CURL* easy, const HttpOptions& options,
                   std::chrono::steady_clock::duration lasted) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
      return FailureKind::NoAnswer;
    case CURLE_PARTIAL_FILE:
      return FailureKind::CutTransfer;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return answered ? FailureKind::CutTransfer : FailureKind::NoAnswer;
    case CURLE_OPERATION_TIMEDOUT:
      return TimeLimitOf(easy, options, lasted);
    default:
      return FailureKind::Other;
  }
}

}  // namespace

Failure HttpResponse::FailureAt(const QString& url) const {
  // For an error status the status line says most; a transport failure has only its text.
  if (answered && !IsSuccess(status) && !statusLine.isEmpty())
    return {FailureKind::HttpStatus, url, {}, {}, statusLine};
  if (!error.isEmpty()) return {errorKind, url, {}, {}, error};
  if (!statusLine.isEmpty()) return {FailureKind::Other, url, {}, {}, statusLine};
  return {FailureKind::NoAnswer, url, {}, {}, {}};
}

struct HttpClient::Handle {
  QByteArray caFile;            // as the file system spells it
  QString setupError;           // a setting libcurl refused; every request fails with it
  std::vector<QByteArray> fixedHeaders;  // sent with every request
  // Declared before easy: they must outlive the handle using them.
  HeaderList headers;         // the fixed ones
  HeaderList requestHeaders;  // the fixed ones and a conditional request's own; empty for others
  EasyHandle easy;
  char errorDetail[CURL_ERROR_SIZE] = {};

  qint64 maxBodyBytes = 0;
  std::function<bool()> stopCheck;

  // Per request.
  std::chrono::steady_clock::time_point started;
  const BodySink* sink = nullptr;
  qint64 bodyBytes = 0;
  bool tooLarge = false;
  bool stopped = false;
  bool answered = false;
  long status = 0;
  QByteArray statusLine;
  QByteArray location;
  QByteArray retryAfter;
  QByteArray contentEncoding;
  // The caching headers of the answer under way; a new status line starts them anew.
  QList<QByteArray> cacheControl;
  QByteArray expires;
  QByteArray date;
  QByteArray etag;
  QByteArray lastModified;
  bool headEnded = false;  // past the blank line: what follows are trailers
  QString caFileError;
  std::exception_ptr sinkFailure;

  void StartAnswer() {
    location.clear();
    retryAfter.clear();
    contentEncoding.clear();
    cacheControl.clear();
    expires.clear();
    date.clear();
    etag.clear();
    lastModified.clear();
    headEnded = false;
  }

  void StartRequest(const BodySink* bodySink) {
    started = std::chrono::steady_clock::now();
    sink = bodySink;
    bodyBytes = 0;
    tooLarge = false;
    stopped = false;
    answered = false;
    status = 0;
    statusLine.clear();
    StartAnswer();
    caFileError.clear();
    sinkFailure = nullptr;
    errorDetail[0] = '\0';
  }


  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode OnSslContext(CURL*, void* sslContext, void* self);
};

size_t HttpClient::Handle::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto& handle = *static_cast<Handle*>(self);
  const size_t bytes = size * count;
  QByteArray line(data, static_cast<qsizetype>(bytes));
  while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
  // Each status line starts a new answer (an interim 1xx comes before the
  // last one), so only the last answer's headers are kept. HTTP/2 headers
  // come the same way, after a status line of "HTTP/2 200".
  if (line.startsWith("HTTP/")) {
    handle.answered = true;
    handle.statusLine = line;
    handle.status = StatusOf(line);
    handle.StartAnswer();
    return bytes;
  }
  if (line.isEmpty()) {
    handle.headEnded = true;
    return bytes;
  }
  // Trailers and folded continuations are not taken.
  if (handle.headEnded || line.startsWith(' ') || line.startsWith('\t')) return bytes;
  const qsizetype colon = line.indexOf(':');
  if (colon <= 0) return bytes;
  const QByteArray name = line.left(colon).toLower();
  const QByteArray value = CleanValue(line.mid(colon + 1));
  if (name == "location") {
    handle.location = value;
  } else if (name == "retry-after") {
    handle.retryAfter = value;
  } else if (name == "content-encoding") {
    handle.contentEncoding = value;
  } else if (name == "cache-control") {
    if (!value.isEmpty()) handle.cacheControl.append(value);
  } else if (name == "expires") {
    handle.expires = value;
  } else if (name == "date") {
    handle.date = value;
  } else if (name == "etag") {
    handle.etag = value;
  } else if (name == "last-modified") {
    handle.lastModified = value;
  }
  return bytes;
}

size_t HttpClient::Handle::OnBody(char* data, size_t size, size_t count, void* self) {
  auto& handle = *static_cast<Handle*>(self);
  const size_t bytes = size * count;
  if (!IsSuccess(handle.status) || !handle.sink || !*handle.sink) return bytes;  // discarded
  // Counted as it is taken, so a body that grows on the way counts as it grew.
  if (bytes > static_cast<size_t>(handle.maxBodyBytes - handle.bodyBytes)) {
    handle.tooLarge = true;
    return bytes == 0 ? 1 : 0;
  }
  handle.bodyBytes += static_cast<qint64>(bytes);
  // No exception may cross libcurl's C frames; it is thrown again after the transfer.
  try {
    if ((*handle.sink)(data, bytes)) return bytes;
  } catch (...) {
    handle.sinkFailure = std::current_exception();
  }
  return bytes == 0 ? 1 : 0;  // anything but bytes aborts
}

int HttpClient::Handle::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& handle = *static_cast<Handle*>(self);
  bool stop = false;
  try {
    stop = handle.stopCheck && handle.stopCheck();
  } catch (...) {
    stop = true;  // nothing may cross libcurl's frames; a check that fails stops
  }
  handle.stopped = handle.stopped || stop;
  return handle.stopped ? 1 : 0;
}

// The CA file's certificates join the system's roots in the same store
// (libcurl loads those before or after this call, depending on its version).
// Read at every new connection, so that a file put right is seen.
CURLcode HttpClient::Handle::OnSslContext(CURL*, void* sslContext, void* self) {
  auto& handle = *static_cast<Handle*>(self);
  const QString path = QString::fromLocal8Bit(handle.caFile);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  const std::unique_ptr<BIO, BioCleanup> file(BIO_new_file(handle.caFile.constData(), "r"));
  const int reason = errno;
  if (!file || !store) {
    handle.caFileError =
        QStringLiteral("CaFile %1 を読めません: %2").arg(path, QString::fromLocal8Bit(std::strerror(reason)));
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  const std::unique_ptr<STACK_OF(X509_INFO), InfoStackCleanup> infos(
      PEM_X509_INFO_read_bio(file.get(), nullptr, nullptr, nullptr));
  int added = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
    if (certificate && X509_STORE_add_cert(store, certificate) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) {
    handle.caFileError = QStringLiteral("CaFile %1 に PEM 形式の証明書がありません").arg(path);
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

void HttpClient::GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    SharedCookies();
  });
}

HttpClient::HttpClient(HttpOptions options) : m_options(std::move(options)), m_handle(std::make_unique<Handle>()) {
  Handle& h = *m_handle;
  h.easy.reset(curl_easy_init());
  if (!h.easy) {
    h.setupError = QStringLiteral("libcurl could not make a transfer handle");
    return;
  }
  CURL* easy = h.easy.get();
  h.maxBodyBytes = std::max<qint64>(0, m_options.maxBodyBytes);

  // A line break in the agent would start a header of its own.
  const QByteArray agent = WithoutLineBreaks(m_options.userAgent.toUtf8());
  // "Name;" is libcurl's way to send a header with an empty value.
  h.fixedHeaders = {QByteArray("Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
                    agent.isEmpty() ? QByteArray("User-Agent;") : "User-Agent: " + agent};
  h.headers = MakeHeaderList(h.fixedHeaders);
  if (!h.headers) {
    h.setupError = QStringLiteral("Out of memory for the request headers");
    return;
  }

  CURLcode result = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (result == CURLE_OK) result = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, h.errorDetail);
  // HTTP/2 where the server offers it in the TLS handshake, HTTP/1.1 otherwise.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_PIPEWAIT, 1L);  // rather a stream on a connection than one more connection
  set(CURLOPT_HTTPHEADER, h.headers.get());
  set(CURLOPT_PROXY, "");  // also when the environment names one
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CONNECTTIMEOUT, m_options.connectTimeoutSeconds);  // the TLS handshake included
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, m_options.stallTimeoutSeconds);
  set(CURLOPT_TIMEOUT, m_options.transferTimeoutSeconds);
  // The body as it comes: nothing asks for compression, and nothing sent
  // compressed uninvited is inflated behind our back.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Handle::OnProgress);
  set(CURLOPT_XFERINFODATA, &h);
  set(CURLOPT_COOKIEFILE, "");  // turns the cookie engine on, reading no file
  set(CURLOPT_SHARE, SharedCookies());
  set(CURLOPT_HEADERFUNCTION, &Handle::OnHeader);
  set(CURLOPT_HEADERDATA, &h);
  set(CURLOPT_WRITEFUNCTION, &Handle::OnBody);
  set(CURLOPT_WRITEDATA, &h);
  if (!m_options.caFile.isEmpty()) {
    h.caFile = m_options.caFile.toLocal8Bit();
    set(CURLOPT_SSL_CTX_FUNCTION, &Handle::OnSslContext);
    set(CURLOPT_SSL_CTX_DATA, &h);
  }
  if (result != CURLE_OK) {
    h.setupError = QStringLiteral("libcurl refused a setting (%1)").arg(QString::fromUtf8(curl_easy_strerror(result)));
    if (!m_options.caFile.isEmpty()) h.setupError += QStringLiteral(" for the CA file %1").arg(m_options.caFile);
  }
}

HttpClient::~HttpClient() = default;

int HttpClient::StoredCookies() {
  const EasyHandle easy(curl_easy_init());
  if (!easy) return 0;
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, SharedCookies());
  curl_slist* listed = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &listed) != CURLE_OK) return 0;
  int count = 0;
  for (const curl_slist* item = listed; item; item = item->next) ++count;
  curl_slist_free_all(listed);
  return count;
}

void HttpClient::SetStopCheck(std::function<bool()> stop) { m_handle->stopCheck = std::move(stop); }

void* HttpClient::BeginRequest(const QString& url, const BodySink* sink, HttpResponse& failed,
                               const Validators& validators) {
  Handle& h = *m_handle;
  if (!h.setupError.isEmpty()) {
    failed = HttpResponse{};
    failed.error = h.setupError;
    return nullptr;
  }
  CURL* easy = h.easy.get();
  h.StartRequest(sink);

  // The conditional headers go on a list of this request's own; the next
  // request goes with the fixed list again.
  std::vector<QByteArray> lines = h.fixedHeaders;
  for (const auto& line : {ValidatorLine("If-None-Match", validators.ifNoneMatch),
                           ValidatorLine("If-Modified-Since", validators.ifModifiedSince)})
    if (line) lines.push_back(*line);
  HeaderList requestHeaders;
  if (lines.size() > h.fixedHeaders.size()) {
    requestHeaders = MakeHeaderList(lines);
    if (!requestHeaders) {
      failed = HttpResponse{};
      failed.error = QStringLiteral("Out of memory for the request headers");
      return nullptr;
    }
  }

  const QUrl parsed(url);
  const QByteArray address = parsed.isValid() ? parsed.toEncoded() : url.toUtf8();
  CURLcode result = curl_easy_setopt(easy, CURLOPT_URL, address.constData());
  if (result == CURLE_OK) {
    result = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders ? requestHeaders.get() : h.headers.get());
    // Only once libcurl no longer points at the last request's list.
    if (result == CURLE_OK) h.requestHeaders = std::move(requestHeaders);
  }
  // The method is set anew each time: the same handle serves HEAD and GET.
  if (result == CURLE_OK) result = curl_easy_setopt(easy, CURLOPT_NOBODY, sink ? 0L : 1L);
  if (result == CURLE_OK && sink) result = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // A declared length above the cap is refused before any byte is taken;
  // a HEAD takes no body, so its length says nothing yet.
  if (result == CURLE_OK)
    result = curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink ? h.maxBodyBytes : 0));
  if (result != CURLE_OK) {
    failed = EndRequest(result);
    return nullptr;
  }
  return easy;
}

HttpResponse HttpClient::EndRequest(int code) {
  Handle& h = *m_handle;
  CURL* easy = h.easy.get();
  const auto result = static_cast<CURLcode>(code);
  HttpResponse response;
  BoundCookies(easy);
  if (h.sinkFailure) std::rethrow_exception(h.sinkFailure);

  response.answered = h.answered;
  response.status = h.status;
  response.statusLine = QString::fromLatin1(h.statusLine);
  response.location = QString::fromUtf8(h.location);
  response.retryAfter = QString::fromLatin1(h.retryAfter);
  response.contentEncoding = QString::fromLatin1(h.contentEncoding);
  response.cache.cacheControl = QString::fromLatin1(h.cacheControl.join(", "));
  response.cache.expires = QString::fromLatin1(h.expires);
  response.cache.date = QString::fromLatin1(h.date);
  response.cache.etag = QString::fromLatin1(h.etag);
  response.cache.lastModified = QString::fromLatin1(h.lastModified);
  const char* contentType = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
    response.contentType = QString::fromLatin1(WithoutLineBreaks(QByteArray(contentType)));
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    response.contentLength = static_cast<qint64>(length);
  if (result != CURLE_OK) {
    response.timedOut = result == CURLE_OPERATION_TIMEDOUT;
    response.untrusted = result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE ||
                         result == CURLE_SSL_ISSUER_ERROR || result == CURLE_SSL_PINNEDPUBKEYNOTMATCH ||
                         !h.caFileError.isEmpty();
    response.tooLarge = h.tooLarge || result == CURLE_FILESIZE_EXCEEDED;
    response.stopped = h.stopped && result == CURLE_ABORTED_BY_CALLBACK;
    response.refusedAddress = result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT;
    const QByteArray summary = curl_easy_strerror(result);
    const QByteArray detail = WithoutLineBreaks(QByteArray(h.errorDetail));
    const QString said = QString::fromUtf8(detail.isEmpty() || detail == summary ? summary : summary + ": " + detail);
    if (!h.caFileError.isEmpty()) {
      response.errorKind = FailureKind::Untrusted;
      response.error = h.caFileError;
    } else if (response.tooLarge) {
      response.errorKind = FailureKind::TooLarge;
      response.error = QStringLiteral("MaxTileBytes=%1").arg(h.maxBodyBytes);
    } else if (response.stopped) {
      response.error = QStringLiteral("Stopped");
    } else if (response.untrusted) {
      response.errorKind = FailureKind::Untrusted;
      response.error = said;
    } else {
      response.errorKind = KindOf(result, h.answered, easy, m_options, std::chrono::steady_clock::now() - h.started);
      response.error = said;
    }
  }
  return response;
}

}  // namespace platform
