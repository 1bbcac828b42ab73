#include "update/PackageCheck.h"

#include "Crypto.h"
#include "Logger.h"
#include "Utils.h"
#include "update/Package.h"

#include <cctype>

namespace Update {

namespace {

bool isNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' || c == '-';
}

bool allOf(const std::string& text, bool (*accept)(char))
{
    for (char c : text) {
        if (!accept(c))
            return false;
    }
    return true;
}

bool isControl(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

} // namespace

bool PackageCheck::isVersion(const std::string& text)
{
    return !text.empty() && text.size() <= 64 && allOf(text, isNameChar);
}

bool PackageCheck::isChecksum(const std::string& text)
{
    return text.size() <= 128 &&
           allOf(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool PackageCheck::isAlgorithm(const std::string& text)
{
    // The name is only ever looked up among the supported ones, never run:
    // one this agent does not know ("SHA-256") still makes an offer, which
    // then fails its checksum test where the server hears of it.
    return text.size() <= 64 && allOf(text, [](char c) { return !isControl(c); });
}

bool PackageCheck::isFileName(const std::string& text)
{
    return !text.empty() && text.size() <= 255 && allOf(text, isNameChar) && text[0] != '.' &&
           text[0] != '-' && text.find("..") == std::string::npos;
}

bool PackageCheck::isUrl(const std::string& text)
{
    return text.size() <= 4096 && allOf(text, [](char c) { return c != ' ' && !isControl(c); });
}

bool PackageCheck::isFolder(const std::string& text)
{
    // Quoted words nest inside "bash -c '...'" on the installer's command
    // lines; a folder with a quote of any kind is refused rather than trusted
    // to survive two rounds of quoting.
    return !text.empty() &&
           allOf(text, [](char c) { return c != '\'' && c != '"' && c != '`' && !isControl(c); });
}

std::string PackageCheck::problem(const Package& package)
{
    // A package may lack a version (a bare link), but one it has must be sound.
    if (!package.version().empty() && !isVersion(package.version()))
        return "version";
    if (!isChecksum(package.checksum()))
        return "checksum";
    if (!isAlgorithm(package.algorithm()))
        return "algorithm";
    // A package behind a link is stored under the link's last segment, so
    // it must have a plain file name too.
    if ((!package.filename().empty() || !package.url().empty()) && !isFileName(package.filename()))
        return "file name";
    if (!isUrl(package.url()))
        return "url";
    const std::string folder = package.path();
    if (!folder.empty() && !isFolder(folder))
        return "path";
    return std::string();
}

bool PackageCheck::verify(const Package& package, const Oskel::Core::Logger& logger)
{
    if (package.filename().empty())
        return false;
    logger.log(Log::Debug, "Verifying with %s : %s", package.algorithm().c_str(), package.filename().c_str());
    if (!Crypto::supported(package.algorithm())) {
        logger.log(Log::Error, "ERROR: Checksum algorithm not supported : %s", package.algorithm().c_str());
        return false;
    }
    if (package.checksum().empty()) {
        logger.log(Log::Error, "ERROR: Checksum failed : the package has no checksum");
        return false;
    }
    const std::string hash = Crypto::hash(package.algorithm(), package.filepath());
    if (hash.empty() || hash != package.checksum()) {
        logger.log(Log::Error, "ERROR: Checksum failed : expected=%s received=%s", package.checksum().c_str(),
                   hash.c_str());
        return false;
    }
    return true;
}

std::string PackageCheck::shellPath(const std::string& path)
{
    if (!path.empty() && path[0] == '-')
        return Utils::shellQuote("./" + path);
    return Utils::shellQuote(path);
}

bool PackageCheck::isInFolder(const std::string& file, const std::string& folder)
{
    if (file.empty() || folder.empty())
        return false;
    if (file.find_first_of("/\\") == std::string::npos || !isFileName(Utils::getFilenameFromFilepath(file)))
        return false;
    return Utils::realPath(Utils::getPathFromFilepath(file)) == Utils::realPath(folder);
}

} // namespace Update
