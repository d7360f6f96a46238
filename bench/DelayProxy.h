#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

// A TCP proxy on 127.0.0.1 that holds every piece of data for a set time in
// each direction before passing it on, unchanged (TLS goes through it as it
// is): a link with a round trip of twice the delay in front of a local
// server.
class DelayProxy {
 public:
  DelayProxy(std::uint16_t targetPort, int oneWayDelayMs);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::uint16_t Port() const { return m_port; }
  int Connections() const { return m_connections.load(); }
  // Bytes passed on so far, TLS records and all, each way.
  std::int64_t BytesToServer() const { return m_toServer.load(); }
  std::int64_t BytesToClient() const { return m_toClient.load(); }

 private:
  void Accept();
  void Pump(int from, int to, std::atomic<std::int64_t>& passed);

  std::uint16_t m_targetPort;
  int m_delayMs;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_connections{0};
  std::atomic<std::int64_t> m_toServer{0};
  std::atomic<std::int64_t> m_toClient{0};
  std::mutex m_mutex;
  std::vector<int> m_sockets;
  std::vector<std::thread> m_threads;
  std::thread m_acceptor;
};

}  // namespace bench
