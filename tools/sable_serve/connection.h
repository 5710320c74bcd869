// One client connection as the HTTP server reads and writes it, and the
// listener that serves connections through it.
//
// httplib makes a fresh stream for every request of a kept connection, so
// bytes that arrived beyond the current request (pipelined requests) were
// dropped with that stream; and it bounds each read, not a whole request,
// so a client sending a header line every few seconds held its connection
// thread for ever. Here a connection keeps one read buffer for its life, a
// request must arrive whole within the read timeout of its first byte, and
// the speech route can ask whether its client has gone while it waits.
#ifndef SABLE_SERVE_CONNECTION_H
#define SABLE_SERVE_CONNECTION_H

#include <httplib.h>

#include <chrono>
#include <string>

namespace sable_serve {

class Connection : public httplib::Stream {
public:
    // read_timeout bounds each wait for bytes and the whole arrival of one
    // request; write_timeout bounds each wait for the client to take bytes.
    Connection(int fd, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char *ptr, size_t size) override;
    ssize_t write(const char *ptr, size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return fd_; }

    // Waits up to idle for the first byte of the next request (at once when
    // one is already buffered) and starts that request's arrival deadline.
    // False when the client closed, or sent nothing in time.
    bool begin_request(std::chrono::milliseconds idle);
    // True once the client has closed or reset its end and no request of
    // its is still unread: nobody is left to receive a response.
    bool client_gone() const;
    // The rest of the connection cannot be trusted (a body was left unread):
    // it is closed once the current response is out.
    void close_after_response() { close_after_response_ = true; }
    bool closing() const { return close_after_response_; }
    // The current request stopped arriving: its read timeout or deadline
    // passed (timed_out), or the client closed its end mid-request.
    bool timed_out() const { return timed_out_; }
    bool read_failed() const { return read_failed_; }
    // Reads and drops what the client still sends, for a short while, after
    // the answer is out.
    void discard_rest();

    // The connection the calling thread serves, or null outside a request.
    static Connection *current();

private:
    bool wait_readable(std::chrono::milliseconds limit) const;

    int fd_;
    std::chrono::milliseconds read_timeout_, write_timeout_;
    std::chrono::steady_clock::time_point request_deadline_ = std::chrono::steady_clock::time_point::max();
    std::string buffer_;    // received and not yet read
    size_t buffer_pos_ = 0; // first unread byte of buffer_
    bool close_after_response_ = false;
    bool timed_out_ = false, read_failed_ = false;
};

// The HTTP server, serving each connection through a Connection and able to
// stop taking connections while those it has keep being served (httplib's
// stop() would also cut off the responses still streaming).
class Listener : public httplib::Server {
public:
    // Wakes the accept loop, which then closes the socket and waits for the
    // connections in hand.
    void stop_accepting();

private:
    bool process_and_close_socket(socket_t sock) override;
};

} // namespace sable_serve

#endif
