#include "Log.h"

#include "Clock.h"
#include "String.h"
#include "Url.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <syslog.h>

namespace {

// Written once by open() before other threads exist; atomics only so that a
// stray early line from another thread is not a data race.
std::atomic<double> g_startMillis{0.0};
std::atomic<bool> g_colour{false};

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
    g_startMillis.store(Clock::millis(), std::memory_order_relaxed);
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
