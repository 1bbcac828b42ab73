#pragma once

#include "DateTime.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace Update {

// One software or firmware update package: what it is, where it comes from,
// where its file lies on the device, how it is verified and where it stands
// in the update cycle. Shared between sources, updater, history and
// installer as std::shared_ptr<Package>.
//
// Everything in a package may come from outside (FTP listings, the server's
// attributes, the state files on disk), and its version and file name end up
// in file names and command lines. A package whose fields are not sound
// (see PackageCheck) is never valid, so no caller acts on it.
class Package
{
public:
    enum Type : int32_t
    {
        Software = 1,
        Firmware = 2
    };

    enum Status : int32_t
    {
        Pending = 0,
        Downloading = 1,
        Downloaded = 2,
        Verified = 3,
        Updating = 4,
        Updated = 5,
        Failed = 6
    };

    // The options a package archive may carry in "update.properties".
    struct Properties
    {
        bool loaded = false;
        bool installOnDownload = false;
        bool rebootAfterUpdate = true;
    };

    static const std::map<Type, std::string> m_typeTable;
    static const std::map<Status, std::string> m_statusTable;

    Package();
    Package(const Package& other);
    Package& operator=(const Package& other);

    Status status() const;
    Type type() const { return m_type; }
    uint64_t size() const { return m_size; }
    const std::string& version() const { return m_version; }
    const std::string& title() const { return m_title; }
    const std::string& checksum() const { return m_checksum; }
    const std::string& algorithm() const { return m_algorithm; }
    const std::string& filename() const { return m_filename; }
    const std::string& url() const { return m_url; }
    // The size the server offered beside a link (0: none): it bounds the
    // download only, and is kept out of the package line.
    uint64_t linkSize() const { return m_linkSize; }
    const DateTime& downloadDate() const { return m_downloadDate; }
    // By value: the installer sets it on its thread while others read it.
    DateTime installDate() const;
    // The folder of the package file.
    std::string path() const;
    // The folder and the file name joined.
    std::string filepath() const;

    void setStatus(Status status);
    void setInstallDate(const DateTime& date);
    void setPath(const std::string& folder);

    // Something to act on (a version, a size or a link) and every field sound.
    bool isValid() const;

    std::string typeStr() const;
    std::string statusStr() const;
    static std::string typeToString(Type type);
    static std::string statusToString(Status status);
    // An unknown name reads as Software / Pending.
    static Type stringToType(const std::string& name);
    static Status stringToStatus(const std::string& name);

    // The 11-field package line of "bundles.ini" and "install.lock", without
    // an end of line. Commas and line breaks in the text fields are replaced
    // so that a title cannot shift the fields; the link comes last and is
    // read back whole, commas included.
    std::string toCSV() const;
    Package& fromCSV(const std::string& line);

    // From a file of the update FTP server named major.minor.patch_md5.sys.
    Package& fromFile(const std::string& filePath, unsigned long size);
    // From the server's "fw_" (Firmware) or "sw_" (any other type) attributes.
    Package& fromJson(const nlohmann::json& json, Type type);

    static std::string extractVer(const std::string& fileName);
    static std::string extractChecksum(const std::string& fileName);
    // -1 when the file cannot be opened.
    static int64_t getFileSize(const std::string& path);

    // The multi-line description for the log.
    std::string toString() const;

    // Read from the archive on first use; a failed reading is tried again at
    // the next call. By value: readings may come from several threads.
    Properties properties() const;
    // Each reading unpacks "update.properties" into a private folder of its
    // own under the scratch folder and removes it afterwards, so no other
    // package's (or anybody's) file is ever read in its place.
    static Properties readProperties(const Package* package);
    // Pulls one file out of the package archive into destDir; true when the
    // file is there afterwards. False, and no file, when the tool runs past
    // its time limit (minutes).
    bool extractFileTo(const std::string& fileName, const std::string& destDir) const;
    // Tests shorten the time limit of extractFileTo.
    static void setExtractLimitMs(int milliseconds);
    // How long an archive tool may run before it is killed.
    static int extractLimitMs();

private:
    void copyFrom(const Package& other);

    // Guards what changes after the package is shared: status, install
    // date, folder and options.
    mutable std::mutex m_mutex;

    Status m_status = Pending;
    Type m_type = Software;
    uint64_t m_size = 0;
    // The server offered a size this agent does not take (negative, 2 GiB
    // or more, not a number): the package is not valid.
    bool m_sizeUnsupported = false;
    std::string m_version;
    std::string m_checksum;
    std::string m_title;
    std::string m_algorithm;
    std::string m_filename;
    std::string m_path;
    std::string m_url;
    uint64_t m_linkSize = 0;
    DateTime m_downloadDate;
    DateTime m_installDate;
    mutable Properties m_properties;
};

} // namespace Update
