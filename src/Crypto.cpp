#include "Crypto.h"

#include "Log.h"
#include "Shell.h"
#include "String.h"
#include "Utils.h"

#include <atomic>
#include <functional>
#include <map>

namespace {

using HashFunction = std::function<std::string(const std::string&)>;

const std::map<std::string, HashFunction> SupportedAlgorithms = {
    {"MD5", &Crypto::md5sum},
    {"SHA256", &Crypto::sha256sum},
    {"SHA384", &Crypto::sha384sum},
    {"SHA512", &Crypto::sha512sum},
};

// Reading a package of a few hundred MB from slow flash takes a while; a tool
// that has not finished after this is hung, not slow.
constexpr int DefaultTimeLimitMs = 10 * 60 * 1000;
// A digest line is short; whatever a broken tool prints beyond is dropped.
constexpr size_t DigestOutputLimit = 4096;

std::atomic<int> g_timeLimitMs{DefaultTimeLimitMs};

} // namespace

bool Crypto::supported(const std::string& algorithm)
{
    return SupportedAlgorithms.count(String::toUpper(algorithm)) > 0;
}

std::string Crypto::hash(const std::string& algorithm, const std::string& file)
{
    auto it = SupportedAlgorithms.find(String::toUpper(algorithm));
    if (it == SupportedAlgorithms.end())
        return std::string();
    return it->second(file);
}

std::string Crypto::md5sum(const std::string& file)
{
    return execute("md5sum", file);
}

std::string Crypto::sha256sum(const std::string& file)
{
    return execute("sha256sum", file);
}

std::string Crypto::sha384sum(const std::string& file)
{
    return execute("sha384sum", file);
}

std::string Crypto::sha512sum(const std::string& file)
{
    return execute("sha512sum", file);
}

int Crypto::timeLimitMs()
{
    return g_timeLimitMs.load();
}

void Crypto::setTimeLimitMs(int milliseconds)
{
    g_timeLimitMs = milliseconds;
}

std::string Crypto::execute(const char* tool, const std::string& file)
{
    // Package file names come from the server and from FTP listings and this
    // runs as root, so the path is one quoted shell word. It is fed on standard
    // input rather than named: a name starting with "-" would be read as an
    // option, and a name with a backslash makes the tools put a "\" in front
    // of the digest. Standard error goes first, so that the shell's own
    // complaint about a file it cannot open is not taken for a digest.
    std::string command = String::format("%s 2>/dev/null < %s", tool, Utils::shellQuote(file).c_str());
    Log::debug("[Crypto] Executing : %s", command.c_str());
    std::string output;
    const int status = Shell::execute(command, output, timeLimitMs(), DigestOutputLimit);
    if (status != 0) {
        // A tool that hangs on a dying flash or is killed has no digest, and
        // neither has a file that could not be read.
        if (status == -1)
            Log::error("[Crypto] ERROR: %s : %s", tool, output.c_str());
        else
            Log::error("[Crypto] ERROR: %s failed with status %d", tool, status);
        return std::string();
    }
    Log::debug("[Crypto] Result    : %s", Log::cut(output, 1024).c_str());
    // "DIGEST  -": the digest is the first word.
    const size_t start = output.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return std::string();
    const size_t end = output.find_first_of(" \t\r\n", start);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
