#pragma once

#include <string>

// File checksums computed by the system's checksum tools. Each result is the
// lower-case hexadecimal digest, or empty when the file could not be read or
// the tool failed, was killed or ran past its time limit.
class Crypto
{
public:
    // True for MD5, SHA256, SHA384 and SHA512, in any case.
    static bool supported(const std::string& algorithm);
    // Empty, without running anything, for an unsupported algorithm.
    static std::string hash(const std::string& algorithm, const std::string& file);

    static std::string md5sum(const std::string& file);
    static std::string sha256sum(const std::string& file);
    static std::string sha384sum(const std::string& file);
    static std::string sha512sum(const std::string& file);

    // Runs "TOOL < file" and gives the first word it prints; empty when the
    // tool fails, is killed or runs past the time limit.
    static std::string execute(const char* tool, const std::string& file);

    // How long one checksum may take (minutes); tests shorten it.
    static int timeLimitMs();
    static void setTimeLimitMs(int milliseconds);
};
