#include "update/Package.h"

#include "HeldFolder.h"
#include "Log.h"
#include "Shell.h"
#include "String.h"
#include "SystemPaths.h"
#include "Utils.h"
#include "update/PackageCheck.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace Update {

namespace {

const char* const DateFormat = "%Y-%m-%d %H:%M:%S";
const char* const PropertiesFile = "update.properties";
const size_t CsvFields = 11;

// Unpacking one file may mean reading through a whole archive of a few
// hundred MB on slow flash; a tool still busy after this is hung.
constexpr int DefaultExtractLimitMs = 10 * 60 * 1000;
std::atomic<int> ExtractLimitMs{DefaultExtractLimitMs};
// Both tools are told to print nothing; a broken one is cut at this.
constexpr size_t ExtractOutputLimit = 64 * 1024;

// A text field of the package line: the file format has no quoting, so a
// comma or a line break in a title (or anywhere else) would shift every
// field after it. They become a semicolon and a blank.
std::string csvField(const std::string& text, bool keepCommas = false)
{
    std::string field(text);
    for (char& c : field) {
        if (c == ',' && !keepCommas)
            c = ';';
        else if (c == '\n' || c == '\r')
            c = ' ';
    }
    return field;
}

// The size the server offers, read wide so that no value is cut or wraps
// on its way in: whole numbers (a fraction is cut off, a boolean reads as 0
// or 1) from 0 to 2^31 - 1 are taken, anything else is unsupported.
bool readSize(const nlohmann::json& value, uint64_t& size)
{
    const int64_t max = INT32_MAX;
    if (value.is_boolean()) {
        size = value.get<bool>() ? 1 : 0;
        return true;
    }
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(max))
            return false;
        size = number;
        return true;
    }
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number < 0 || number > max)
            return false;
        size = static_cast<uint64_t>(number);
        return true;
    }
    if (value.is_number_float()) {
        // Compared as a double before any cast: NaN fails both tests.
        const double number = std::trunc(value.get<double>());
        if (!(number >= 0.0 && number <= static_cast<double>(max)))
            return false;
        size = static_cast<uint64_t>(number);
        return true;
    }
    // Not a number: the library's type error, as for every other key.
    size = static_cast<uint64_t>(value.get<int64_t>());
    return true;
}

// The pieces of a package file name: cut at "_" and ".", empty ones dropped.
std::vector<std::string> namePieces(const std::string& fileName)
{
    return String::tokenizeV(fileName, "_.");
}

// A folder of its own for one reading of the options, removed when done. The
// scratch folder is shared (/tmp): it must keep others from moving what root
// makes there, or the tool that unpacks could be sent elsewhere.
class PrivateFolder
{
public:
    PrivateFolder()
    {
        const std::string scratch = SystemPaths::get(SystemPaths::Scratch);
        std::string problem;
        m_shared = HeldFolder::openShared(scratch, problem);
        if (m_shared)
            m_folder = m_shared->makeFresh("kelmon-package-", problem);
        if (!m_folder)
            Log::warning("[Package] WARN: Could not create a folder in %s : %s", scratch.c_str(), problem.c_str());
    }
    ~PrivateFolder()
    {
        if (!m_folder)
            return;
        const std::string name = m_folder->name();
        m_folder.reset();
        m_shared->remove(name);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    std::string path() const { return m_folder ? m_folder->path() : std::string(); }
    // The file read back through the folder's descriptor.
    std::string reach(const std::string& name) const { return m_folder->reach(name); }

private:
    std::unique_ptr<HeldFolder> m_shared;
    std::unique_ptr<HeldFolder> m_folder;
};

} // namespace

const std::map<Package::Type, std::string> Package::m_typeTable = {
    {Package::Software, "software"},
    {Package::Firmware, "firmware"},
};

const std::map<Package::Status, std::string> Package::m_statusTable = {
    {Package::Pending, "Pending"},       {Package::Downloading, "Downloading"},
    {Package::Downloaded, "Downloaded"}, {Package::Verified, "Verified"},
    {Package::Updating, "Updating"},     {Package::Updated, "Updated"},
    {Package::Failed, "Failed"},
};

Package::Package() : m_downloadDate(DateTime::currentDateTime()) {}

