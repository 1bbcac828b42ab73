#include "Url.h"

#include "String.h"

#include <algorithm>
#include <cctype>
#include <limits>

Url::Url(const std::string& text)
{
    parse(text);
}

Url::~Url() = default;

std::string Url::scheme() const
{
    return m_scheme;
}

std::string Url::username() const
{
    return m_username;
}

std::string Url::password() const
{
    return m_password;
}

std::string Url::host() const
{
    return m_host;
}

std::string Url::path() const
{
    return m_path;
}

int32_t Url::port() const
{
    return m_port;
}

void Url::parse(const std::string& text)
{
    std::string s(text);

    std::string::size_type pos = s.find("://");
    if (pos != std::string::npos) {
        m_scheme = s.substr(0, pos);
        s.erase(0, pos + 3);
    }

    pos = userInfoEnd(s, 0);
    if (pos != std::string::npos) {
        std::string userInfo = s.substr(0, pos);
        s.erase(0, pos + 1);
        std::string::size_type colon = userInfo.find(':');
        if (colon != std::string::npos) {
            m_username = userInfo.substr(0, colon);
            m_password = userInfo.substr(colon + 1);
        } else {
            m_username = userInfo;
        }
    }

    pos = s.find('#');
    if (pos != std::string::npos) {
        m_fragment = s.substr(pos + 1);
        s.erase(pos);
    }

    pos = s.find('?');
    if (pos != std::string::npos) {
        m_queryItems = String::tokenizeV(s.substr(pos + 1), "&");
        s.erase(pos);
    }

    // A bracketed host (an IPv6 address) keeps its colons and brackets; any
    // other host ends at its first ":" or "/".
    std::string::size_type hostEnd = s.find_first_of(":/");
    if (!s.empty() && s[0] == '[') {
        const std::string::size_type close = s.find(']');
        if (close == std::string::npos)
            m_valid = false;
        else
            hostEnd = close + 1;
    }
    m_host = s.substr(0, hostEnd);
    s.erase(0, hostEnd == std::string::npos ? s.size() : hostEnd);

    if (!s.empty() && s[0] == ':') {
        s.erase(0, 1);
        std::string::size_type digits = 0;
        while (digits < s.size() && ::isdigit(static_cast<unsigned char>(s[digits])))
            ++digits;
        long long port = String::toInteger(s.substr(0, digits), 0);
        // A port too large for the field is as unusable as no port at all;
        // narrowing it would silently pick some other port.
        m_port = (port > 0 && port <= std::numeric_limits<int32_t>::max())
                     ? static_cast<int32_t>(port)
                     : 0;
        s.erase(0, digits);
    }
    // Whatever stands between the host (and port) and the path, a port by
    // name for instance, would end up in the host or the path once composed:
    // "h:ftp/in" would name the server "hftp".
    if (!s.empty() && s[0] != '/')
        m_valid = false;

    m_path = s.empty() ? std::string("/") : s;
}

namespace {

// Where the authority that starts at from ends: at its first "/", "?" or "#".
std::string::size_type authorityEnd(const std::string& text, std::string::size_type from)
{
    return text.find_first_of("/?#", from);
}

// The last at-sign in [from, to), or npos; to may be npos. The search never
// runs on below from: in a long line of addresses without user information
// it would cross the whole text before each of them.
std::string::size_type lastAtSign(const std::string& text, std::string::size_type from, std::string::size_type to)
{
    const std::string::size_type stop = to == std::string::npos ? text.size() : to;
    for (std::string::size_type i = stop; i > from; --i) {
        if (text[i - 1] == '@')
            return i - 1;
    }
    return std::string::npos;
}

// Whether [from, to) can be a host with a port: what follows its first colon,
// if any, is digits only. After an at-sign it can only be a host, which never
// holds a blank or a quote: in a line of text the address ended there
// ("mqtt://u:p@h:1 and gps://..."). Before any at-sign it may still be a user
// name that does.
bool isHostAndPort(const std::string& text, std::string::size_type from, std::string::size_type to, bool afterAt)
{
    const auto begin = text.begin() + static_cast<std::ptrdiff_t>(from);
    auto end = text.begin() + static_cast<std::ptrdiff_t>(to);
    if (afterAt)
        end = std::find_if(begin, end, [](char c) {
            return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'';
        });
    const auto colon = std::find(begin, end, ':');
    return std::all_of(colon == end ? end : colon + 1, end,
                       [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string::size_type Url::userInfoEnd(const std::string& text, std::string::size_type start)
{
    // The user information ends at the last at-sign of the authority, which
    // ends at the first "/", "?" or "#": a password may carry an at-sign of
    // its own (users type them into configuration files), while an at-sign
    // in the path (template unit names such as "getty@tty1.service") never
    // ends anything. Blanks, quotes and line ends end nothing: the clients
    // send them, percent-encoded.
    // Only an authority that cannot be a host and port (its port is not a
    // number) was cut short by a "/", "?" or "#" inside a password: then the
    // authority reaches on to the next at-sign, as often as it takes.
    // Each step scans on from the last one, so the cost stays linear.
    std::string::size_type end = authorityEnd(text, start);
    std::string::size_type at = lastAtSign(text, start, end);
    for (;;) {
        if (end == std::string::npos || isHostAndPort(text, at == std::string::npos ? start : at + 1, end, at != std::string::npos))
            return at;
        const std::string::size_type next = text.find('@', end);
        if (next == std::string::npos)
            return at;
        end = authorityEnd(text, next);
        at = lastAtSign(text, next, end);
    }
}

Url Url::child(const std::string& name) const
{
    Url url = folder();
    // "." and ".." are no names: servers read them as the folder itself or
    // its parent, and no encoding hides that from all of them.
    if (name.empty() || name == "." || name == "..")
        url.m_valid = false;
    url.m_path += encode(name);
    return url;
}

Url Url::folder() const
{
    Url url(*this);
    if (url.m_path.empty() || url.m_path.back() != '/')
        url.m_path += '/';
    return url;
}

bool Url::valid() const
{
    return m_valid;
}

std::string Url::compose(bool withCredentials) const
{
    if (!m_valid)
        return std::string();
    std::string text;
    if (!m_scheme.empty())
        text += m_scheme + "://";
    // A password with an empty user name is still sent: dropped, the rest of
    // the address would no longer be what the user wrote.
    if (withCredentials && (!m_username.empty() || !m_password.empty())) {
        text += encode(m_username);
        if (!m_password.empty())
            text += ":" + encode(m_password);
        text += "@";
    }
    text += m_host;
    if (m_port > 0)
        text += ":" + std::to_string(m_port);
    text += m_path;
    if (!m_queryItems.empty())
        text += "?" + String::join(m_queryItems, "&");
    if (!m_fragment.empty())
        text += "#" + m_fragment;
    return text;
}

std::string Url::toString() const
{
    return compose(true);
}

std::string Url::encode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        // ASCII ranges, not isalnum(): a locale must not let a UTF-8 byte through.
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
                          || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.'
                          || byte == '_' || byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}
