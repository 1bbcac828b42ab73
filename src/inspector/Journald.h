#pragma once

#include "DateTime.h"

#include <cstdint>
#include <string>

// Reads the text of the systemd journal with journalctl, one time range at a
// time. Every call blocks its caller while journalctl runs.
namespace Journald {

// A journal priority: the syslog severities, 0 the most severe and 7 debug.
// A level keeps its own priority and every more severe one.
using LogLevel = int;

constexpr LogLevel MinLevel = 0;
constexpr LogLevel MaxLevel = 7;

// The unit and the level of a request come from the server and end up on a
// command line and in file names: only systemd's unit-name characters
// (letters, digits, ":", "_", ".", "@", "\", "-") are taken, and only the
// eight priorities. An empty unit and "system" mean the whole journal.
bool isValidUnit(const std::string& unit);
bool isValidLevel(LogLevel level);

// Reads the journal of one range. True only when journalctl ran and exited
// normally with 0; text then holds everything it printed. False with the
// reason in error for an invalid unit or level, a journalctl that exits
// non-zero (127 when it is missing) or is killed, runs past its time limit
// (minutes) or cannot be started. A default DateTime leaves that end of the
// range open; a start at or after the end is an empty range, read without
// running anything.
bool read(const DateTime& since, const DateTime& until, const std::string& unit, LogLevel level,
          const std::string& file, uint64_t boot, std::string& text, std::string& error);

// How a command that did not exit with 0 ended, from its wait status:
// "binary exited with N" or "binary killed by signal N".
std::string endText(int status);

// The same as read, giving the text; empty on failure.
std::string logs(const DateTime& since, const DateTime& until, const std::string& unit,
                 LogLevel level, const std::string& file, uint64_t boot);

} // namespace Journald
