// A TCP relay that adds a network's latency on loopback, for bench/latency.sh and for running
// the map against a distant content site by hand.
//
//   delay_proxy LISTEN_PORT TARGET_PORT ROUND_TRIP_MS
//
// Listens on 127.0.0.1:LISTEN_PORT and relays every connection to 127.0.0.1:TARGET_PORT. Every
// chunk is held half a round trip in each direction, so a request and its answer cost one round
// trip; and nothing flows until one round trip after a connection was accepted, as the TCP
// handshake would cost on a real network. TLS passes through untouched (the certificate stays
// that of the target). Runs until killed.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Bytes read from one side, each piece with the moment it may be written to the other.
struct direction {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::pair<clock_type::time_point, std::string>> pieces;
  bool ended = false;
};

// Both sockets of one relayed connection; closed when the last of its four threads is done.
struct relay {
  int client = -1, target = -1;
  direction up, down;
  ~relay() {
    ::close(client);
    ::close(target);
  }
};

// keep holds the relay (and its sockets) open while this side runs.
void readSide([[maybe_unused]] std::shared_ptr<relay> keep, int from, direction& d, clock_type::time_point open,
              std::chrono::microseconds half) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    std::lock_guard guard(d.mu);
    if (n <= 0) {
      d.ended = true;
      d.changed.notify_all();
      return;
    }
    d.pieces.emplace_back(std::max(clock_type::now(), open) + half, buf.substr(0, static_cast<std::size_t>(n)));
    d.changed.notify_all();
  }
}

void writeSide([[maybe_unused]] std::shared_ptr<relay> keep, int to, direction& d) {
  for (;;) {
    std::unique_lock lock(d.mu);
    d.changed.wait(lock, [&] { return !d.pieces.empty() || d.ended; });
    if (d.pieces.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    auto [due, bytes] = std::move(d.pieces.front());
    d.pieces.pop_front();
    lock.unlock();
    std::this_thread::sleep_until(due);
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ::shutdown(to, SHUT_RDWR);
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_proxy LISTEN_PORT TARGET_PORT ROUND_TRIP_MS\n");
    return 2;
  }
  int listenPort = std::atoi(argv[1]), targetPort = std::atoi(argv[2]);
  auto roundTrip = std::chrono::microseconds(static_cast<long long>(std::atof(argv[3]) * 1000));
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(listenPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port lies in the range the system hands out to outgoing connections, so a client of
  // anything on this machine may have had it as its own end and left it waiting out TCP's
  // TIME_WAIT, which SO_REUSEADDR does not pass: that ends within a minute, so wait for it.
  auto giveUp = clock_type::now() + std::chrono::seconds(90);
  bool told = false;
  while (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EADDRINUSE || clock_type::now() > giveUp) {
      std::perror("delay_proxy: cannot listen");
      return 1;
    }
    if (!told) std::fprintf(stderr, "delay_proxy: port %d is in use; waiting up to 90 s for it\n", listenPort);
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A large backlog: a small one drops connection attempts of parallel clients.
  if (::listen(ls, 4096) != 0) {
    std::perror("delay_proxy: cannot listen");
    return 1;
  }
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    auto open = clock_type::now() + roundTrip;
    int t = connectTo(targetPort);
    if (t < 0) {
      ::close(c);
      continue;
    }
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto r = std::make_shared<relay>();
    r->client = c;
    r->target = t;
    auto half = roundTrip / 2;
    std::thread(readSide, r, c, std::ref(r->up), open, half).detach();
    std::thread(writeSide, r, t, std::ref(r->up)).detach();
    std::thread(readSide, r, t, std::ref(r->down), open, half).detach();
    std::thread(writeSide, r, c, std::ref(r->down)).detach();
  }
}
