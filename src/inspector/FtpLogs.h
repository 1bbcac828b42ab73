#pragma once

#include "DateTime.h"
#include "Journald.h"

#include <cstdint>
#include <string>

// Moves the journal to an FTP folder one time slice at a time: the slice's
// text goes to a log file in the staging folder, is packed into an xz tar
// archive holding that one file, and the archive is uploaded and deleted.
//
// The staging folder, the transfer mode and the last error are process-wide
// and unlocked: one thread at a time uses them, the inspector's. Every call
// blocks that thread while journalctl, tar and the transfer run.
namespace FtpLogs {

// One slice. True when it was uploaded or had no logs; false with the reason
// in getLastError() when the unit or level is invalid, the journal could not
// be read ("Could not get logs : ..."), or packing (within a time limit of
// minutes) or the upload failed.
bool upload(const std::string& url, const DateTime& since, const DateTime& until,
            const std::string& unit, Journald::LogLevel level, const std::string& file,
            uint64_t boot);

// "[remote-]UNIT-LEVEL-START-END.log" and ".tar.xz" in the staging folder,
// the times as "%Y%m%d_%H%M%S" and "system" for an empty unit.
std::string composeFilenameLog(const DateTime& since, const DateTime& until,
                               const std::string& unit, Journald::LogLevel level,
                               const std::string& file);
std::string composeFilenameZip(const DateTime& since, const DateTime& until,
                               const std::string& unit, Journald::LogLevel level,
                               const std::string& file);

bool writeLogFile(const std::string& path, const std::string& text);
bool compressFile(const std::string& logPath, const std::string& zipPath);
// How long packing one slice may take; tests shorten it.
void setCompressLimitMs(int milliseconds);
bool uploadFile(const std::string& zipPath, const std::string& url);

// "active", "auto" (passive, and active from then on when the server refuses
// passive transfers) or anything else for passive.
void setFtpMode(const std::string& mode);
std::string ftpMode();
// An existing folder; nothing is created here.
void setStagingPath(const std::string& path);
// The last failure; a success does not clear it.
const std::string& getLastError();

} // namespace FtpLogs
