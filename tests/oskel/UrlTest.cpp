#include "Url.h"

#include <gtest/gtest.h>

namespace {

struct UrlRow
{
    const char* text;
    const char* scheme;
    const char* username;
    const char* password;
    const char* host;
    int port;
    const char* path;
    const char* withCredentials;
    const char* withoutCredentials;
};

const UrlRow kRows[] = {
    // The last at-sign ends the user information: the password keeps its own.
    {"ftp://user:p@ss@ftp.example.com:21/updates/", "ftp", "user", "p@ss", "ftp.example.com", 21,
     "/updates/", "ftp://user:p%40ss@ftp.example.com:21/updates/",
     "ftp://ftp.example.com:21/updates/"},
    {"localhost:1883", "", "", "", "localhost", 1883, "/", "localhost:1883/", "localhost:1883/"},
    {"broker", "", "", "", "broker", 0, "/", "broker/", "broker/"},
    {"", "", "", "", "", 0, "/", "/", "/"},
    {"mqtt://gps.local:1883/gps/time", "mqtt", "", "", "gps.local", 1883, "/gps/time",
     "mqtt://gps.local:1883/gps/time", "mqtt://gps.local:1883/gps/time"},
    {"gps://u:pw@10.0.0.5/gps", "gps", "u", "pw", "10.0.0.5", 0, "/gps", "gps://u:pw@10.0.0.5/gps",
     "gps://10.0.0.5/gps"},
    // Empty query pieces go, the fragment comes back.
    {"http://h/p?a=1&&b=2#frag", "http", "", "", "h", 0, "/p", "http://h/p?a=1&b=2#frag",
     "http://h/p?a=1&b=2#frag"},
    {"http://h?q", "http", "", "", "h", 0, "/", "http://h/?q", "http://h/?q"},
    // A leading 0 reads the port as octal; port 0 is left out.
    {"tcp://h:010", "tcp", "", "", "h", 8, "/", "tcp://h:8/", "tcp://h:8/"},
    {"tcp://h:0/x", "tcp", "", "", "h", 0, "/x", "tcp://h/x", "tcp://h/x"},
    {"tcp://h:08/x", "tcp", "", "", "h", 0, "/x", "tcp://h/x", "tcp://h/x"},
    {"tcp://h:/x", "tcp", "", "", "h", 0, "/x", "tcp://h/x", "tcp://h/x"},
    // A port beyond the field's range is no port, not a wrapped-around one.
    {"tcp://h:99999999999/x", "tcp", "", "", "h", 0, "/x", "tcp://h/x", "tcp://h/x"},
    {"ftp://anonymous@h/pub", "ftp", "anonymous", "", "h", 0, "/pub", "ftp://anonymous@h/pub",
     "ftp://h/pub"},
    {"ftp://user:@h/", "ftp", "user", "", "h", 0, "/", "ftp://user@h/", "ftp://h/"},
    // An at-sign in the path, the query or the fragment is never user
    // information, with or without user information before it.
    {"ftp://127.0.0.1:2121/incoming/getty@tty1.service-3.tar.xz", "ftp", "", "", "127.0.0.1", 2121,
     "/incoming/getty@tty1.service-3.tar.xz", "ftp://127.0.0.1:2121/incoming/getty@tty1.service-3.tar.xz",
     "ftp://127.0.0.1:2121/incoming/getty@tty1.service-3.tar.xz"},
    {"ftp://h/a@b/c@d", "ftp", "", "", "h", 0, "/a@b/c@d", "ftp://h/a@b/c@d", "ftp://h/a@b/c@d"},
    {"http://h?to=a@b", "http", "", "", "h", 0, "/", "http://h/?to=a@b", "http://h/?to=a@b"},
    {"http://h#a@b", "http", "", "", "h", 0, "/", "http://h/#a@b", "http://h/#a@b"},
    {"ftp://u:p@ss@h:21/in/x@y", "ftp", "u", "p@ss", "h", 21, "/in/x@y", "ftp://u:p%40ss@h:21/in/x@y",
     "ftp://h:21/in/x@y"},
    // A "/", "?" or "#" that leaves no host and port before it is part of
    // the password.
    {"ftp://u:pa/ss@h:21/in/x@y", "ftp", "u", "pa/ss", "h", 21, "/in/x@y", "ftp://u:pa%2Fss@h:21/in/x@y",
     "ftp://h:21/in/x@y"},
    {"ftp://u:p?a#s/s@h/in", "ftp", "u", "p?a#s/s", "h", 0, "/in", "ftp://u:p%3Fa%23s%2Fs@h/in", "ftp://h/in"},
    // A user name may carry an at-sign too; "%" and UTF-8 bytes are encoded.
    {"ftp://me@corp:50%\xC3\xA4@h:2121/in", "ftp", "me@corp", "50%\xC3\xA4", "h", 2121, "/in",
     "ftp://me%40corp:50%25%C3%A4@h:2121/in", "ftp://h:2121/in"},
    // A bracketed IPv6 host keeps its colons.
    {"ftp://[::1]:2121/in", "ftp", "", "", "[::1]", 2121, "/in", "ftp://[::1]:2121/in", "ftp://[::1]:2121/in"},
    {"ftp://u:p@[fe80::1]/in", "ftp", "u", "p", "[fe80::1]", 0, "/in", "ftp://u:p@[fe80::1]/in",
     "ftp://[fe80::1]/in"},
    // A password with an empty user name is sent as it came.
    {"ftp://:pw@h/in", "ftp", "", "pw", "h", 0, "/in", "ftp://:pw@h/in", "ftp://h/in"},
    {"ftp://:pa/ss@h:21/in", "ftp", "", "pa/ss", "h", 21, "/in", "ftp://:pa%2Fss@h:21/in", "ftp://h:21/in"},
    // Without a scheme the user information starts the text.
    {"user:secret@host/dir", "", "user", "secret", "host", 0, "/dir", "user:secret@host/dir", "host/dir"},
};

} // namespace

