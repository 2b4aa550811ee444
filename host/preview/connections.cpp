// The connections to the preview server's port are found among the
// process's open sockets (Linux: /proc/self/fd), so the watch needs nothing
// from the HTTP library but the peers it names in its requests.
#include "connections.h"

#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace hz::preview {

namespace {

constexpr std::chrono::milliseconds kSweepEvery{200};

std::string PeerKey(const std::string& address, int port) { return address + " " + std::to_string(port); }

// The service port of a socket address, or -1.
int PortOf(const sockaddr_storage& address, socklen_t size, std::string* host) {
    char name[NI_MAXHOST], service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, name, sizeof name, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return -1;
    if (host) *host = name;
    return atoi(service);
}

// The open sockets connected to `port` of this machine, by peer.
std::map<std::string, int> ConnectedSockets(int port) {
    std::map<std::string, int> found;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return found;
    int own = dirfd(folder);
    while (dirent* entry = readdir(folder)) {
        char* end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        struct stat info;
        if (*end || end == entry->d_name || fd == own || fstat(static_cast<int>(fd), &info) != 0 ||
            !S_ISSOCK(info.st_mode))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        std::string peer_host;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            PortOf(local, local_size, nullptr) != port ||
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
            continue;
        int peer_port = PortOf(peer, peer_size, &peer_host);
        if (peer_port >= 0) found[PeerKey(peer_host, peer_port)] = static_cast<int>(fd);
    }
    closedir(folder);
    return found;
}

}  // namespace

void ConnectionWatch::Start() {
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            Sweep();
            lock.lock();
            wake_.wait_for(lock, kSweepEvery, [this] { return stopping_; });
        }
    });
}

void ConnectionWatch::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ConnectionWatch::Reading(const std::string& address, int port, bool done) {
    std::lock_guard<std::mutex> lock(mutex_);
    Connection& c = by_peer_[PeerKey(address, port)];
    c.answering = !done;
    c.since = std::chrono::steady_clock::now();
}

void ConnectionWatch::Sweep() {
    std::map<std::string, int> open = ConnectedSockets(port_);
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Forget the closed, meet the new.
    for (auto it = by_peer_.begin(); it != by_peer_.end();) {
        // A peer named by a request before a sweep saw its socket is given a moment.
        bool unseen = it->second.fd < 0 && now - it->second.since < std::chrono::seconds(1);
        if (open.find(it->first) == open.end() && !unseen) it = by_peer_.erase(it);
        else ++it;
    }
    for (const auto& [peer, fd] : open) {
        auto [it, added] = by_peer_.try_emplace(peer);
        if (added) it->second.since = now;
        it->second.fd = fd;
    }
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> waiting;
    for (auto it = by_peer_.begin(); it != by_peer_.end();) {
        Connection& c = it->second;
        auto limit = c.answering ? limits_.answer : limits_.request;
        if (c.fd >= 0 && now - c.since > limit) {
            shutdown(c.fd, SHUT_RDWR);
            it = by_peer_.erase(it);
            continue;
        }
        if (c.fd >= 0 && !c.answering) waiting.emplace_back(c.since, it->first);
        ++it;
    }
    // Over the cap: the connections waiting longest for their request go first.
    if (by_peer_.size() <= limits_.max_open) return;
    std::sort(waiting.begin(), waiting.end());
    for (size_t i = 0; i < waiting.size() && by_peer_.size() > limits_.max_open; ++i) {
        auto it = by_peer_.find(waiting[i].second);
        shutdown(it->second.fd, SHUT_RDWR);
        by_peer_.erase(it);
    }
}

}  // namespace hz::preview
