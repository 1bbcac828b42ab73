#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// The process-wide log: every line goes to the system log (facility
// LOG_LOCAL1), optionally mirrored on standard error and coloured. Each line
// starts with the seconds elapsed since the log was opened. Once open, while
// the system log's socket takes no connection (looked at again every few
// seconds, not at every line), lines go to the mirror alone.
class Log
{
public:
    // A fixed underlying type, because the command line hands in 4 and 5 too
    // (both behave as Debug) and any other number must stay a valid value.
    enum Level : int
    {
        Error = 0,
        Warning = 1,
        Info = 2,
        Debug = 3
    };

    // openlog keeps the pointer it gets: name must live for the whole process.
    static bool open(const char* name, bool toStderr, bool colour);
    // Installs the system log's priority mask for the level; the system log
    // does the filtering.
    static void setLevel(Level level);
    // Whether a line at this level would be written: callers skip building
    // expensive texts (whole documents) for lines that would be dropped.
    static bool enabled(Level level);

    static void vprint(Level level, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    static void print(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Writes text as it is: a "%" in it is not a conversion.
    static void print(Level level, const std::string& text);

    static void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    static std::string levelToStr(Level level);

    // Outside text as it may stand in a log line: at most max bytes, with a
    // note of how much was left out, so a huge payload costs a bounded line.
    static std::string cut(const std::string& text, std::size_t max = 4096);

    // Logs are uploaded to servers: no password, secret or token may stand in
    // a line. maskSecrets hides the password of every URL in the text
    // ("scheme://user:****@host"), finding the user information as Url does:
    // hand it the URL itself, not a line around it, and exactly the password
    // is hidden. A text without "://" is read as one address without a
    // scheme ("user:****@host/dir"). isSecretName tells a key or member name whose value must be
    // hidden whole (password, secret, token, credentials value).
    static std::string maskSecrets(const std::string& text);
    static bool isSecretName(const std::string& name);
    static constexpr const char* Masked = "****";
};