TEST(Url, ParsesAndComposesTable)
{
    for (const UrlRow& r : kRows) {
        SCOPED_TRACE(r.text);
        Url url(r.text);
        EXPECT_EQ(url.scheme(), r.scheme);
        EXPECT_EQ(url.username(), r.username);
        EXPECT_EQ(url.password(), r.password);
        EXPECT_EQ(url.host(), r.host);
        EXPECT_EQ(url.port(), r.port);
        EXPECT_EQ(url.path(), r.path);
        EXPECT_EQ(url.compose(true), r.withCredentials);
        EXPECT_EQ(url.toString(), r.withCredentials);
        EXPECT_EQ(url.compose(false), r.withoutCredentials);
    }
}

// A re-composed address (what the FTP client hands on) must name the same
// server; the credentials come back in their encoded form.
TEST(Url, ComposedTextParsesBackToTheSameParts)
{
    for (const UrlRow& r : kRows) {
        SCOPED_TRACE(r.text);
        Url original(r.text);
        Url again(original.compose(true));
        EXPECT_EQ(again.scheme(), original.scheme());
        EXPECT_EQ(again.username(), Url::encode(original.username()));
        EXPECT_EQ(again.password(), Url::encode(original.password()));
        EXPECT_EQ(again.host(), original.host());
        EXPECT_EQ(again.port(), original.port());
        EXPECT_EQ(again.path(), original.path());
        EXPECT_EQ(again.compose(false), original.compose(false));

        Url bare(original.compose(false));
        EXPECT_EQ(bare.username(), "");
        EXPECT_EQ(bare.password(), "");
        EXPECT_EQ(bare.host(), original.host());
        EXPECT_EQ(bare.port(), original.port());
        EXPECT_EQ(bare.compose(false), original.compose(false));
    }
}

// File names such as "getty@tty1.service-7-....tar.xz" carry an at-sign in
// the path of an address with credentials.
TEST(Url, AtSignInThePathStaysInThePath)
{
    Url url("ftp://u:p@ss@h:21/logs/getty@tty1.service.tar.xz");
    EXPECT_EQ(url.username(), "u");
    EXPECT_EQ(url.password(), "p@ss");
    EXPECT_EQ(url.host(), "h");
    EXPECT_EQ(url.port(), 21);
    EXPECT_EQ(url.path(), "/logs/getty@tty1.service.tar.xz");
    EXPECT_EQ(url.toString(), "ftp://u:p%40ss@h:21/logs/getty@tty1.service.tar.xz");
}

