// The preview server's connections, watched from a thread of their own. A
// client gets a few seconds to send each request (from its connection, or
// from the end of its last answer), and a request a limited time to be
// answered; beyond that its socket is shut, which frees the server's thread
// that waits on it. Beyond a cap on open connections the longest waiting
// for their request are shut at once. So slow and stalled clients cannot
// hold the server's threads, however few bytes they trickle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace hz::preview {

struct ConnectionLimits {
    std::chrono::milliseconds request{5000};  // to send a request
    std::chrono::milliseconds answer{40000};  // from the request read to the answer sent
    size_t max_open = 128;
};

class ConnectionWatch {
  public:
    ConnectionWatch(int port, const ConnectionLimits& limits) : port_(port), limits_(limits) {}
    ~ConnectionWatch() { Stop(); }
    void Start();
    void Stop();
    // The request from this peer was read (its handler runs), and its answer was sent.
    void Reading(const std::string& address, int port, bool done);

  private:
    struct Connection {
        int fd = -1;
        std::chrono::steady_clock::time_point since;
        bool answering = false;
    };
    void Sweep();
    int port_;
    ConnectionLimits limits_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Connection> by_peer_;  // "address port"
    std::thread thread_;
};

}  // namespace hz::preview
