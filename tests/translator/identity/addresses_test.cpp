#include "identity/addresses.hpp"

#include <gtest/gtest.h>

namespace tessaline::translator::identity {
namespace {

// Each range at its edges: the first and last address inside, and the
// neighbours just outside, in IPv4, IPv6 and IPv4 carried in IPv6.
TEST(AddressRange, EachRangeInAndOut) {
  using R = AddressRange;
  const std::pair<const char*, R> cases[] = {
      {"0.0.0.0", R::Unspecified},
      {"0.255.255.255", R::Unspecified},
      {"1.0.0.0", R::Public},
      {"9.255.255.255", R::Public},
      {"10.0.0.0", R::Private},
      {"10.255.255.255", R::Private},
      {"11.0.0.0", R::Public},
      {"100.63.255.255", R::Public},
      {"100.64.0.0", R::Private},
      {"100.127.255.255", R::Private},
      {"100.128.0.0", R::Public},
      {"126.255.255.255", R::Public},
      {"127.0.0.1", R::Loopback},
      {"127.255.255.255", R::Loopback},
      {"128.0.0.0", R::Public},
      {"169.253.255.255", R::Public},
      {"169.254.0.0", R::LinkLocal},
      {"169.254.169.254", R::LinkLocal},  // where clouds serve their instances' secrets
      {"169.255.0.0", R::Public},
      {"172.15.255.255", R::Public},
      {"172.16.0.0", R::Private},
      {"172.31.255.255", R::Private},
      {"172.32.0.0", R::Public},
      {"192.0.0.8", R::Reserved},
      {"192.0.2.1", R::Reserved},
      {"192.0.3.0", R::Public},
      {"192.88.99.1", R::Reserved},
      {"192.167.255.255", R::Public},
      {"192.168.0.0", R::Private},
      {"192.168.255.255", R::Private},
      {"192.169.0.0", R::Public},
      {"198.17.255.255", R::Public},
      {"198.18.0.0", R::Reserved},
      {"198.19.255.255", R::Reserved},
      {"198.20.0.0", R::Public},
      {"198.51.100.7", R::Reserved},
      {"203.0.113.7", R::Reserved},
      {"223.255.255.255", R::Public},
      {"224.0.0.1", R::Multicast},
      {"239.255.255.255", R::Multicast},
      {"240.0.0.0", R::Reserved},
      {"255.255.255.255", R::Reserved},
      {"8.8.8.8", R::Public},

      {"::", R::Unspecified},
      {"::1", R::Loopback},
      {"::2", R::Reserved},
      {"::ffff:127.0.0.1", R::Loopback},
      {"::ffff:10.1.2.3", R::Private},
      {"::ffff:169.254.1.1", R::LinkLocal},
      {"::ffff:0.0.0.0", R::Unspecified},
      {"::ffff:8.8.8.8", R::Public},
      {"::127.0.0.1", R::Reserved},  // IPv4-compatible, long deprecated
      {"64:ff9b::7f00:1", R::Loopback},
      {"64:ff9b::808:808", R::Public},
      {"64:ff9b:1::808:808", R::Reserved},
      {"fc00::", R::Private},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", R::Private},
      {"fe00::", R::Reserved},
      {"fe7f:ffff::", R::Reserved},
      {"fe80::", R::LinkLocal},
      {"fe80::1%1", R::LinkLocal},
      {"febf:ffff::", R::LinkLocal},
      {"fec0::", R::Private},
      {"feff:ffff::", R::Private},
      {"ff00::", R::Multicast},
      {"ff02::1", R::Multicast},
      {"1fff:ffff::", R::Reserved},
      {"2000::", R::Public},
      {"2001::1", R::Reserved},
      {"2001:1ff::", R::Reserved},
      {"2001:200::", R::Public},
      {"2001:db7:ffff::", R::Public},
      {"2001:db8::1", R::Reserved},
      {"2001:db9::", R::Public},
      {"2001:4860:4860::8888", R::Public},
      {"2002:7f00:1::", R::Reserved},
      {"2a00:1450::", R::Public},
      {"3ffe:ffff::", R::Public},
      {"3fff::", R::Reserved},
      {"3fff:fff::", R::Reserved},
      {"3fff:1000::", R::Public},
      {"4000::", R::Reserved},
  };
  for (const auto& [text, range] : cases) {
    auto a = boost::asio::ip::make_address(text);
    EXPECT_EQ(to_string(address_range(a)), to_string(range)) << text;
  }
}

}  // namespace
}  // namespace tessaline::translator::identity