Package::Package(const Package& other)
{
    copyFrom(other);
}

Package& Package::operator=(const Package& other)
{
    if (this != &other)
        copyFrom(other);
    return *this;
}

void Package::copyFrom(const Package& other)
{
    std::scoped_lock lock(m_mutex, other.m_mutex);
    m_status = other.m_status;
    m_type = other.m_type;
    m_size = other.m_size;
    m_sizeUnsupported = other.m_sizeUnsupported;
    m_version = other.m_version;
    m_checksum = other.m_checksum;
    m_title = other.m_title;
    m_algorithm = other.m_algorithm;
    m_filename = other.m_filename;
    m_path = other.m_path;
    m_url = other.m_url;
    m_linkSize = other.m_linkSize;
    m_downloadDate = other.m_downloadDate;
    m_installDate = other.m_installDate;
    m_properties = other.m_properties;
}

Package::Status Package::status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

DateTime Package::installDate() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_installDate;
}

std::string Package::path() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_path;
}

std::string Package::filepath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Utils::combinePath(m_path, m_filename);
}

void Package::setStatus(Status status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
}

void Package::setInstallDate(const DateTime& date)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_installDate = date;
}

void Package::setPath(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = folder;
}

bool Package::isValid() const
{
    if (m_sizeUnsupported || (m_version.empty() && m_size == 0 && m_url.empty()))
        return false;
    return PackageCheck::problem(*this).empty();
}

std::string Package::typeStr() const
{
    return typeToString(m_type);
}

std::string Package::statusStr() const
{
    return statusToString(status());
}

std::string Package::typeToString(Type type)
{
    auto it = m_typeTable.find(type);
    return it == m_typeTable.end() ? std::string("<unknown>") : it->second;
}

std::string Package::statusToString(Status status)
{
    auto it = m_statusTable.find(status);
    return it == m_statusTable.end() ? std::string("<unknown>") : it->second;
}

Package::Type Package::stringToType(const std::string& name)
{
    for (const auto& row : m_typeTable) {
        if (row.second == name)
            return row.first;
    }
    return Software;
}

Package::Status Package::stringToStatus(const std::string& name)
{
    for (const auto& row : m_statusTable) {
        if (row.second == name)
            return row.first;
    }
    return Pending;
}

std::string Package::toCSV() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> fields;
    fields.reserve(CsvFields);
    fields.push_back(csvField(m_version));
    fields.push_back(csvField(statusToString(m_status)));
    fields.push_back(csvField(m_title));
    fields.push_back(m_downloadDate.toString(DateFormat));
    fields.push_back(m_installDate.toString(DateFormat));
    fields.push_back(csvField(m_algorithm));
    fields.push_back(csvField(m_checksum));
    fields.push_back(csvField(Utils::combinePath(m_path, m_filename)));
    fields.push_back(typeToString(m_type));
    fields.push_back(std::to_string(m_size));
    // Last, and read back whole, so a comma in a link survives.
    fields.push_back(csvField(m_url, true));
    return String::join(fields, ",");
}

Package& Package::fromCSV(const std::string& text)
{
    const std::string line = String::trim(text);
    if (line.empty())
        return *this;

    // The first ten fields end at the first ten commas; everything after the
    // tenth is the link, commas included.
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() < CsvFields - 1) {
        size_t comma = line.find(',', start);
        if (comma == std::string::npos) {
            fields.push_back(line.substr(start));
            start = std::string::npos;
            break;
        }
        fields.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
    if (fields.size() < CsvFields - 1)
        return *this;
    const std::string url = start == std::string::npos ? std::string() : line.substr(start);

    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = fields[0];
    m_status = stringToStatus(fields[1]);
    m_title = fields[2];
    m_downloadDate = DateTime::fromString(fields[3], DateFormat);
    m_installDate = DateTime::fromString(fields[4], DateFormat);
    m_algorithm = fields[5];
    m_checksum = fields[6];
    m_filename = Utils::getFilenameFromFilepath(fields[7]);
    m_path = fields[7].find_first_of("/\\") == std::string::npos ? std::string()
                                                                 : Utils::getPathFromFilepath(fields[7]);
    m_type = stringToType(fields[8]);
    m_size = static_cast<uint64_t>(String::toInteger(fields[9], 0));
    m_sizeUnsupported = false;
    m_url = url;
    m_linkSize = 0;
    return *this;
}

