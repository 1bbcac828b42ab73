#pragma once

#include <arpa/inet.h>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <netinet/in.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// A TCP socket listening on a port of loopback that the kernel chose; throws
// std::runtime_error naming what when there is none.
inline int listenOnLoopback(int backlog, int& port, const char* what)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error(std::string(what) + ": no listening socket");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A broker (or FTP server) that takes TCP connections and never says a
// word: a client's connection to it stays pending until its own time limit.
class SilentBroker
{
public:
    // Never accepted: the kernel completes the handshakes into the backlog.
    SilentBroker() : m_fd(listenOnLoopback(256, m_port, "silent broker")) {}
    ~SilentBroker() { close(); }
    SilentBroker(const SilentBroker&) = delete;
    SilentBroker& operator=(const SilentBroker&) = delete;

    // Connections made to it that are still open at the client's end: the
    // kernel's table lists each accepted-to-be connection at the broker's
    // port, established until the client closes it. The table is not read
    // at one instant: a connection closed while it is read and one opened
    // meanwhile can both show in one reading, so only a count that two
    // readings in a row agree on is taken.
    //
    // With a process id, only that process's own connections count, seen
    // from its end: the port is anybody's to connect to, and tests running
    // beside this one probe ports they are about to use (a fixture whose
    // port the kernel handed out again connects here for a moment).
    int connections(pid_t from = 0) const
    {
        int previous = readConnections(from);
        for (int i = 0; i < 20; ++i) {
            const int count = readConnections(from);
            if (count == previous)
                return count;
            previous = count;
        }
        return previous;
    }

    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    std::string gps(const std::string& topic) const
    {
        return "gps://127.0.0.1:" + std::to_string(m_port) + "/" + topic;
    }
    std::string ftp() const { return "ftp://127.0.0.1:" + std::to_string(m_port) + "/"; }
    // The connections waiting in the backlog are reset, and later ones refused.
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int readConnections(pid_t from) const
    {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        char port[8];
        std::snprintf(port, sizeof port, "%04X", m_port);
        const std::string end = std::string(":") + port + " ";
        const std::set<std::string> owned = from > 0 ? socketsOf(from) : std::set<std::string>();
        int n = 0;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, localAddress, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> localAddress >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (state != "01")
                continue;
            if (from > 0)
                n += (remote + " ").find(end) != std::string::npos && owned.count(inode) ? 1 : 0;
            else
                n += (localAddress + " ").find(end) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // The inodes of the sockets the process holds open.
    static std::set<std::string> socketsOf(pid_t pid)
    {
        std::set<std::string> inodes;
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        if (!fds)
            return inodes;
        while (const dirent* entry = ::readdir(fds)) {
            char target[64];
            const ssize_t length =
                ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (length <= 0)
                continue;
            const std::string link(target, static_cast<size_t>(length));
            if (link.compare(0, 8, "socket:[") == 0 && link.back() == ']')
                inodes.insert(link.substr(8, link.size() - 9));
        }
        ::closedir(fds);
        return inodes;
    }

    int m_port = 0;
    int m_fd = -1;
};

} // namespace testsupport
