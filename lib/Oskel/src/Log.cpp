#include "Log.h"

#include "Clock.h"
#include "String.h"
#include "Url.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <paths.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Written once by open() before other threads exist; atomics only so that a
// stray early line from another thread is not a data race.
std::atomic<double> g_startMillis{0.0};
std::atomic<bool> g_colour{false};
std::atomic<bool> g_toStderr{false};
std::atomic<const char*> g_ident{nullptr};

// Without a system log socket (a container, a root made by debootstrap, a
// device without a log daemon) the C library's syslog() tries to connect for
// every line, and with LOG_CONS writes the line to the console, which on a
// serial console costs far more than the line itself. Whether the socket
// takes connections is looked at when the log opens and then at most every
// ProbeIntervalMs, so that a daemon that stops or starts is followed without
// a connection attempt per line; meanwhile lines go to the mirror alone, or
// to the console where there is no mirror.
constexpr int64_t ProbeIntervalMs = 10000;
std::atomic<bool> g_probing{false};   // set by open(): before it, lines go to syslog() as ever
std::atomic<bool> g_socketUp{true};
std::atomic<int64_t> g_nextProbeMs{0};

int64_t steadyMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether the system log socket takes a connection, tried as the C library
// does: a datagram socket first, a stream socket where that is the kind.
bool socketTakesConnections()
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, _PATH_LOG, sizeof(address.sun_path) - 1);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        const int error = errno;
        ::close(fd);
        if (connected)
            return true;
        if (error != EPROTOTYPE)
            return false;
    }
    return false;
}

// Whether lines go to syslog(): looked at again once the last look is
// ProbeIntervalMs old, by one thread, while the others go by the last look.
bool toSystemLog()
{
    if (!g_probing.load(std::memory_order_relaxed))
        return true;
    const int64_t now = steadyMillis();
    int64_t next = g_nextProbeMs.load(std::memory_order_relaxed);
    if (now >= next && g_nextProbeMs.compare_exchange_strong(next, now + ProbeIntervalMs)) {
        // A "%m" in the line still names the caller's error.
        const int callersError = errno;
        g_socketUp.store(socketTakesConnections(), std::memory_order_relaxed);
        errno = callersError;
    }
    return g_socketUp.load(std::memory_order_relaxed);
}

