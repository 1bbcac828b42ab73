#pragma once

#include <string>

namespace Oskel {
namespace Core {
class Logger;
}
} // namespace Oskel

namespace Update {

class Package;

// The rules that keep package data from the server, FTP listings and state
// files out of the shell and inside the storage folder, and the one checksum
// test of every source and installer. Package::isValid applies the field
// rules when a package is built or read back.
class PackageCheck
{
public:
    // [0-9A-Za-z._+-]{1,64}
    static bool isVersion(const std::string& text);
    // Hexadecimal digits only, at most 128 of them (a SHA512 digest); may
    // be empty (a link without one), which then never verifies.
    static bool isChecksum(const std::string& text);
    // A checksum algorithm name: at most 64 bytes, no control characters;
    // may be empty. Whether it is supported is the checksum test's concern.
    static bool isAlgorithm(const std::string& text);
    // A plain file name: [0-9A-Za-z._+-]{1,255}, no "..", not starting with
    // "." or "-" (so no "/", "\", blank, quote or shell syntax either).
    static bool isFileName(const std::string& text);
    // A link: no blanks or control characters, at most 4096 bytes; may be empty.
    static bool isUrl(const std::string& text);
    // A storage, stage or package folder that may be put on a command line:
    // not empty, no quotes, backquotes or control characters.
    static bool isFolder(const std::string& text);

    // Why the package's fields are not sound ("version", "checksum", ...),
    // or the empty text when they are.
    static std::string problem(const Package& package);

    // The checksum test: the file's digest by the package's algorithm equals
    // the package's checksum exactly (lower-case hexadecimal). Fails when
    // either side is empty: a missing file hashes to nothing and a link
    // without a checksum expects nothing, and that must never pass. Logs
    // its failures through the caller's logger.
    static bool verify(const Package& package, const Oskel::Core::Logger& logger);

    // One quoted shell word for a path, made so that no tool can read it
    // as an option ("-x" becomes "./-x").
    static std::string shellPath(const std::string& path);

    // True when the file lies directly in the folder (both resolved), so a
    // path read back from a state file cannot reach outside it.
    static bool isInFolder(const std::string& file, const std::string& folder);
};

} // namespace Update
