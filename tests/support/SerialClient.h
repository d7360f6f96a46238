#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>

#include "platform/HttpClient.h"

namespace support {

// An HttpClient whose requests run one at a time to their end, each in the
// same libcurl multi handle the way FetchEngine runs them: for tests of what
// the client sends and makes of an answer. The multi handle keeps the
// connections between requests, as the engine's does. What the sink threw is
// thrown again, as EndRequest does.
class SerialClient {
 public:
  explicit SerialClient(platform::HttpOptions options) : m_client(std::move(options)) {}

  void SetStopCheck(std::function<bool()> stop) { m_client.SetStopCheck(std::move(stop)); }

  platform::HttpResponse Head(const QString& url) { return Run(url, nullptr, {}); }
  platform::HttpResponse Get(const QString& url, const platform::HttpClient::BodySink& sink,
                             const platform::HttpClient::Validators& validators = {}) {
    return Run(url, &sink, validators);
  }

 private:
  platform::HttpResponse Run(const QString& url, const platform::HttpClient::BodySink* sink,
                             const platform::HttpClient::Validators& validators) {
    platform::HttpResponse failed;
    CURL* easy = static_cast<CURL*>(m_client.BeginRequest(url, sink, failed, validators));
    if (!easy) return failed;
    if (!m_multi || curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK) return m_client.EndRequest(CURLE_FAILED_INIT);
    CURLcode code = CURLE_FAILED_INIT;
    for (bool done = false; !done;) {
      int running = 0;
      if (curl_multi_perform(m_multi.get(), &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        code = message->data.result;
        done = true;
      }
      // Short waits, so that the stop check is asked about as often as in the engine.
      if (!done) curl_multi_poll(m_multi.get(), nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(m_multi.get(), easy);
    return m_client.EndRequest(code);
  }

  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> m_multi{curl_multi_init(), curl_multi_cleanup};
  platform::HttpClient m_client;  // after m_multi: its handle goes first, as in the engine
};

}  // namespace support
