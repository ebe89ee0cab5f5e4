#include "base/url.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace tablora::base {
namespace {

TEST(ParseURL, SplitsAbsoluteURLs) {
  auto u = parseURL("HTTPS://u:p@Api.Example.com:8443/a/b?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "HTTPS");
  EXPECT_EQ(u->userinfo, "u:p");
  EXPECT_EQ(u->host, "Api.Example.com");
  EXPECT_EQ(u->hostAndPort(), "Api.Example.com:8443");
  EXPECT_EQ(u->portNumber(), 8443);
  EXPECT_EQ(parseURL("https://h:000443")->portNumber(), 443);
  EXPECT_EQ(parseURL("https://h:65536")->portNumber(), kPortOutOfRange);
  EXPECT_EQ(parseURL("https://h:99999999999999999999")->portNumber(), kPortOutOfRange);
  EXPECT_EQ(parseURL("https://h:")->portNumber(), std::nullopt);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "f");
  auto v6 = parseURL("http://[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->hostAddress, "::1");
}

TEST(ParseURL, TakesNamesThatBeginLikeAnIPv4AddressAsNames) {
  for (std::string_view url : {"https://1.2.3.4.example.com", "https://10.0.0.1.sslip.io:8443/", "http://127.0.0.1.nip.io",
                               "https://1.2.3.4-5.example", "https://1.2.3.45x"}) {
    SCOPED_TRACE(url);
    auto u = parseURL(url);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host.substr(0, 5), url.substr(url.find("//") + 2, 5));
  }
}

// Boost.URL reads RFC 3986 as well; over generated URLs both must agree on every part,
// except on the names that Boost.URL 1.81 wrongly refuses.
TEST(ParseURL, AgreesWithBoostOverGeneratedURLs) {
  const char* schemes[] = {"http", "https", "HTTP", "h-t.t+p1", "1http", "", "ht tp"};
  const char* separators[] = {"://", ":", ":/", "//", "://"};
  const char* userinfos[] = {"", "", "", "user@", "u:p@", "@", "%41b@", "a@b@", "%4@", "a b@"};
  const char* hosts[] = {"api.example.com", "localhost", "127.0.0.1", "255.255.255.255", "256.1.1.1", "1.2.3",
                         "01.2.3.4", "1.2.3.4.example.com", "10.0.0.1.sslip.io", "[::1]", "[1:2:3:4:5:6:7:8]",
                         "[1:2:3:4:5:6:7:8:9]", "[1::2::3]", "[::ffff:1.2.3.4]", "[::ffff:01.2.3.4]", "[1:2:3:4:5:6:1.2.3.4]",
                         "[::]", "[:::]", "[v1.x]", "[v.x]", "[vz.x]", "[fe80::1%25eth0]", "[]", "[::1", "ex%41mple.com",
                         "ex%4mple", "a_b~c!$&'()*+,;=", "", "a:b", "[12345::]", "[::1.2.3]", "exa mple.com", "é.example"};
  const char* ports[] = {"", "", ":", ":80", ":65535", ":65536", ":99999999", ":x", ":8:8"};
  const char* paths[] = {"", "", "/", "/a/b", "/%zz", "/%7E", "/a b", "//x", "/:@!$", "/a?b", "/[x]"};
  const char* queries[] = {"", "", "?", "?a=b&c", "?%", "?/?:@", "?a#b", "?[", "?a b"};
  const char* fragments[] = {"", "", "#", "#top", "#a#b", "#/?", "#%2"};
  std::mt19937 rng(3986);
  auto pick = [&](const auto& options) { return std::string(options[rng() % std::size(options)]); };
  // Boost.URL 1.81 refuses such names, or reads their first four labels as the host.
  const std::regex ipv4Prefix(R"(\d{1,3}(\.\d{1,3}){3}[^:/?#\d])");
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string url = pick(schemes) + pick(separators) + pick(userinfos) + pick(hosts) + pick(ports) + pick(paths) +
                      pick(queries) + pick(fragments);
    if (rng() % 4 == 0) url.insert(rng() % (url.size() + 1), 1, "/?#[]@:%. a\x7f"[rng() % 13]);
    SCOPED_TRACE(url);
    auto ours = parseURL(url);
    auto theirs = boost::urls::parse_uri(url);
    if (std::regex_search(url, ipv4Prefix)) continue;
    // Boost.URL also ends an authority at a second "@" and takes the rest for a path,
    // which after an authority must begin with "/"; RFC 3986 refuses such text.
    if (theirs && theirs->has_authority() && !theirs->encoded_path().empty() && !theirs->encoded_path().starts_with('/'))
      continue;
    ++compared;
    ASSERT_EQ(ours.has_value(), theirs.has_value());
    if (!ours) continue;
    EXPECT_EQ(ours->scheme, theirs->scheme());
    EXPECT_EQ(ours->hasAuthority, theirs->has_authority());
    EXPECT_EQ(ours->userinfo.has_value(), theirs->has_userinfo());
    if (ours->userinfo) {
      EXPECT_EQ(*ours->userinfo, theirs->encoded_userinfo());
    }
    EXPECT_EQ(ours->host, theirs->encoded_host());
    EXPECT_EQ(ours->hostAddress, theirs->encoded_host_address());
    EXPECT_EQ(ours->port.has_value(), theirs->has_port());
    if (ours->port) {
      EXPECT_EQ(*ours->port, theirs->port());
    }
    // Boost.URL answers 0 for a port above 65535.
    std::optional<int> port;
    if (theirs->has_port() && !theirs->port().empty())
      port = theirs->port_number() != 0 || theirs->port().find_first_not_of('0') == std::string_view::npos
                 ? int{theirs->port_number()}
                 : kPortOutOfRange;
    EXPECT_EQ(ours->portNumber(), port);
    EXPECT_EQ(ours->hostAndPort(), theirs->encoded_host_and_port());
    EXPECT_EQ(ours->path, theirs->encoded_path());
    EXPECT_EQ(ours->query.has_value(), theirs->has_query());
    if (ours->query) {
      EXPECT_EQ(*ours->query, theirs->encoded_query());
    }
    EXPECT_EQ(ours->fragment.has_value(), theirs->has_fragment());
    if (ours->fragment) {
      EXPECT_EQ(*ours->fragment, theirs->encoded_fragment());
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(compared, 15000);
}

}  // namespace
}  // namespace tablora::base
