// A stand-in for a web service on 127.0.0.1: it listens on a port the system chooses, logs the
// raw query string of every request, and answers each one as the test's handler says (a body,
// a status, a delay, a body trickled out byte by byte, or a connection dropped without an
// answer). It stops itself when destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace QuorvexTest {

class HttpStub {
public:
    struct Reply {
        std::string body;
        int status = 200;
        int delayMs = 0;   // wait this long before answering
        bool drop = false; // close the connection without an answer
        int trickleMs = 0; // send the body one byte at a time, this long apart
    };
    // Called for each request with its query string (the text after '?', as sent).
    using Handler = std::function<Reply(const std::string& query)>;

    HttpStub() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
            listen(listener, 16) || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len))
            throw std::runtime_error("cannot listen on 127.0.0.1");
        portNumber = ntohs(addr.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
    }

    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    ~HttpStub() {
        stopping = true;
        acceptor.join();
        for (std::thread& t : connections) t.join();
        close(listener);
    }

    // A port on 127.0.0.1 where nothing listens (it was free a moment ago).
    static int unused_port() {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        close(s);
        return ntohs(addr.sin_port);
    }

    std::string url(const std::string& path = "/livebook/query.php") const {
        return "http://127.0.0.1:" + std::to_string(portNumber) + path;
    }

    void answer(Handler h) {
        std::lock_guard<std::mutex> lk(mutex);
        handler = std::move(h);
    }
    void answer(const Reply& r) {
        answer([r](const std::string&) { return r; });
    }

    // The query strings received so far, oldest first, and the paths they were sent to.
    std::vector<std::string> queries() const {
        std::lock_guard<std::mutex> lk(mutex);
        return log;
    }
    std::vector<std::string> paths() const {
        std::lock_guard<std::mutex> lk(mutex);
        return pathLog;
    }
    // Waits until at least n requests have arrived; false on the time-out.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (queries().size() < n)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(std::uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    void accept_loop() {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Sleeps in short steps, so that destroying the stub never waits for a long delay.
    void pause(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stopping && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void serve(int fd) {
        std::string request;
        char buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (request.find("\r\n\r\n") == std::string::npos && !stopping &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, std::size_t(n));
        }

        // "GET /path?query HTTP/1.1"
        const std::size_t start = request.find(' ') + 1, end = request.find(' ', start);
        const std::string target =
            start && end != std::string::npos ? request.substr(start, end - start) : "";
        const std::size_t q = target.find('?');
        const std::string query = q == std::string::npos ? "" : target.substr(q + 1);

        Handler h;
        {
            std::lock_guard<std::mutex> lk(mutex);
            log.push_back(query);
            pathLog.push_back(target.substr(0, q));
            h = handler;
        }
        const Reply r = h ? h(query) : Reply{};
        pause(r.delayMs);
        if (!r.drop && !stopping) {
            const std::string head = "HTTP/1.1 " + std::to_string(r.status) +
                                     " Stub\r\nContent-Length: " + std::to_string(r.body.size()) +
                                     "\r\nConnection: close\r\n\r\n";
            if (r.trickleMs == 0)
                send_all(fd, head + r.body);
            else if (send_all(fd, head))
                for (char c : r.body) {
                    pause(r.trickleMs);
                    if (stopping || !send_all(fd, std::string(1, c))) break;
                }
        }
        close(fd);
    }

    static bool send_all(int fd, const std::string& all) {
        for (std::size_t sent = 0; sent < all.size();) {
            const ssize_t n = send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += std::size_t(n);
        }
        return true;
    }

    int listener = -1;
    int portNumber = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> connections; // only the acceptor thread adds to it
    mutable std::mutex mutex;
    Handler handler;
    std::vector<std::string> log, pathLog;
};

} // namespace QuorvexTest
