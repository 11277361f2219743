// Name resolution, local addresses and the address value.

#include <gtest/gtest.h>

#include <algorithm>

#include "Net.Resolver.h"

using namespace Net;

TEST(SocketAddress, NumericFormsRoundTrip) {
  struct TCase { const char* FText; uint16_t FPort; TIPVersion FVersion; const char* FHost; const char* FShown; };
  const TCase cases[] = {
      {"127.0.0.2", 6881, TIPVersion::IPv4, "127.0.0.2", "127.0.0.2:6881"},
      {"::1", 80, TIPVersion::IPv6, "::1", "[::1]:80"},
      {"[2001:db8::5]", 1, TIPVersion::IPv6, "2001:db8::5", "[2001:db8::5]:1"},
      {"0.0.0.0", 0, TIPVersion::IPv4, "0.0.0.0", "0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FText);
    EXPECT_TRUE(TSocketAddress::IsNumeric(c.FText));
    const auto address = TSocketAddress::FromNumeric(c.FText, c.FPort);
    EXPECT_EQ(address.IPVersion(), c.FVersion);
    EXPECT_EQ(address.Host(), c.FHost);
    EXPECT_EQ(address.Port(), c.FPort);
    EXPECT_EQ(address.ToString(), c.FShown);
    EXPECT_EQ(address, TSocketAddress::FromNumeric(c.FHost, c.FPort));
  }
  for (const char* bad : {"", "localhost", "1.2.3", "256.1.1.1", "1.2.3.4:80", "[::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TSocketAddress::IsNumeric(bad));
    EXPECT_THROW(TSocketAddress::FromNumeric(bad, 1), ESocketError);
  }
  EXPECT_FALSE(TSocketAddress::FromNumeric("127.0.0.1", 1) == TSocketAddress::FromNumeric("127.0.0.1", 2));
  EXPECT_TRUE(TSocketAddress().Empty());
}

TEST(SocketAddress, MappedFormsAndPeerAddresses) {
  const auto mapped = TSocketAddress::FromNumeric("::ffff:10.1.2.3", 7);
  EXPECT_TRUE(mapped.IsV4Mapped());
  EXPECT_EQ(mapped.Unmapped(), TSocketAddress::FromNumeric("10.1.2.3", 7));
  EXPECT_EQ(TSocketAddress::FromNumeric("10.1.2.3", 7).Mapped(), mapped);
  for (const char* same : {"::1", "2001:db8::ffff:a01:203", "::a01:203"}) {  // not mapped: left as they are
    SCOPED_TRACE(same);
    const auto address = TSocketAddress::FromNumeric(same, 7);
    EXPECT_FALSE(address.IsV4Mapped());
    EXPECT_EQ(address.Unmapped(), address);
    EXPECT_EQ(address.Mapped(), address);
  }

  struct TCase { const char* FHost; uint16_t FPort; bool FPeer; };
  const TCase cases[] = {
      {"10.1.2.3", 6881, true},      {"2001:db8::1", 6881, true},  {"::1", 6881, true},
      {"::ffff:10.1.2.3", 1, true},  {"10.1.2.3", 0, false},       {"2001:db8::1", 0, false},
      {"0.0.0.0", 1, false},         {"0.1.2.3", 1, false},        {"::", 1, false},
      {"224.0.0.1", 1, false},       {"255.255.255.255", 1, false}, {"ff02::1", 1, false},
      {"fe80::1", 1, false},         {"::ffff:224.0.0.1", 1, false}, {"::ffff:0.0.0.0", 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.FHost);
    EXPECT_EQ(TSocketAddress::FromNumeric(c.FHost, c.FPort).IsPeerAddress(), c.FPeer);
  }
  EXPECT_EQ(NumericIPVersion("[::1]"), TIPVersion::IPv6);
  EXPECT_EQ(NumericIPVersion("1.2.3.4"), TIPVersion::IPv4);
  EXPECT_EQ(NumericIPVersion("example.org"), std::nullopt);
}

TEST(Resolver, ResolvesNamesAndNumbers) {
  const auto local = Resolve("localhost", 80, TIPVersion::IPv4);
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.front().Host(), "127.0.0.1");
  EXPECT_EQ(local.front().Port(), 80);

  EXPECT_EQ(ResolveOne("127.0.0.7", 1).Host(), "127.0.0.7");
  EXPECT_EQ(ResolveOne("[::1]", 1, TIPVersion::IPv6).Host(), "::1");
  EXPECT_THROW(Resolve("127.0.0.7", 1, TIPVersion::IPv6), EResolveError);
}

TEST(Resolver, UnknownNameIsAClearError) {
  for (const char* name : {"no-such-host.invalid", ""}) {
    SCOPED_TRACE(name);
    try {
      Resolve(name, 1);
      FAIL() << "resolved";
    } catch (const EResolveError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + name + "\""), std::string::npos) << e.what();
    }
  }
}

TEST(Resolver, LocalAddressesIncludeLoopback) {
  const auto all = LocalAddresses();
  EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end());
  for (const auto& host : LocalAddresses(TIPVersion::IPv4))
    EXPECT_EQ(TSocketAddress::FromNumeric(host, 0).IPVersion(), TIPVersion::IPv4) << host;
}
