#include "Crypto.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"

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

std::string Crypto::execute(const char* tool, const std::string& file)
{
    // Package file names come from the server and from FTP listings and this
    // runs as root, so the path is one quoted shell word. It is fed on standard
    // input rather than named: a name starting with "-" would be read as an
    // option, and a name with a backslash makes the tools put a "\" in front
    // of the digest. A file that cannot be opened leaves the output empty.
    std::string command = String::format("%s < %s | awk -F ' ' '{ print $1 }'", tool,
                                         Utils::shellQuote(file).c_str());
    Log::debug("[Crypto] Executing : %s", command.c_str());
    std::string result = Utils::execute(command.c_str());
    Log::debug("[Crypto] Result    : %s", result.c_str());
    String::trim(result);
    return result;
}
