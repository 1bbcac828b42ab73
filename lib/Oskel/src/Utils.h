#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <sys/types.h>
#include <vector>

// File-system, path, process and pattern helpers.
class Utils
{
public:
    // Whole-text wildcard match: '*' any run (also empty, also '/'), '?' one character.
    static bool match(const std::string& text, const std::string& pattern);

    // Joins two path or topic parts with exactly one '/'.
    static std::string combinePath(const std::string& first, const std::string& second);

    static std::string getFilenameFromFilepath(const std::string& path);
    static std::string getPathFromFilepath(const std::string& path);
    static std::string getFileExtension(const std::string& path);

    static bool fileExists(const std::string& path);
    static bool pathExists(const std::string& path);
    static bool deleteFile(const std::string& path);
    // As "mkdir -p". The folder gets mode exactly, and any folder it makes on
    // the way 0755, whatever the umask: a folder others may write lets them
    // plant what the agent reads back. Folders that exist are left as they are.
    static bool makePath(const std::string& path, mode_t mode = 0755);
    static bool removePath(const std::string& path);
    static std::string realPath(const std::string& path);
    static int64_t fileSize(const std::string& path);
    static std::vector<unsigned char> readFile(const std::string& path);

    static bool listDirectoriesInDir(const std::string& folder, std::list<std::string>& out,
                                     const std::string& pattern = std::string());
    static std::list<std::string> listDirectories(const std::string& folder,
                                                  const std::string& pattern = std::string());

    static std::string getAppPath();
    static std::string changeToAppPath();
    static std::string changeToPath(const std::string& path);
    static std::string getCurrPath();
    static std::string getHomePath();

    // Runs the command through the shell and returns its standard output,
    // with no time limit and no cap on the output: only for tests and tools.
    // The agent runs its commands through Shell::execute, which has both.
    static std::string execute(const char* command);
    static std::string getProcessId();
    // Sixteen hex digits from the kernel's random generator, fresh at every
    // call, for the MQTT client ids: a broker gives an id to whoever connects
    // with it last, so an id that can be guessed (a pid shows in ps) or
    // learnt from another broker (the tag of another link) lets someone else
    // throw that link off. Throws only when the system has no random source.
    static std::string randomTag();
    // A client id as a log line shows it: its tag (after the last "_")
    // hidden, since the system log has readers besides root, and whoever
    // reads an id can throw the link off.
    static std::string withoutTag(const std::string& clientId);

    // One shell word for any text: single quotes, an embedded quote as '\''.
    // Every command line that carries outside text builds its words with this.
    static std::string shellQuote(const std::string& text);

    // Replaces the file whole: the data goes to a temporary file in the same
    // folder, is flushed to disk and renamed over the old file, so a power cut
    // leaves either the old or the new content. An existing file keeps its
    // owner and mode, a new one gets 0644 narrowed by the umask; until the
    // content is whole the temporary file is its writer's only.
    // False (with errno set) when any step fails; the old file is then untouched.
    // A symlink (or a chain of them) is written through: the file at its end
    // is replaced, or created for a dangling link, and the link stays. A file
    // that cannot be renamed over (a mount point) is rewritten in place.
    // Temporary files of this file left by saves that no longer run (killed,
    // or cut by a power loss) are removed first.
    // A secret file (passwords, keys, a token) that did not exist is created
    // for its owner alone; an existing one keeps the mode its owner gave it.
    static bool writeFileAtomic(const std::string& path, const std::string& data, bool secret = false);

    // Makes the file, empty, for its owner alone, whatever the umask, where
    // nothing stands under its name; an existing file is left as it is. For
    // files that a stream then fills bit by bit (downloads), which would
    // otherwise be readable by others from their first byte on. False when
    // there is no such file afterwards.
    static bool createPrivateFile(const std::string& path);
    // Takes the group's and others' rights from a file of the agent's own
    // that an older version made readable by all; a link or anything but a
    // plain file is left alone.
    static void closeToOthers(const std::string& path);
    // Whether path is a plain file (no link) of this process's user that no
    // other user can write or swap: its folder is not open to others' writes
    // (unless sticky). What the agent reads back and acts on as root (a
    // pending installation and its package) is taken only from itself. Why
    // not, when it is not.
    static bool isOwnClosedFile(const std::string& path, std::string& why);
};
