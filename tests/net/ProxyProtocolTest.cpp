// Proxy handshake bytes and reply parsers, proxy address texts, the
// connections' buffers and the address helpers, tested on bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "common/Base64.h"
#include "engine/net/NameResolve.h"
#include "engine/net/NetBuffer.h"
#include "engine/net/ProxyConfig.h"
#include "engine/net/ProxyProtocol.h"

using namespace lf;

namespace {

std::string B(const char* s, size_t n) {
    return std::string(s, n);
}

uint32_t Ip(const char* dotted) {
    return inet_addr(dotted);
}

TEST(ProxyRequests, BytesOnTheWire) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    } cases[] = {
        {"SOCKS4 by address", BuildSocks4Request(Ip("10.1.2.3"), 6881),
         B("\x04\x01\x1a\xe1\x0a\x01\x02\x03\x00", 9)},
        {"SOCKS4A by name: 0.0.0.1, empty user id, name", BuildSocks4aRequest("h.test", 80),
         B("\x04\x01\x00\x50\x00\x00\x00\x01\x00h.test\x00", 16)},
        {"SOCKS5 greeting", BuildSocks5Greeting(false), B("\x05\x01\x00", 3)},
        {"SOCKS5 greeting with credentials", BuildSocks5Greeting(true), B("\x05\x01\x02", 3)},
        {"SOCKS5 user/password", BuildSocks5Auth("ab", "xyz"),
         B("\x01\x02"
           "ab"
           "\x03"
           "xyz",
           8)},
        {"SOCKS5 connect by address", BuildSocks5ConnectAddress(Ip("127.0.0.1"), 443),
         B("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 10)},
        {"SOCKS5 connect by name", BuildSocks5ConnectName("h.test", 21),
         B("\x05\x01\x00\x03\x06h.test\x00\x15", 13)},
        {"CONNECT", BuildHttpProxyRequest("", HttpProxyTargetText("1.2.3.4", 80), "", "", ""),
         "CONNECT 1.2.3.4:80 HTTP/1.1\r\n\r\n"},
        {"CONNECT with credentials and domain",
         BuildHttpProxyRequest("", HttpProxyTargetText("h.test", 8080), "Aladdin", "open sesame",
                               "corp"),
         "CONNECT h.test:8080 HTTP/1.1\r\nProxy-Authorization: Basic "
         "QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nDomain: corp\r\n\r\n"},
        {"another method", BuildHttpProxyRequest("GET", "h:1 HTTP/1.1\r\n", "", "", ""),
         "GET h:1 HTTP/1.1\r\n\r\n"},
        {"SOCKS4A name too long", BuildSocks4aRequest(std::string(256, 'a'), 1), ""},
        {"SOCKS5 name too long", BuildSocks5ConnectName(std::string(256, 'a'), 1), ""},
        {"SOCKS5 password too long", BuildSocks5Auth("u", std::string(256, 'p')), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ProxyRequests, Base64Rfc4648Vectors) {
    const char* vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (auto& v : vectors) EXPECT_EQ(EncodeBase64(v[0]), v[1]) << v[0];
    EXPECT_EQ(EncodeBase64(B("\xff\xfe\x00", 3)), "//4A");
}

enum class Parser { kHttp, kSocks4, kMethod, kMethodCreds, kAuth, kSocks5 };

ProxyReply RunParser(Parser p, const std::string& bytes) {
    auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
    switch (p) {
        case Parser::kHttp:
            return ParseHttpProxyReply(d, bytes.size());
        case Parser::kSocks4:
            return ParseSocks4Reply(d, bytes.size());
        case Parser::kMethod:
            return ParseSocks5MethodReply(d, bytes.size(), false);
        case Parser::kMethodCreds:
            return ParseSocks5MethodReply(d, bytes.size(), true);
        case Parser::kAuth:
            return ParseSocks5AuthReply(d, bytes.size());
        case Parser::kSocks5:
            return ParseSocks5ConnectReply(d, bytes.size());
    }
    return {};
}

struct ReplyCase {
    const char* name;
    Parser parser;
    std::string bytes;  // the reply, possibly followed by target bytes
    ProxyReply::Status status;
    size_t length;  // for kOk
    int code;       // for kRejected (and the HTTP status of kOk)
};

const ReplyCase kReplies[] = {
    {"CONNECT 200, target bytes after", Parser::kHttp,
     "HTTP/1.1 200 Connection established\r\n\r\nTARGET", ProxyReply::kOk, 39, 200},
    {"200 with a body of 5 (skipped)", Parser::kHttp,
     "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nHELLOtarget", ProxyReply::kOk, 43, 200},
    {"lower-case content-length", Parser::kHttp, "HTTP/1.1 200 OK\r\ncontent-length:2\r\n\r\nabX",
     ProxyReply::kOk, 39, 200},
    {"LF LF header end", Parser::kHttp, "HTTP/1.1 200 OK\nVia: x\n\nX", ProxyReply::kOk, 24, 200},
    {"407", Parser::kHttp,
     "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
     ProxyReply::kRejected, 0, 407},
    {"403", Parser::kHttp, "HTTP/1.0 403 Forbidden\r\n\r\n", ProxyReply::kRejected, 0, 403},
    {"not HTTP", Parser::kHttp, "hello there\r\n\r\n", ProxyReply::kMalformed, 0, 0},
    {"absurd Content-Length", Parser::kHttp, "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n",
     ProxyReply::kMalformed, 0, 0},
    {"Content-Length without digits", Parser::kHttp, "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
     ProxyReply::kMalformed, 0, 0},
    {"SOCKS4 granted", Parser::kSocks4, B("\x00\x5a\x1f\x90\x7f\x00\x00\x01T", 9), ProxyReply::kOk,
     8, 0},
    {"SOCKS4 refused", Parser::kSocks4, B("\x00\x5b\x00\x00\x00\x00\x00\x00", 8),
     ProxyReply::kRejected, 0, 91},
    {"SOCKS4 wrong version byte", Parser::kSocks4, B("\x05\x00\x00\x00\x00\x00\x00\x00", 8),
     ProxyReply::kMalformed, 0, 0},
    {"SOCKS4 unknown result", Parser::kSocks4, B("\x00\x01\x00\x00\x00\x00\x00\x00", 8),
     ProxyReply::kMalformed, 0, 0},
    {"SOCKS5 method none", Parser::kMethod, B("\x05\x00", 2), ProxyReply::kOk, 2, 0},
    {"SOCKS5 method user/password", Parser::kMethodCreds, B("\x05\x02", 2), ProxyReply::kOk, 2, 0},
    {"SOCKS5 no acceptable method", Parser::kMethodCreds, B("\x05\xff", 2), ProxyReply::kRejected,
     0, 255},
    {"SOCKS5 asks for credentials we lack", Parser::kMethod, B("\x05\x02", 2),
     ProxyReply::kRejected, 0, 2},
    {"SOCKS5 auth ok", Parser::kAuth, B("\x01\x00", 2), ProxyReply::kOk, 2, 0},
    {"SOCKS5 auth refused", Parser::kAuth, B("\x01\x01", 2), ProxyReply::kRejected, 0, 1},
    {"SOCKS5 connect, IPv4", Parser::kSocks5, B("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50T", 11),
     ProxyReply::kOk, 10, 0},
    {"SOCKS5 connect, name", Parser::kSocks5, B("\x05\x00\x00\x03\x03\x61\x62\x63\x00\x50T", 11),
     ProxyReply::kOk, 10, 0},
    {"SOCKS5 connection refused", Parser::kSocks5,
     B("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), ProxyReply::kRejected, 0, 5},
    {"SOCKS5 IPv6 bound address", Parser::kSocks5, B("\x05\x00\x00\x04\x00\x00\x00\x00\x00", 9),
     ProxyReply::kMalformed, 0, 0},
    {"SOCKS5 unknown reply", Parser::kSocks5, B("\x05\x77", 2), ProxyReply::kMalformed, 0, 0},
};

// Feeds each reply in chunks of every size: no chunking may accept early,
// and once a verdict comes it is the verdict of the whole reply.
TEST(ProxyReplies, SameVerdictInChunksOfEverySize) {
    for (const ReplyCase& c : kReplies) {
        SCOPED_TRACE(c.name);
        ProxyReply whole = RunParser(c.parser, c.bytes);
        ASSERT_EQ(whole.status, c.status);
        if (c.status == ProxyReply::kOk) {
            EXPECT_EQ(whole.length, c.length);
        }
        if (c.status == ProxyReply::kRejected || c.parser == Parser::kHttp) {
            EXPECT_EQ(whole.code, c.code);
        }
        for (size_t chunk = 1; chunk <= c.bytes.size(); ++chunk) {
            std::string seen;
            ProxyReply verdict;
            for (size_t off = 0; off < c.bytes.size(); off += chunk) {
                seen += c.bytes.substr(off, chunk);
                verdict = RunParser(c.parser, seen);
                if (verdict.status != ProxyReply::kNeedMore) break;
            }
            ASSERT_EQ(verdict.status, c.status) << "chunk " << chunk;
            EXPECT_EQ(verdict.length, whole.length) << "chunk " << chunk;
            EXPECT_EQ(verdict.code, whole.code) << "chunk " << chunk;
        }
    }
}

TEST(ProxyReplies, HeaderWithoutEndIsCutOff) {
    std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxProxyHeaderBytes, 'a');
    auto* d = reinterpret_cast<const uint8_t*>(endless.data());
    EXPECT_EQ(ParseHttpProxyReply(d, kMaxProxyHeaderBytes - 1).status, ProxyReply::kNeedMore);
    EXPECT_EQ(ParseHttpProxyReply(d, endless.size()).status, ProxyReply::kMalformed);
}

TEST(ProxyAddressText, ParsesSchemesCredentialsAndPorts) {
    struct Case {
        const char* text;
        bool ok;
        int type;
        bool atProxy;
        uint16_t port;
        const char* user;
        const char* password;
    } cases[] = {
        {"socks5://u:p%40x@127.0.0.1:1080", true, kProxySocks5, false, 1080, "u", "p@x"},
        {"SOCKS5H://127.0.0.2:9", true, kProxySocks5, true, 9, "", ""},
        {"socks4://127.0.0.1:1081/", true, kProxySocks4, false, 1081, "", ""},
        {"socks4a://127.0.0.1:9050", true, kProxySocks4a, true, 9050, "", ""},
        {"http://tester:s3cret@127.0.0.1:8888", true, kProxyHttp, false, 8888, "tester", "s3cret"},
        {"http://127.0.0.1", true, kProxyHttp, false, 8080, "", ""},
        {"none", true, kProxyNone, false, 0, "", ""},
        {"", true, kProxyNone, false, 0, "", ""},
        {"ftp://127.0.0.1:21", false, 0, false, 0, "", ""},
        {"socks5://127.0.0.1:0", false, 0, false, 0, "", ""},
        {"socks5://127.0.0.1:70000", false, 0, false, 0, "", ""},
        {"socks5://127.0.0.1:12ab", false, 0, false, 0, "", ""},
        {"socks4://u:p@127.0.0.1:1080", false, 0, false, 0, "", ""},
        {"http://:8080", false, 0, false, 0, "", ""},
        {"socks5://0.0.0.0:1080", false, 0, false, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QProxyConfig cfg;
        cfg.type = 99;  // unchanged on failure
        ASSERT_EQ(ParseProxyAddress(c.text, cfg), c.ok);
        if (!c.ok) {
            EXPECT_EQ(cfg.type, 99);
            continue;
        }
        EXPECT_EQ(cfg.type, c.type);
        EXPECT_EQ(cfg.resolveAtProxy, c.atProxy);
        EXPECT_EQ(cfg.port, c.port);
        EXPECT_EQ(cfg.user, c.user);
        EXPECT_EQ(cfg.password, c.password);
        EXPECT_EQ(cfg.Usable(), c.type != kProxyNone);
    }
    QProxyConfig d;
    EXPECT_FALSE(d.Usable());
    EXPECT_EQ(d.TimeoutMs(), 12000);
}

TEST(NetBuffer, GrowsShrinksAndStaysZeroTerminated) {
    QNetBuffer b;
    EXPECT_EQ(b.Capacity(), 0u);
    std::string data(100000, 'x');
    data[99999] = 'z';
    ASSERT_TRUE(b.Append(data.data(), data.size()));
    EXPECT_GE(b.Capacity(), data.size() + 1024);
    EXPECT_EQ(b.Data()[b.Size()], 0);
    b.Consume(99990);  // 10 left: far below a sixth of the capacity
    EXPECT_EQ(b.Size(), 10u);
    EXPECT_EQ(b.Data()[9], 'z');
    EXPECT_EQ(b.Data()[10], 0);
    EXPECT_LE(b.Capacity(), 4096u);
    b.Consume(4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Data())), "xxxxxz");
    b.Consume(100);  // emptied: storage back to the pool
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Capacity(), 0u);
    EXPECT_EQ(b.Data(), nullptr);
}

TEST(NetAddresses, DottedAndPrivate) {
    struct Dotted {
        const char* text;
        const char* want;  // nullptr: invalid
    } dotted[] = {
        {"1.2.3.4", "1.2.3.4"}, {"1.2.3.4:6881", "1.2.3.4"}, {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", nullptr},   {"256.1.1.1", nullptr},      {"", nullptr},
        {"abc", nullptr},       {"10.0.0", "10.0.0.0"},
    };
    for (const Dotted& d : dotted) {
        uint32_t a = ParseDottedAddress(d.text);
        if (!d.want)
            EXPECT_EQ(a, 0u) << d.text;
        else
            EXPECT_EQ(DottedAddress(a), d.want) << d.text;
    }
    struct Priv {
        const char* a;
        bool priv;
    } privs[] = {{"0.1.2.3", true},      {"6.255.0.1", true},    {"7.0.0.1", false},
                 {"10.9.9.9", true},     {"127.0.0.1", true},    {"192.168.1.1", true},
                 {"192.169.1.1", false}, {"169.254.3.4", true},  {"172.15.0.1", false},
                 {"172.16.0.1", true},   {"172.31.255.1", true}, {"172.32.0.1", false},
                 {"8.8.8.8", false},     {"203.0.113.9", false}};
    for (const Priv& p : privs) EXPECT_EQ(IsPrivateAddress(Ip(p.a)), p.priv) << p.a;
}

}  // namespace