// The line as the C library would have given it without a system log: on
// standard error ("<ident>: line") when the log is mirrored there, else on
// the console, as LOG_CONS does, so that a device without a log daemon still
// shows its lines somewhere.
void mirrorOnly(const std::string& line)
{
    const bool newline = line.empty() || line.back() != '\n';
    if (!g_toStderr.load(std::memory_order_relaxed)) {
        const int console = ::open(_PATH_CONSOLE, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
        if (console < 0)
            return;
        iovec parts[2] = {{const_cast<char*>(line.data()), line.size()},
                          {const_cast<char*>("\r\n"), newline ? 2u : 0u}};
        (void)::writev(console, parts, 2);
        ::close(console);
        return;
    }
    const char* ident = g_ident.load(std::memory_order_relaxed);
    const std::string prefix = ident != nullptr ? std::string(ident) + ": " : std::string();
    iovec parts[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                      {const_cast<char*>(line.data()), line.size()},
                      {const_cast<char*>("\n"), newline ? 1u : 0u}};
    // One write a line, so that lines of several threads do not mix. A
    // failed write has nowhere left to be told.
    (void)::writev(STDERR_FILENO, parts, 3);
}

const char* colourOf(Log::Level level)
{
    switch (level) {
    case Log::Error:
        return "\x1b[31m";
    case Log::Warning:
        return "\x1b[33m";
    case Log::Info:
        return "\x1b[39m";
    case Log::Debug:
        return "\x1b[35m";
    }
    return "";
}

int priorityOf(Log::Level level)
{
    switch (level) {
    case Log::Error:
        return LOG_ERR;
    case Log::Warning:
        return LOG_WARNING;
    case Log::Info:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

std::string Log_formatColor(Log::Level level, const char* text)
{
    return std::string(colourOf(level)) + text + "\x1b[39m";
}

// The elapsed-time prefix and, when asked, the colour around the message.
// Neither adds a "%", so a format stays a format with the same conversions.
std::string composeLine(Log::Level level, const char* message)
{
    double seconds = Clock::elapsedMillis(g_startMillis.load(std::memory_order_relaxed)) / 1000.0;
    std::string line = String::format("[%9.03f] ", seconds);
    if (g_colour.load(std::memory_order_relaxed))
        line += Log_formatColor(level, message);
    else
        line += message;
    return line;
}

} // namespace

bool Log::open(const char* name, bool toStderr, bool colour)
{
    int options = LOG_CONS | LOG_NDELAY;
    if (toStderr)
        options |= LOG_PERROR;
    ::openlog(name, options, LOG_LOCAL1);
    g_colour.store(colour, std::memory_order_relaxed);
    g_toStderr.store(toStderr, std::memory_order_relaxed);
    g_ident.store(name, std::memory_order_relaxed);
    g_startMillis.store(Clock::millis(), std::memory_order_relaxed);
    g_nextProbeMs.store(0, std::memory_order_relaxed);
    g_probing.store(true, std::memory_order_relaxed);
    return true;
}

void Log::setLevel(Level level)
{
    int mask;
    switch (level) {
    case Error:
        mask = LOG_UPTO(LOG_ERR);
        break;
    case Warning:
        mask = LOG_UPTO(LOG_WARNING);
        break;
    case Info:
        mask = LOG_UPTO(LOG_INFO);
        break;
    default:
        mask = LOG_UPTO(LOG_DEBUG);
        break;
    }
    ::setlogmask(mask);
}

std::string Log::cut(const std::string& text, std::size_t max)
{
    if (text.size() <= max)
        return text;
    return text.substr(0, max) + "... (" + std::to_string(text.size() - max) + " more bytes)";
}

std::string Log::maskSecrets(const std::string& text)
{
    // The user information of every URL, found by the rule the clients'
    // parser follows, so that a password holding a blank, a quote, a line
    // end, an at-sign or a slash is hidden whole. Given one URL, exactly its
    // password is hidden; given a longer text, what follows a URL can only
    // widen what is hidden, never narrow it.
    // Each search starts beyond the last one's end, and none starts past
    // the last at-sign: one pass over a text that may come from outside.
    std::string out;
    out.reserve(text.size());
    const std::size_t lastAt = text.rfind('@');
    std::size_t pos = 0;
    // Hides the password of the user information [userStart, userEnd): the
    // user name ends at its first colon.
    const auto maskUserInfo = [&](std::size_t userStart, std::size_t userEnd) {
        const auto colon = std::find(text.begin() + static_cast<std::ptrdiff_t>(userStart),
                                     text.begin() + static_cast<std::ptrdiff_t>(userEnd), ':');
        if (colon != text.begin() + static_cast<std::ptrdiff_t>(userEnd)) {
            out.append(text, pos, static_cast<std::size_t>(colon - text.begin()) + 1 - pos);
            out += Masked;
        } else {
            out.append(text, pos, userEnd - pos);
        }
        pos = userEnd;
    };
    // Without any "://" the text is an address without a scheme, which Url
    // reads from its first byte ("user:secret@host/dir"): so is it masked.
    if (lastAt != std::string::npos && text.find("://") == std::string::npos) {
        const std::size_t userEnd = Url::userInfoEnd(text, 0);
        if (userEnd != std::string::npos)
            maskUserInfo(0, userEnd);
    }
    std::size_t search = 0;
    while (lastAt != std::string::npos) {
        const std::size_t scheme = text.find("://", search);
        if (scheme == std::string::npos || scheme > lastAt)
            break;
        const std::size_t userStart = scheme + 3;
        const std::size_t userEnd = Url::userInfoEnd(text, userStart);
        // This URL has none; a later one may.
        if (userEnd == std::string::npos) {
            search = userStart;
            continue;
        }
        maskUserInfo(userStart, userEnd);
        search = userEnd;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

bool Log::isSecretName(const std::string& name)
{
    const std::string upper = String::toUpper(name);
    for (const char* word : {"PASSWORD", "SECRET", "TOKEN", "CREDENTIALSVALUE"}) {
        if (upper.find(word) != std::string::npos)
            return true;
    }
    return false;
}

bool Log::enabled(Level level)
{
    // A zero mask leaves the mask unchanged and only reports it.
    return (::setlogmask(0) & LOG_MASK(priorityOf(level))) != 0;
}

void Log::vprint(Level level, const char* fmt, va_list args)
{
    std::string line = composeLine(level, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    if (!toSystemLog()) {
        if (enabled(level))
            mirrorOnly(String::vformat(line.c_str(), args));
        return;
    }
    ::vsyslog(priorityOf(level), line.c_str(), args);
#pragma GCC diagnostic pop
}

void Log::print(Level level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(level, fmt, args);
    va_end(args);
}

void Log::print(Level level, const std::string& text)
{
    std::string line = composeLine(level, text.c_str());
    if (!toSystemLog()) {
        if (enabled(level))
            mirrorOnly(line);
        return;
    }
    ::syslog(priorityOf(level), "%s", line.c_str());
}

#define LOG_AT_LEVEL(level)       \
    va_list args;                 \
    va_start(args, fmt);          \
    vprint(level, fmt, args);     \
    va_end(args)

void Log::error(const char* fmt, ...)
{
    LOG_AT_LEVEL(Error);
}

void Log::warning(const char* fmt, ...)
{
    LOG_AT_LEVEL(Warning);
}

void Log::info(const char* fmt, ...)
{
    LOG_AT_LEVEL(Info);
}

void Log::debug(const char* fmt, ...)
{
    LOG_AT_LEVEL(Debug);
}

#undef LOG_AT_LEVEL

std::string Log::levelToStr(Level level)
{
    switch (level) {
    case Error:
        return "error";
    case Warning:
        return "warn";
    case Info:
        return "info";
    case Debug:
        return "debug";
    }
    return String::format("<unknown-level(%d)>", static_cast<int>(level));
}
