/*
 * Accepts connections on a loopback port, opens one to the target for each, and passes the bytes
 * on after a fixed delay. Accept runs on its own thread and starts two Pump threads per
 * connection, one for each direction; each Pump adds a writer thread fed from a queue of pieces
 * stamped with the time they are due. The destructor ends the threads by shutting their sockets
 * down.
 */
#include "bench/DelayProxy.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// The address leaves the port at 0, so the system picks a free one and getsockname tells which.
DelayProxy::DelayProxy(std::uint16_t targetPort, int oneWayDelayMs) : m_targetPort(targetPort), m_delayMs(oneWayDelayMs) {
  m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener, 64) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the delaying proxy cannot listen");
  m_port = ntohs(address.sin_port);
  m_acceptor = std::thread([this] { Accept(); });
}

DelayProxy::~DelayProxy() {
  m_stopping = true;
  ::shutdown(m_listener, SHUT_RDWR);
  ::close(m_listener);
  // Once the acceptor has ended, no socket or thread can be added, so the loops below see complete
  // lists. The descriptors are closed after the pump threads are joined, since a closed number
  // could be given out again while a pump still uses it.
  m_acceptor.join();
  {
    std::lock_guard lock(m_mutex);
    for (int fd : m_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& thread : m_threads) thread.join();
  for (int fd : m_sockets) ::close(fd);
}

void DelayProxy::Accept() {
  while (!m_stopping) {
    const int client = ::accept(m_listener, nullptr, nullptr);
    if (client < 0) return;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int server = Connect(m_targetPort);
    std::lock_guard lock(m_mutex);
    m_sockets.push_back(client);
    if (server < 0) {
      ::shutdown(client, SHUT_RDWR);
      // The client's socket stays in m_sockets for the destructor to close, and the pair is not
      // counted as a connection.
      continue;
    }
    m_sockets.push_back(server);
    ++m_connections;
    m_threads.emplace_back([this, client, server] { Pump(client, server, m_toServer); });
    m_threads.emplace_back([this, client, server] { Pump(server, client, m_toClient); });
  }
}

// Reads from one side and writes to the other once each piece has waited
// its delay; a second thread keeps reading meanwhile, so the link's capacity
// is not the delay's.
void DelayProxy::Pump(int from, int to, std::atomic<std::int64_t>& passed) {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<Clock::time_point, std::vector<char>>> pieces;
  bool ended = false;
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return ended || !pieces.empty(); });
      if (pieces.empty()) break;
      const auto due = pieces.front().first;
      // Due times follow the order of arrival, so only the front piece matters. With a delay of 25
      // ms, pieces read at 0 and 10 ms go out at 25 and 35 ms, not at 25 and 50.
      if (Clock::now() < due) {
        changed.wait_until(lock, due);
        continue;
      }
      std::vector<char> piece = std::move(pieces.front().second);
      pieces.pop_front();
      // Sending may block, and the reader needs the mutex to queue what arrives meanwhile.
      lock.unlock();
      for (size_t done = 0; done < piece.size();) {
        const ssize_t written = ::send(to, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
        if (written <= 0) break;
        done += static_cast<size_t>(written);
        passed += written;
      }
      lock.lock();
    }
    ::shutdown(to, SHUT_WR);
  });
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t received = ::recv(from, buffer, sizeof buffer, 0);
    if (received <= 0) break;
    std::lock_guard lock(mutex);
    pieces.emplace_back(Clock::now() + std::chrono::milliseconds(m_delayMs), std::vector<char>(buffer, buffer + received));
    changed.notify_all();
  }
  {
    std::lock_guard lock(mutex);
    // The writer still sends what is queued, each piece at its time, and then passes the end of
    // the stream on by shutting down its sending side.
    ended = true;
    changed.notify_all();
  }
  writer.join();
}

}  // namespace bench
