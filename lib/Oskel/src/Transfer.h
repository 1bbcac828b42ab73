#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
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

// What a write callback of a download does with a block: writes it, counts
// it into done and tells the progress callbacks. Returns the size taken, or 0
// when the write or a callback failed: the short count makes libcurl fail the
// transfer with its write error, so a full disk never passes for a complete
// file.
std::size_t receive(std::ostream& out, const char* data, std::size_t size, Size& done, Size total,
                    Progress& progress);

// Opens the local file of a download: with resume, an existing file is kept
// and written at its end; otherwise it is created or truncated. False when it
// cannot be opened.
bool openDownloadFile(std::fstream& file, const std::string& path, bool resume);

// Where a download into the stream starts: its write position when resuming
// (the size of the part already there), else 0.
Size resumeOffset(std::ostream& out, bool resume);

// Closes the file of a download; throws std::runtime_error (the write error
// text) when buffered data could not be written, so that a full disk is
// never reported as a completed download.
void closeDownloadFile(std::fstream& file);

} // namespace Transfer