TEST(Url, EncodeKeepsOnlyTheUnreservedSet)
{
    const std::string unreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    EXPECT_EQ(Url::encode(unreserved), unreserved);

    struct Row { std::string text, expected; } rows[] = {
        {"", ""},
        {" ", "%20"},
        {"@", "%40"},
        {":", "%3A"},
        {"%", "%25"},
        {"/?#&=+'", "%2F%3F%23%26%3D%2B%27"},
        {"\xC3", "%C3"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
        {std::string("a\0b", 3), "a%00b"},
        {"\x7F\xFF", "%7F%FF"},
        {"user@corp:p%w", "user%40corp%3Ap%25w"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Url::encode(r.text), r.expected) << r.text;
}

// A name put under an address is a part of its own: whatever it holds, the
// server, the user information and the folder stay those of the address.
TEST(Url, ChildNamesAFileUnderTheAddress)
{
    const struct
    {
        const char* address;
        const char* name;
        const char* composed;
    } rows[] = {
        {"ftp://127.0.0.1:2121/incoming", "getty@tty1.service-3.tar.xz",
         "ftp://127.0.0.1:2121/incoming/getty%40tty1.service-3.tar.xz"},
        {"ftp://127.0.0.1:2121/incoming/", "a@127.0.0.1:1/b?c#d", "ftp://127.0.0.1:2121/incoming/a%40127.0.0.1%3A1%2Fb%3Fc%23d"},
        {"ftp://u:p@ss@h:21", "x@y", "ftp://u:p%40ss@h:21/x%40y"},
        {"ftp://u:p@ss@h/in?q=1", "x", "ftp://u:p%40ss@h/in/x?q=1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.address) + " + " + r.name);
        const Url address(r.address);
        const Url child = address.child(r.name);
        EXPECT_EQ(child.toString(), r.composed);
        EXPECT_EQ(child.host(), address.host());
        EXPECT_EQ(child.port(), address.port());
        EXPECT_EQ(child.username(), address.username());
        EXPECT_EQ(child.password(), address.password());
        // Read back, the text names the same server.
        EXPECT_EQ(Url(r.composed).host(), address.host());
        EXPECT_EQ(Url(r.composed).port(), address.port());
    }
    for (const auto& r : rows)
        EXPECT_TRUE(Url(r.address).child(r.name).valid()) << r.name;
    EXPECT_EQ(Url("ftp://h/in").folder().toString(), "ftp://h/in/");
    EXPECT_EQ(Url("ftp://h/in/").folder().toString(), "ftp://h/in/");
    EXPECT_EQ(Url("ftp://h").folder().toString(), "ftp://h/");
}

// What would compose to text naming another server, user or folder than the
// text it came from is not valid, and composes to nothing a client could
// connect to.
TEST(Url, RefusesWhatWouldComposeToAnotherAddress)
{
    const char* const texts[] = {
        // A port by name would join the host: "files.exampleftp".
        "ftp://user:pw@files.example:ftp/in",
        "ftp://h:21x/in",
        "h:ftp",
        // An unclosed bracket, or text after it, has no host to keep.
        "ftp://[::1/in",
        "ftp://[::1]x/in",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Url url(text);
        EXPECT_FALSE(url.valid());
        EXPECT_EQ(url.compose(true), "");
        EXPECT_EQ(url.compose(false), "");
        EXPECT_FALSE(url.child("x").valid());
    }
    // Dot segments name the folder or its parent, whatever the server.
    for (const char* name : {".", "..", ""}) {
        SCOPED_TRACE(name);
        const Url child = Url("ftp://u:p@h:21/in/dev").child(name);
        EXPECT_FALSE(child.valid());
        EXPECT_EQ(child.toString(), "");
    }
    for (const char* name : {"...", ".x", "..x", "x.."})
        EXPECT_TRUE(Url("ftp://h/in").child(name).valid()) << name;
    EXPECT_TRUE(Url("ftp://h:21/in").valid());
}
