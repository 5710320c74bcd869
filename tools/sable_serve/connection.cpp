#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sable_serve {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

thread_local Connection *t_current = nullptr;

// Waits up to limit for events on fd; the events that came, or 0.
short wait_for(int fd, short events, milliseconds limit) {
    pollfd p{fd, events, 0};
    const int ms = int(std::clamp<milliseconds::rep>(limit.count(), 0, 1 << 30));
    for (;;) {
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return p.revents;
        if (n == 0 || errno != EINTR) return 0;
    }
}

void address_of(const sockaddr_storage &address, std::string &ip, int &port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    }
    ip = text;
}

} // namespace

Connection::Connection(int fd, milliseconds read_timeout, milliseconds write_timeout)
    : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

Connection *Connection::current() { return t_current; }

bool Connection::wait_readable(milliseconds limit) const {
    return buffer_pos_ < buffer_.size() || (wait_for(fd_, POLLIN, limit) & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool Connection::is_readable() const {
    const auto left = std::chrono::duration_cast<milliseconds>(request_deadline_ - SteadyClock::now());
    if (left.count() <= 0) return false;
    return wait_readable(std::min(read_timeout_, left));
}

bool Connection::is_writable() const { return (wait_for(fd_, POLLOUT, write_timeout_) & POLLOUT) != 0; }

ssize_t Connection::read(char *ptr, size_t size) {
    if (buffer_pos_ == buffer_.size()) {
        // The request must arrive whole before its deadline, however slowly
        // its bytes trickle in.
        if (!is_readable()) {
            timed_out_ = read_failed_ = true;
            return -1;
        }
        buffer_.resize(16384);
        buffer_pos_ = 0;
        ssize_t n;
        do n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        while (n < 0 && errno == EINTR);
        buffer_.resize(size_t(std::max<ssize_t>(n, 0)));
        if (n <= 0) {
            read_failed_ = true; // 0: the client closed its end
            return n;
        }
    }
    const size_t n = std::min(size, buffer_.size() - buffer_pos_);
    std::memcpy(ptr, buffer_.data() + buffer_pos_, n);
    buffer_pos_ += n;
    return ssize_t(n);
}

ssize_t Connection::write(const char *ptr, size_t size) {
    const auto deadline = SteadyClock::now() + write_timeout_;
    for (;;) {
        // Never blocks in send: a client that stops reading is given up on
        // once the write timeout passes, not when the kernel's buffer drains.
        const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0 || !(wait_for(fd_, POLLOUT, left) & POLLOUT)) return -1;
    }
}

void Connection::get_remote_ip_and_port(std::string &ip, int &port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0) address_of(address, ip, port);
}

void Connection::get_local_ip_and_port(std::string &ip, int &port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0) address_of(address, ip, port);
}

bool Connection::begin_request(milliseconds idle) {
    buffer_.erase(0, buffer_pos_);
    buffer_pos_ = 0;
    request_deadline_ = SteadyClock::time_point::max();
    timed_out_ = read_failed_ = false;
    if (!wait_readable(idle)) return false;
    request_deadline_ = SteadyClock::now() + read_timeout_;
    return true;
}

bool Connection::client_gone() const {
    if (buffer_pos_ < buffer_.size()) return false; // a pipelined request waits for its answer
    const short events = wait_for(fd_, POLLIN | POLLRDHUP, milliseconds(0));
    if (events & (POLLHUP | POLLERR)) return true;
    if (!(events & POLLRDHUP)) return false;
    // The client closed its sending side; whatever it sent before that
    // still wants answers.
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void Connection::discard_rest() {
    // Closing with unread bytes would reset the connection, and the client,
    // still sending, could lose the answer it was given. So the sending side
    // closes first and what still comes is read and dropped, for a while.
    ::shutdown(fd_, SHUT_WR);
    const auto until = SteadyClock::now() + std::chrono::seconds(2);
    char sink[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
        if (left.count() <= 0 || !(wait_for(fd_, POLLIN, left) & (POLLIN | POLLHUP | POLLERR))) return;
        const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

void Listener::stop_accepting() {
    const int fd = svr_sock_;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool Listener::process_and_close_socket(socket_t sock) {
    using std::chrono::seconds;
    using std::chrono::microseconds;
    const auto read_timeout = std::chrono::duration_cast<milliseconds>(seconds(read_timeout_sec_) +
                                                                       microseconds(read_timeout_usec_));
    const auto write_timeout = std::chrono::duration_cast<milliseconds>(seconds(write_timeout_sec_) +
                                                                        microseconds(write_timeout_usec_));
    // Each chunk of audio leaves as soon as it is written: with Nagle's
    // algorithm a chunk smaller than a segment waits for the client's
    // delayed acknowledgement of the one before.
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection connection(sock, read_timeout, write_timeout);
    t_current = &connection;
    bool ok = false;
    // Served until the client closes, idles past the keep-alive timeout,
    // has had its share of requests, or the server stops (stop() clears
    // svr_sock_; stop_accepting() leaves it, so a drain still answers).
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!connection.begin_request(seconds(keep_alive_timeout_sec_))) break;
        bool closed = false;
        ok = process_request(connection, left == 1, closed, nullptr);
        if (!ok || closed || connection.closing() || connection.read_failed()) break;
    }
    t_current = nullptr;
    if (connection.closing()) connection.discard_rest();
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

} // namespace sable_serve
