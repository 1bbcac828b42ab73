#pragma once

#include "ScriptServer.h"

#include <string>

namespace testsupport {

// A real FTP server (pyftpdlib) on loopback, serving root() to one user whose
// name and password hold the characters that need encoding in a URL.
class FtpServer : public ScriptServer
{
public:
    struct Faults
    {
        bool noSize = false;          // SIZE answered 502
        bool noPassive = false;       // EPSV and PASV answered 502
        long throttle = 0;            // data bytes per second, 0 for no limit
        long dropAfter = -1;          // the first download's data connection closes after these bytes
        long stallAfter = -1;         // a download's data connection goes silent after these bytes
        std::string silentOn;         // a command the server never answers ("RETR")
        bool endless = false;         // downloads and listings go on without end
        bool anonymous = false;       // anonymous logs in too
    };

    static const char* const User;
    static const char* const Password;

    FtpServer();
    explicit FtpServer(const Faults& faults);

    // "ftp://user:password@127.0.0.1:port" + path, credentials as written
    // (not encoded): the client under test encodes them.
    std::string url(const std::string& path = "/") const;
    // "ftp://127.0.0.1:port" + path, for a server with anonymous in.
    std::string anonymousUrl(const std::string& path = "/") const;
};

} // namespace testsupport
