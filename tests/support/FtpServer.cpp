#include "FtpServer.h"

#include <vector>

namespace testsupport {

namespace {

std::vector<std::string> faultArgs(const FtpServer::Faults& faults)
{
    std::vector<std::string> args = {"--user", FtpServer::User, "--password", FtpServer::Password};
    if (faults.noSize)
        args.push_back("--no-size");
    if (faults.noPassive)
        args.push_back("--no-passive");
    if (faults.throttle > 0)
        args.insert(args.end(), {"--throttle", std::to_string(faults.throttle)});
    if (faults.dropAfter >= 0)
        args.insert(args.end(), {"--drop-after", std::to_string(faults.dropAfter)});
    if (faults.stallAfter >= 0)
        args.insert(args.end(), {"--stall-after", std::to_string(faults.stallAfter)});
    if (!faults.silentOn.empty())
        args.insert(args.end(), {"--silent-on", faults.silentOn});
    if (faults.endless)
        args.push_back("--endless");
    if (faults.anonymous)
        args.push_back("--anonymous");
    return args;
}

} // namespace

// No ":" in the user name: the first ":" of the user information ends it.
const char* const FtpServer::User = "kel@mon%1";
const char* const FtpServer::Password = "p@ss:w%rd";

FtpServer::FtpServer() : FtpServer(Faults()) {}

FtpServer::FtpServer(const Faults& faults) : ScriptServer("ftp_server.py", "ftp", faultArgs(faults)) {}

std::string FtpServer::url(const std::string& path) const
{
    return std::string("ftp://") + User + ":" + Password + "@127.0.0.1:" + std::to_string(port()) + path;
}

std::string FtpServer::anonymousUrl(const std::string& path) const
{
    return "ftp://127.0.0.1:" + std::to_string(port()) + path;
}

} // namespace testsupport