Package& Package::fromFile(const std::string& filePath, unsigned long size)
{
    const std::string fileName = Utils::getFilenameFromFilepath(filePath);
    if (namePieces(fileName).size() < 4) {
        Log::error("[Package] ERROR: Filename format is incorrect : %s", Log::cut(fileName).c_str());
        return *this;
    }

    const std::string folder = filePath.find_first_of("/\\") == std::string::npos
                                   ? std::string()
                                   : Utils::getPathFromFilepath(filePath);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = Pending;
    m_type = Software;
    m_algorithm = "MD5";
    m_filename = fileName;
    m_path = folder;
    m_checksum = extractChecksum(fileName);
    m_version = extractVer(fileName);
    m_title = String::format("Release v%s", m_version.c_str());
    m_size = size != 0 ? size : static_cast<uint64_t>(getFileSize(filePath));
    m_sizeUnsupported = false;
    m_downloadDate = DateTime::currentDateTime();
    m_installDate = DateTime();
    m_url.clear();
    m_linkSize = 0;
    return *this;
}

Package& Package::fromJson(const nlohmann::json& json, Type type)
{
    const std::string prefix = type == Firmware ? "fw_" : "sw_";
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        m_status = Pending;
        m_type = type;
        m_sizeUnsupported = false;
        std::string version = json.at(prefix + "version").get<std::string>();
        if (!version.empty() && version[0] == 'v')
            version.erase(0, 1);
        m_version = version;
        m_title = json.at(prefix + "title").get<std::string>();
        m_downloadDate = DateTime::currentDateTime();
        m_installDate = DateTime();
        if (!json.contains(prefix + "url")) {
            m_url.clear();
            m_linkSize = 0;
            m_algorithm = json.at(prefix + "checksum_algorithm").get<std::string>();
            m_checksum = json.at(prefix + "checksum").get<std::string>();
            m_filename = String::format("%s_%s.sys", m_version.c_str(), m_checksum.c_str());
            m_size = 0;
            m_sizeUnsupported = !readSize(json.at(prefix + "size"), m_size);
        } else {
            m_url = json.at(prefix + "url").get<std::string>();
            m_algorithm = "MD5";
            m_filename = Utils::getFilenameFromFilepath(m_url);
            m_checksum = extractChecksum(m_filename);
            m_size = 0;
            m_sizeUnsupported = false;
            // A size the agent does not take leaves the link unbounded, as
            // a link without one is.
            m_linkSize = 0;
            uint64_t offered = 0;
            if (json.contains(prefix + "size") && readSize(json.at(prefix + "size"), offered))
                m_linkSize = offered;
        }
    } catch (const std::exception&) {
        // Missing or mistyped attributes leave the package as far as it got;
        // the caller decides with isValid().
    }
    return *this;
}

std::string Package::extractVer(const std::string& fileName)
{
    std::vector<std::string> pieces = namePieces(fileName);
    if (pieces.size() < 3)
        return std::string();
    return String::format("%d.%d.%d", std::atoi(pieces[0].c_str()), std::atoi(pieces[1].c_str()),
                          std::atoi(pieces[2].c_str()));
}

std::string Package::extractChecksum(const std::string& fileName)
{
    std::vector<std::string> pieces = namePieces(fileName);
    return pieces.size() < 4 ? std::string() : pieces[3];
}

int64_t Package::getFileSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open())
        return -1;
    return static_cast<int64_t>(in.tellg());
}

std::string Package::toString() const
{
    const std::string line(47, '-');
    std::string text;
    auto add = [&text](const std::string& part) { text += part + "\n"; };
    add(line);
    add(String::format(" Update Package (%s)", String::toUpper(typeStr()).c_str()));
    add(line);
    add(String::format(" Status        : %s", statusStr().c_str()));
    add(String::format(" Version       : %s", m_version.c_str()));
    add(String::format(" Title         : %s", m_title.c_str()));
    add(String::format(" Filename      : %s", m_filename.c_str()));
    add(String::format(" Direct URL    : %s", Log::maskSecrets(m_url).c_str()));
    add(String::format(" Size          : %.1f MB", static_cast<double>(m_size) / 1000000.0));
    add(String::format(" Checksum      : (%s) %s", m_algorithm.c_str(), m_checksum.c_str()));
    add(String::format(" Download date : %s", m_downloadDate.toString(DateFormat).c_str()));
    add(String::format(" Install  date : %s", installDate().toString(DateFormat).c_str()));
    add(line);
    return text;
}

