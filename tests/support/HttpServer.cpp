#include "HttpServer.h"

namespace testsupport {

HttpServer::HttpServer(const std::string& mode) : ScriptServer("http_server.py", "http", {"--mode", mode}) {}

std::string HttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

} // namespace testsupport
