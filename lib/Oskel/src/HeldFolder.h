#pragma once

#include <memory>
#include <string>
#include <vector>

// A folder held open by a descriptor. Root's scratch work in a folder that
// others share (/dev/shm, /tmp) goes into a folder of its own, made fresh
// there with mode 0700 and, once checked, reached only through its
// descriptor: files are made with openat and commands are started in it by
// descriptor, so a link or a renamed folder anywhere above it can never send
// a later step somewhere else. Every HeldFolder has passed one of the checks
// below when it was opened.
class HeldFolder
{
public:
    // Opens a folder that private folders are made in. It may be shared, but
    // only as /tmp and /dev/shm are: it belongs to root or to this user, and
    // if others may write in it, the sticky bit keeps them from renaming or
    // removing what this user makes there. Links on the way to it are
    // followed (the configured path may be one); what counts is the folder
    // reached. Null, with the reason in problem, for anything else.
    static std::unique_ptr<HeldFolder> openShared(const std::string& path, std::string& problem);

    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // A new folder "<prefix>XXXXXX" (six random letters and digits) in this
    // one, mode 0700, never one that was there before. Null, with the
    // reason in problem, when none can be made.
    std::unique_ptr<HeldFolder> makeFresh(const std::string& prefix, std::string& problem) const;
    // The lasting folder name in this one: made (mode 0700) when missing,
    // taken as it is when it is already this user's own folder that nobody
    // else may write in. Others may still read and enter such a folder
    // (0755): its mode is the operator's, as the path may be a folder the
    // system shares, and what the caller keeps in it goes into folders of
    // its own, made fresh and closed to others. Null, with the reason in
    // problem, when anything else stands under the name (a link, a file,
    // another user's folder, one that others may write in).
    std::unique_ptr<HeldFolder> openOwn(const std::string& name, std::string& problem) const;

    // A new file in this folder, open for writing, mode 0600: never an entry
    // that was there already and never through a link. -1, with errno, when
    // it cannot be made.
    int createFile(const std::string& name) const;
    // Removes the entry and, for a folder, all it holds, however deep, with
    // a few descriptors at a time; links are removed, never followed, and
    // nothing outside the tree is touched (nor another file system mounted
    // in it). True when it is gone or never was there; false, with errno,
    // when anything stays (what could go is gone).
    bool remove(const std::string& name) const;
    // The moments of a removal at which another user who may write in the
    // tree could swap or move the folder named: just before it is entered,
    // and just before it is taken from its parent (after the way back up to
    // that parent was checked).
    enum class RemovalStep
    {
        Enter,
        Leave,
    };
    using RemovalHook = void (*)(RemovalStep step, const std::string& name);
    // Installs a function that remove() calls at those moments, so that the
    // tests can play that user; none by default. Not for use while a removal
    // runs.
    static void setRemovalHook(RemovalHook hook);
    // The names in this folder, "." and ".." left out.
    std::vector<std::string> names() const;

    int fd() const;
    // The path it was reached by, for messages: later steps never use it.
    const std::string& path() const;
    // Its name in the folder it was made in.
    const std::string& name() const;
    // A path to an entry of this folder that goes through the descriptor, for
    // code that only takes paths. Valid in this process only, while this
    // object lives.
    std::string reach(const std::string& entry) const;

private:
    HeldFolder(int fd, std::string path, std::string name);

    int m_fd;
    std::string m_path;
    std::string m_name;
};
