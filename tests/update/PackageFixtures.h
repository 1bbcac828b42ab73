#pragma once

#include <map>
#include <string>
#include <vector>

// What the update tests share: package archives built on the spot with the
// real tar and zip, digests by the real checksum tools, and the look-out for
// a file named "X" that a hostile name would create if it ever reached a shell.
namespace updatetest {

// Runs the command through the shell and fails the test, with the command's
// output, when it fails.
void run(const std::string& command);

// Every name below the folder, sub-folders included when recurse is set.
void collectNames(const std::string& folder, std::vector<std::string>& names, bool recurse = true);

// True when anything named "X" exists in the test's temp folder or in "/"
// (a command run from the root folder).
bool anythingNamedX();

// Writes the files (relative name to content) into a fresh folder and packs
// it into archive: a tar.gz of "./name" members when the name ends in ".gz",
// a zip otherwise. The archive's folder is created.
void buildArchive(const std::string& archive, const std::map<std::string, std::string>& files);

// The lower-case hexadecimal digest of the file by the tool ("md5sum",
// "sha256sum", ...).
std::string digest(const std::string& tool, const std::string& file);

} // namespace updatetest
