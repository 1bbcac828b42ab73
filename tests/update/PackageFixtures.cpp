#include "PackageFixtures.h"

#include "TestSupport.h"
#include "Utils.h"

#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>

namespace updatetest {

void run(const std::string& command)
{
    std::string output;
    int status = -1;
    if (FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r")) {
        char buffer[512];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        status = ::pclose(pipe);
    }
    ASSERT_EQ(status, 0) << command << "\n" << output;
}

void collectNames(const std::string& folder, std::vector<std::string>& names, bool recurse)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        names.push_back(name);
        if (recurse && entry->d_type == DT_DIR)
            collectNames(folder + "/" + name, names);
    }
    ::closedir(dir);
}

bool anythingNamedX()
{
    std::vector<std::string> names;
    collectNames(testsupport::tempDir(), names);
    collectNames("/", names, false);
    for (const auto& name : names) {
        if (name == "X")
            return true;
    }
    return false;
}

void buildArchive(const std::string& archive, const std::map<std::string, std::string>& files)
{
    static std::atomic<int> serial{0};
    const std::string content = testsupport::tempPath("archive-content-" + std::to_string(++serial));
    Utils::makePath(content);
    for (const auto& file : files) {
        const std::string path = Utils::combinePath(content, file.first);
        Utils::makePath(Utils::getPathFromFilepath(path));
        testsupport::writeFile(path, file.second);
    }
    Utils::makePath(Utils::getPathFromFilepath(archive));
    Utils::deleteFile(archive);
    if (Utils::getFileExtension(archive) == ".gz")
        run("tar -czf " + Utils::shellQuote(archive) + " -C " + Utils::shellQuote(content) + " .");
    else
        run("cd " + Utils::shellQuote(content) + " && zip -qr " + Utils::shellQuote(archive) + " .");
}

std::string digest(const std::string& tool, const std::string& file)
{
    std::string out = Utils::execute((tool + " " + Utils::shellQuote(file)).c_str());
    return out.substr(0, out.find(' '));
}

} // namespace updatetest