Package::Properties Package::properties() const
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_properties.loaded)
            return m_properties;
    }
    Properties read = readProperties(this);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_properties = read;
    return m_properties;
}

Package::Properties Package::readProperties(const Package* package)
{
    Properties properties;
    if (package == nullptr)
        return properties;

    PrivateFolder folder;
    if (folder.path().empty())
        return properties;
    const std::string file = folder.reach(PropertiesFile);
    Log::debug("[Package] Extracting update.properties from : %s", package->filename().c_str());
    package->extractFileTo(PropertiesFile, folder.path());

    std::ifstream in(file);
    if (!in.is_open()) {
        Log::warning("[Package] WARN: Could not read update.properties file : %s",
                     package->filepath().c_str());
        return properties;
    }

    std::string line;
    while (std::getline(in, line)) {
        String::trim(line);
        if (line.empty())
            continue;
        std::vector<std::string> pieces = String::tokenizeV(line, "=: ");
        if (pieces.size() < 2)
            continue;
        if (String::compare(pieces[0], "installOnDownload", true))
            properties.installOnDownload = String::toBool(pieces[1]);
        else if (String::compare(pieces[0], "rebootAfterUpdate", true))
            properties.rebootAfterUpdate = String::toBool(pieces[1]);
    }
    properties.loaded = true;
    Log::debug("[Package] Read update.properties file : ");
    Log::debug("[Package]   installOnDownload : %s", String::fromBool(properties.installOnDownload).c_str());
    Log::debug("[Package]   rebootAfterUpdate : %s", String::fromBool(properties.rebootAfterUpdate).c_str());
    return properties;
}

bool Package::extractFileTo(const std::string& fileName, const std::string& destDir) const
{
    const std::string archive = filepath();
    Log::debug("[Package] Extracting '%s' from '%s' to : %s", fileName.c_str(), archive.c_str(),
               destDir.c_str());
    if (!PackageCheck::isFileName(fileName) || !PackageCheck::problem(*this).empty()) {
        Log::error("[Package] ERROR: Refusing to extract from an invalid package : %s",
                   Log::cut(archive).c_str());
        return false;
    }

    std::string command;
    const std::string archiveWord = PackageCheck::shellPath(archive);
    const std::string destWord = PackageCheck::shellPath(destDir);
    if (Utils::getFileExtension(archive) == ".gz") {
        // Archives made of the current folder name their members "./name".
        const std::string extract =
            String::format("tar -xzf %s -C %s ", archiveWord.c_str(), destWord.c_str());
        command = extract + Utils::shellQuote("./" + fileName) + " 2>/dev/null || " + extract +
                  Utils::shellQuote(fileName) + " 2>/dev/null";
    } else {
        // "-j" drops the folders: the file may sit in any folder of a zip.
        command = String::format("unzip -o -j %s %s %s -d %s >/dev/null 2>&1", archiveWord.c_str(),
                                 Utils::shellQuote(fileName).c_str(), Utils::shellQuote("*/" + fileName).c_str(),
                                 destWord.c_str());
    }
    const std::string extracted = Utils::combinePath(destDir, fileName);
    std::string output;
    if (Shell::execute(command, output, ExtractLimitMs.load(), ExtractOutputLimit) == -1) {
        // Killed at its limit (a huge archive on dying flash) or never
        // started: what it left of the file is cut, never the file.
        Log::error("[Package] ERROR: Could not extract '%s' from '%s' : %s", fileName.c_str(),
                   Log::cut(archive).c_str(), output.c_str());
        Utils::deleteFile(extracted);
        return false;
    }
    // Not the status: unzip fails for the one of its two patterns that does
    // not match even when the other one found the file.
    return Utils::fileExists(extracted);
}

void Package::setExtractLimitMs(int milliseconds)
{
    ExtractLimitMs = milliseconds;
}

int Package::extractLimitMs()
{
    return ExtractLimitMs.load();
}

} // namespace Update
