#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// What the FTP and HTTP clients share: the one size type of their progress
// reports, the process-wide set-up of the transfer library, and the handling
// of local files and callbacks that must behave the same in both.
namespace Transfer {

// Byte counts of a transfer; 64 bits so that files beyond 4 GB count right.
using Size = std::uint64_t;

// Called with the bytes of the file done so far (a resumed part included)
// and the size the server reported (0 when it reported none).
using ProgressCallback = std::function<void(Size done, Size total)>;

// What a download that passes one of its bounds fails with. Its file holds
// more than the resource can be, or less than a storage that is nearly full
// can spare, and is removed.
class Overrun : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What a transfer that stalled past its low-speed time, or ran past its time
// limit, fails with: it tells nothing of how much the peer would have sent.
class TimedOut : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Reports the free space for unprivileged users and the capacity of the file
// system that holds folder; false when it cannot be read.
using FreeSpaceProbe = std::function<bool(const std::string& folder, Size& available, Size& capacity)>;

// Replaces how free space is read (statvfs unless set; an empty probe
// restores it), so that tests can play a nearly full storage.
void setFreeSpaceProbe(FreeSpaceProbe probe);

// What a file system keeps free whatever a download brings, out of its
// capacity: the agent's own saves (state files written whole beside the old
// copy, install logs) need a few MiB, and the device's other services their
// logs and databases, so 5% of the file system, at least 8 MiB and at most
// 256 MiB (a large card is not held back by a share of space it never needs).
Size storageReserve(Size capacity);

// The bounds of what one transfer may take in.
class Limit
{
public:
    // At most what the peer announced (0: nothing announced).
    void setAnnounced(Size size);
    Size announced() const;
    // At most this many bytes, for what is gathered in memory.
    void setMaximum(Size size);
    // Written into folder: never so much that its file system keeps less
    // than its reserve free.
    void setFolder(const std::string& folder);

    // Empty when size more bytes after done stay within every bound, else
    // why they do not.
    std::string check(Size done, Size size);

private:
    bool measure();

    Size m_announced = 0;
    Size m_maximum = 0;
    std::string m_folder;
    bool m_measured = false;
    Size m_reserve = 0;
    Size m_room = 0;
    Size m_sinceMeasure = 0;
};

// Initialises libcurl's global state once per process, whichever client is
// built first and on whichever thread; libcurl's own init is not thread-safe.
void initLibrary();

// The bounds every transfer has, whether or not its caller limits the whole
// of it: a peer that never completes the connection, never answers or stops
// sending would otherwise hold the caller's thread for minutes or for ever.
// A transfer stalls when it moves under 1 byte a second for the low-speed
// time; a long transfer that keeps moving is never cut.
constexpr long ConnectTimeoutSec = 30;
constexpr long DefaultLowSpeedTimeSec = 60;

// A new libcurl easy handle (the library set up first) that only speaks the
// given protocols: URLs come from configuration and from the server, and a
// client must not read local files or talk to other services on their behalf.
// It carries the bounds above. Throws std::runtime_error "could not get CURL
// handle." when there is none.
void* newHandle(const char* protocols);

// How long a transfer on the handle may stall before it fails; an FTP server
// that does not answer a command is given up after the same time.
void setLowSpeedTime(void* handle, long seconds);

// The progress callbacks of one client. They run inside libcurl's callbacks,
// which an exception must not cross: the first one thrown is kept, the
// transfer is aborted, and perform() throws it again once libcurl returned.
class Progress
{
public:
    void attach(ProgressCallback callback);
    // Keeps the failure for perform() to throw; always false, as the transfer
    // must then be aborted.
    bool fail(std::exception_ptr failure) noexcept;
    // False when a callback threw; the transfer must then be aborted.
    bool notify(Size done, Size total) noexcept;
    // Rethrows (and forgets) what a callback threw during the last transfer.
    void rethrowPending();

private:
    std::vector<ProgressCallback> m_callbacks;
    std::exception_ptr m_pending;
};

// Runs the transfer set up on the libcurl handle; throws std::runtime_error
// with libcurl's text on failure, or what a progress callback threw.
void perform(void* handle, Progress& progress);

// libcurl's text for a failed local write, also used when the data only
// fails to reach the disk as the file is flushed or closed.
std::string writeErrorText();

// Writes one received block; false when the stream refused it (full disk,
// I/O error), which the caller turns into a failed transfer.
bool writeBlock(std::ostream& out, const char* data, std::size_t size);

// What a write callback of a download does with a block: checks it against
// the limit, writes it, counts it into done and tells the progress callbacks
// (with the announced size as the total). Returns the size taken, or 0 when
// a bound was passed (perform() then throws Overrun), or the write or a
// callback failed: the short count makes libcurl fail the transfer with its
// write error, so a full disk never passes for a complete file.
std::size_t receive(std::ostream& out, const char* data, std::size_t size, Size& done, Limit& limit,
                    Progress& progress);

// Opens the local file of a download: with resume, an existing file is kept
// and written at its end; otherwise it is created or truncated. False when it
// cannot be opened.
bool openDownloadFile(std::fstream& file, const std::string& path, bool resume);

// Where a download into the stream starts: its write position when resuming
// (the size of the part already there), else 0.
Size resumeOffset(std::ostream& out, bool resume);

// Closes the file of a download that passed a bound and removes it: resumed,
// it could only fail the same way.
void discardDownloadFile(std::fstream& file, const std::string& path);

// The folder a local path lies in, for the free-space bound.
std::string folderOf(const std::string& path);

// Closes the file of a download; throws std::runtime_error (the write error
// text) when buffered data could not be written, so that a full disk is
// never reported as a completed download.
void closeDownloadFile(std::fstream& file);

} // namespace Transfer
