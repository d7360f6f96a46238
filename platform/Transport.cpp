/*
 * Runs several HttpClient requests at once over one libcurl multi handle. Start takes an idle
 * client, or makes one, and adds its easy handle to the multi handle; the owner then alternates
 * Poll, which only waits, with Perform, which moves the transfers on and returns the finished
 * ones. Perform puts a finished client back on the idle list for the next Start, while Abandon
 * destroys its client.
 */
#include "platform/Transport.h"

#include <algorithm>
#include <curl/curl.h>

namespace platform {

struct Transport::Multi {
  CURLM* handle = curl_multi_init();
  ~Multi() {
    if (handle) curl_multi_cleanup(handle);
  }
};

Transport::Transport(HttpOptions options) : m_options(std::move(options)), m_multi(std::make_unique<Multi>()) {
  if (!m_multi->handle) return;
  curl_multi_setopt(m_multi->handle, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // At least 1, because libcurl reads 0 here as no limit at all.
  curl_multi_setopt(m_multi->handle, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max(1, m_options.maxConnectionsPerHost)));
  curl_multi_setopt(m_multi->handle, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(std::max(1, m_options.maxRequestsPerHost)));
}

Transport::~Transport() {
  // Handles leave the multi handle before their clients are destroyed. With a null multi handle
  // m_active is empty, since Start then adds nothing.
  for (auto& [id, active] : m_active) curl_multi_remove_handle(m_multi->handle, static_cast<CURL*>(active.easy));
  m_active.clear();
  m_idleClients.clear();
}

void Transport::SetStopCheck(std::function<bool()> stop) {
  m_stop = std::move(stop);
  for (const auto& client : m_idleClients) client->SetStopCheck(m_stop);
  for (const auto& [id, active] : m_active) active.client->SetStopCheck(m_stop);
}

Transport::RequestId Transport::Start(const QString& url, const HttpClient::BodySink* sink,
                                      const HttpClient::Validators& validators, HttpResponse& failed) {
  std::unique_ptr<HttpClient> client;
  if (m_idleClients.empty()) {
    client = std::make_unique<HttpClient>(m_options);
    client->SetStopCheck(m_stop);
  } else {
    client = std::move(m_idleClients.back());
    m_idleClients.pop_back();
  }
  CURL* easy = static_cast<CURL*>(client->BeginRequest(url, sink, failed, validators));
  if (!easy || !m_multi->handle || curl_multi_add_handle(m_multi->handle, easy) != CURLM_OK) {
    // A reason already given by BeginRequest is kept. The client goes back to the idle list, as no
    // transfer has begun on it.
    if (failed.error.isEmpty()) failed.error = QStringLiteral("libcurl could not start the request");
    m_idleClients.push_back(std::move(client));
    return 0;
  }
  // Counted up before use, so 0 stays free to mean "not started".
  const RequestId id = ++m_lastId;
  m_active.emplace(id, Active{easy, std::move(client)});
  return id;
}

std::vector<Transport::Answer> Transport::Perform() {
  std::vector<Answer> answers;
  if (m_active.empty()) return answers;
  int running = 0;
  curl_multi_perform(m_multi->handle, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(m_multi->handle, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // Both values are copied out first: removing the handle invalidates the message they are read
    // from.
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    curl_multi_remove_handle(m_multi->handle, easy);
    const auto found = std::find_if(m_active.begin(), m_active.end(),
                                    [easy](const auto& entry) { return entry.second.easy == easy; });
    if (found == m_active.end()) continue;
    Answer answer;
    answer.id = found->first;
    std::unique_ptr<HttpClient> client = std::move(found->second.client);
    m_active.erase(found);
    // Stays 0 for a failed transfer; a known version other than HTTP/2 is reported as 1.
    long version = 0;
    if (code == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
      answer.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : version != 0 ? 1 : 0;
    answer.response = client->EndRequest(code);
    m_idleClients.push_back(std::move(client));
    answers.push_back(std::move(answer));
  }
  return answers;
}

void Transport::Abandon(RequestId id) {
  const auto found = m_active.find(id);
  if (found == m_active.end()) return;
  curl_multi_remove_handle(m_multi->handle, static_cast<CURL*>(found->second.easy));
  // Its connection may be half-way through an answer: the client goes with it.
  m_active.erase(found);
}

void Transport::Poll(int timeoutMs) {
  // A negative timeout becomes 0, which returns without waiting.
  if (m_multi->handle) curl_multi_poll(m_multi->handle, nullptr, 0, std::max(0, timeoutMs), nullptr);
}

void Transport::Wake() {
  if (m_multi->handle) curl_multi_wakeup(m_multi->handle);
}

}  // namespace platform
