#pragma once

#include "Signal.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

// Runs one shell command line at a time on a worker thread, collects what it
// prints (standard error joined to standard output) and its wait status, and
// announces the end through commandFinished.
//
// Each command runs in a process group of its own, so terminate ends exactly
// what this shell started. The built-ins "cd" and "exit" move the shell's own
// folder, in which its commands run; the process's working folder never moves.
class Shell
{
public:
    struct Info
    {
        std::string platform;
        std::string release;
    };

    // Emitted on the worker thread with the status and the output collected
    // so far; its semaphore is what wait() waits on.
    Signal<int, std::string> commandFinished;

    Shell();
    // Ends a command that still runs, as terminate does, and joins the worker.
    ~Shell();

    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Starts the command line on a new worker thread and returns at once. A
    // command that still runs is ended first.
    void execute(const std::string& commandLine);
    // Below 0 waits for ever, 0 only tries. -1 when the command has not
    // finished in time, otherwise its status.
    int wait(int milliseconds);
    // The raw wait status: the exit code times 256, the signal number for a
    // command ended by a signal; -1 when it could not start or "cd" failed.
    int result() const;
    // Takes the output collected since the last call.
    std::string output();
    bool finished() const;
    // Asks the running command's process group to end: SIGTERM now, SIGKILL
    // when it is still there after a short grace. False when nothing runs.
    bool terminate();
    // The folder commands run in.
    std::string cwd() const;
    const Info& info() const;

    // Runs the command line on the calling thread in a shell of its own and
    // returns its status; out gets the first outputLimit bytes of what it
    // prints, as printed (standard error too, unless the line sends it
    // elsewhere). A
    // command still running after limitMs (NoLimit: none) has its process
    // group killed; the call then returns -1 and out says so instead. With a
    // folder descriptor, the command runs in that folder, entered through the
    // descriptor rather than by any name.
    static int execute(const std::string& commandLine, std::string& out, int limitMs,
                       size_t outputLimit = OutputLimit, int folderFd = -1);

    static constexpr int NoLimit = -1;
    // How long a terminated command may take to end before it is killed.
    static constexpr int TerminateGraceMs = 2000;
    // Output kept of one command (between two takes, for a running one); the
    // rest is read and dropped, so the command is never blocked on the pipe.
    static constexpr size_t OutputLimit = 1024 * 1024;

    // When set, called on the reading thread right after a command's leader
    // has been reaped; tests hold the reader up there, as a busy machine may.
    static std::atomic<void (*)()> afterLeaderReaped;

private:
    static Info readInfo();
    void begin(const std::string& line);
    void executeCmd(const std::string& line);
    void executeCd(const std::string& line);
    void executeProcess(const std::string& line);
    void notifyFinished(const std::string& line);
    void wake();

    int m_status;
    Info m_info;
    std::string m_appPath;
    std::string m_command;
    std::string m_output;
    // The line end that output() kept back from the piece it last gave out.
    std::string m_heldLineEnd;
    std::thread m_worker;
    std::atomic<bool> m_running;
    // Guards status, output, command, folder and the process bookkeeping.
    mutable std::mutex m_mutex;

    std::string m_folder;
    // Leader (and group id) of the command's processes; 0 when none is
    // running. Only a leader not yet reaped is signalled: once reaped, its
    // number may belong to another process.
    pid_t m_pid;
    bool m_bodyDone;
    bool m_stopRequested;
    std::chrono::steady_clock::time_point m_stopAt;
    // The time limit of the current command, when it has one.
    int m_limitMs;
    size_t m_outputLimit;
    std::chrono::steady_clock::time_point m_limitAt;
    bool m_timedOut;
    // Wakes the worker from its wait on the pipe when a stop is requested.
    int m_wakeFd;
    // The folder the command runs in when held by descriptor, else -1.
    int m_folderFd;
};
