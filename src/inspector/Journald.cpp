#include "Journald.h"

#include "Log.h"
#include "Shell.h"
#include "String.h"
#include "Utils.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>

namespace Journald {

namespace {

// systemd refuses longer unit names, so nothing longer can name a unit.
constexpr std::size_t MaxUnitLength = 256;

const char* const RangeFormat = "%Y-%m-%d %H:%M:%S";

// A whole day of a busy journal takes a while to read back on a slow device.
constexpr int ExportLimitMs = 10 * 60 * 1000;

void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void log(Log::Level level, const char* format, ...)
{
    const std::string prefixed = std::string("[Inspector::Journald] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

bool isUnitCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(":_.@\\-", c) != nullptr;
}

bool wholeJournal(const std::string& unit)
{
    return unit.empty() || unit == "system";
}

std::string commandLine(const DateTime& since, const DateTime& until, const std::string& unit,
                        LogLevel level, const std::string& file, uint64_t boot)
{
    const DateTime none;
    std::string command = "journalctl --no-pager";
    if (since != none)
        command += " --since=" + Utils::shellQuote(since.toString(RangeFormat));
    if (until != none)
        command += " --until=" + Utils::shellQuote(until.toString(RangeFormat));
    if (!wholeJournal(unit))
        command += " --unit=" + Utils::shellQuote(unit);
    command += String::format(" --priority=%u", static_cast<unsigned>(level));
    if (boot != 0)
        command += " --boot=" + std::to_string(boot);
    if (!file.empty())
        command += " --file=" + Utils::shellQuote(file);
    return command;
}

} // namespace

std::string endText(int status)
{
    if (WIFEXITED(status))
        return String::format("binary exited with %d", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return String::format("binary killed by signal %d", WTERMSIG(status));
    return String::format("binary ended with status %d", status);
}

bool isValidUnit(const std::string& unit)
{
    if (unit.size() > MaxUnitLength)
        return false;
    for (char c : unit) {
        if (!isUnitCharacter(c))
            return false;
    }
    return true;
}

bool isValidLevel(LogLevel level)
{
    return level >= MinLevel && level <= MaxLevel;
}

bool read(const DateTime& since, const DateTime& until, const std::string& unit, LogLevel level,
          const std::string& file, uint64_t boot, std::string& text, std::string& error)
{
    text.clear();
    if (!isValidUnit(unit)) {
        error = "Invalid journal unit '" + Log::cut(unit, 256) +
                "': only letters, digits and \":_.@\\-\" are allowed";
        log(Log::Error, "ERROR: %s", error.c_str());
        return false;
    }
    if (!isValidLevel(level)) {
        error = String::format("Invalid journal priority %d: it must lie from %d to %d", level,
                               MinLevel, MaxLevel);
        log(Log::Error, "ERROR: %s", error.c_str());
        return false;
    }
    const DateTime none;
    if (since != none && until != none && since >= until) {
        log(Log::Debug, "Empty range from %s to %s: nothing to collect",
            since.toString(RangeFormat).c_str(), until.toString(RangeFormat).c_str());
        return true;
    }

    const std::string command = commandLine(since, until, unit, level, file, boot);
    log(Log::Debug, "Collecting logs using `%s`...", Log::cut(command, 1024).c_str());

    // The text is what gets uploaded, so it is not cut; its complaints stay
    // out of it. A journal that no longer answers is given up after the limit.
    const int status = Shell::execute(command + " 2>/dev/null", text, ExportLimitMs, SIZE_MAX);

    // Only a normal exit with 0 means the text is the journal: a missing
    // journalctl (127), a refused option, a crash or the limit leaves no text
    // or a cut one, and counting that as "no logs" would mark the slice done
    // and lose its logs for good.
    if (status == 0)
        return true;
    // -1: it could not start or ran past its limit, and text says which.
    error = status == -1 ? text : endText(status);
    log(Log::Error, "Could not get logs : %s", error.c_str());
    text.clear();
    return false;
}

std::string logs(const DateTime& since, const DateTime& until, const std::string& unit,
                 LogLevel level, const std::string& file, uint64_t boot)
{
    std::string text;
    std::string error;
    read(since, until, unit, level, file, boot, text, error);
    return text;
}

} // namespace Journald
