#pragma once

#include "ScriptServer.h"

#include <string>

namespace testsupport {

// A small HTTP server on loopback that serves root() with real Range support,
// or misbehaves in one of its modes: "ignore-range", "404", "500",
// "no-length", "stall", "overflow" (more than announced), "one-more" (one
// byte more than announced), "endless" (no size, no end).
class HttpServer : public ScriptServer
{
public:
    explicit HttpServer(const std::string& mode = "normal");

    // "http://127.0.0.1:port" + path.
    std::string url(const std::string& path = "/") const;
};

} // namespace testsupport
