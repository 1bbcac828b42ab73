#pragma once

#include "DateTime.h"
#include "Journald.h"

#include <cstdint>
#include <string>

class Url;

// Moves the journal to an FTP folder one time slice at a time: the slice's
// text goes to a log file (mode 0600) in a fresh private folder
// "inspector.XXXXXX" in the staging folder, is packed into an xz tar archive
// (mode 0600) holding that one file, and the archive is uploaded; then the
// folder goes with what it holds.
//
// The staging folder, the transfer mode and the last error are process-wide
// and unlocked: one thread at a time uses them, the inspector's. Every call
// blocks that thread while journalctl, tar and the transfer run.
namespace FtpLogs {

// One slice. True when it was uploaded or had no logs; false with the reason
// in getLastError() when the unit or level is invalid, the journal could not
// be read ("Could not get logs : ..."), the staging folder is unfit ("Invalid
// staging folder ..."), or packing (within a time limit of minutes) or the
// upload failed.
// The archive goes into the folder url by its own name, never read as URL
// text.
bool upload(const std::string& url, const DateTime& since, const DateTime& until,
            const std::string& unit, Journald::LogLevel level, const std::string& file,
            uint64_t boot);
bool upload(const Url& url, const DateTime& since, const DateTime& until,
            const std::string& unit, Journald::LogLevel level, const std::string& file,
            uint64_t boot);

// The file names of a slice, "[remote-]UNIT-LEVEL-START-END.log" and
// ".tar.xz", the times as "%Y%m%d_%H%M%S" and "system" for an empty unit.
std::string composeFilenameLog(const DateTime& since, const DateTime& until,
                               const std::string& unit, Journald::LogLevel level,
                               const std::string& file);
std::string composeFilenameZip(const DateTime& since, const DateTime& until,
                               const std::string& unit, Journald::LogLevel level,
                               const std::string& file);

// How long packing one slice may take; tests shorten it.
void setCompressLimitMs(int milliseconds);

// "active", "auto" (passive, and active from then on when the server refuses
// passive transfers) or anything else for passive.
void setFtpMode(const std::string& mode);
std::string ftpMode();
// An existing folder, which may be shared as /dev/shm is: it must belong to
// root or to the agent, and be sticky if others may write in it. Nothing is
// created here.
void setStagingPath(const std::string& path);
// The last failure; a success does not clear it.
const std::string& getLastError();

} // namespace FtpLogs
