#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A URL split into its parts. Parsing is lenient: whatever is missing stays
// empty (port 0, path "/"). Parts are kept as written; only the user name and
// password are percent-encoded, and only when composing. An address whose
// parts would compose to text naming another server, user or folder (a port
// by name, an unclosed "[", a child "..") is not valid and composes to
// nothing, which no client connects to.
class Url
{
public:
    explicit Url(const std::string& text);
    ~Url();

    std::string scheme() const;
    std::string username() const;
    std::string password() const;
    std::string host() const;
    std::string path() const;
    int32_t port() const;

    // Whether the composed text names the same server, user and path as
    // the text it came from.
    bool valid() const;

    // This address with name as one more segment of its path: a file or
    // folder under it. The name is percent-encoded and never read as URL
    // text, so an at-sign, "?" or "#" in it stays part of the name (the
    // transfer library decodes it again for the server). "", "." and ".."
    // give an address that is not valid.
    Url child(const std::string& name) const;
    // This address with its path ending in "/", as a folder.
    Url folder() const;

    // The URL text; without credentials it is safe to log.
    std::string compose(bool withCredentials) const;
    std::string toString() const;

    // Percent-encoding with the unreserved set of RFC 3986 ("A-Za-z0-9-._~").
    static std::string encode(const std::string& text);

    // The at-sign that ends the user information of the URL whose part after
    // "scheme://" starts at start in text, or npos when it has none. Parsing
    // and log masking both take it from here, so that a log shows no part of
    // what the clients send as the password. Linear in what it scans.
    static std::string::size_type userInfoEnd(const std::string& text, std::string::size_type start);

private:
    void parse(const std::string& text);

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::string m_host;
    std::string m_path;
    std::vector<std::string> m_queryItems;
    std::string m_fragment;
    int32_t m_port = 0;
    bool m_valid = true;
};
