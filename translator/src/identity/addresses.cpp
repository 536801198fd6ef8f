/*
 * Sorts an IP address into a range, such as loopback, private or public. An IPv4 address goes
 * straight to a table of blocks, an IPv6 one through a chain of byte tests. That chain turns to
 * the same IPv4 table when the address carries an IPv4 one. What matches no block is Public, but
 * for IPv6 only inside 2000::/3; the rest there is Reserved.
 */
#include "identity/addresses.hpp"

#include <array>    // std::array
#include <cstdint>  // std::uint32_t

namespace tessaline::translator::identity {

namespace {

namespace ip = boost::asio::ip;

// `prefix` is in host byte order. `bits` must be 1 to 32, because range4 shifts by 32 - bits and a
// shift by 32 is undefined.
struct Block4 {
  std::uint32_t prefix;
  unsigned bits;
  AddressRange range;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c = 0, unsigned d = 0) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The special-purpose blocks, as the address registries list them.
constexpr std::array<Block4, 15> kBlocks4 = {{
    {v4(0, 0), 8, AddressRange::Unspecified},
    {v4(10, 0), 8, AddressRange::Private},
    {v4(100, 64), 10, AddressRange::Private},
    {v4(127, 0), 8, AddressRange::Loopback},
    {v4(169, 254), 16, AddressRange::LinkLocal},
    {v4(172, 16), 12, AddressRange::Private},
    {v4(192, 0, 0), 24, AddressRange::Reserved},
    {v4(192, 0, 2), 24, AddressRange::Reserved},
    {v4(192, 88, 99), 24, AddressRange::Reserved},
    {v4(192, 168), 16, AddressRange::Private},
    {v4(198, 18), 15, AddressRange::Reserved},
    {v4(198, 51, 100), 24, AddressRange::Reserved},
    {v4(203, 0, 113), 24, AddressRange::Reserved},
    {v4(224, 0), 4, AddressRange::Multicast},
    {v4(240, 0), 4, AddressRange::Reserved},  // 255.255.255.255 too
}};

AddressRange range4(std::uint32_t a) {
  for (const auto& b : kBlocks4) {
    if ((a >> (32 - b.bits)) == (b.prefix >> (32 - b.bits))) return b.range;
  }
  return AddressRange::Public;
}

std::uint32_t last32(const ip::address_v6::bytes_type& b) {
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

bool zero(const ip::address_v6::bytes_type& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

AddressRange range6(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  if (a.is_v4_mapped()) return range4(last32(b));
  // 64:ff9b::/96: a NAT64 gateway's way to an IPv4 host.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(b, 4, 12)) return range4(last32(b));
  if (a.is_unspecified()) return AddressRange::Unspecified;
  if (a.is_loopback()) return AddressRange::Loopback;
  if (b[0] == 0xff) return AddressRange::Multicast;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressRange::LinkLocal;
  if ((b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)) return AddressRange::Private;
  // Global unicast is 2000::/3, less what is set apart inside it.
  if ((b[0] & 0xe0) != 0x20) return AddressRange::Reserved;
  // A third byte below 2 fixes 23 bits: 2001:1ff:: is Reserved, 2001:200:: is not.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return AddressRange::Reserved;               // 2001::/23
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return AddressRange::Reserved;  // 2001:db8::/32
  if (b[0] == 0x20 && b[1] == 0x02) return AddressRange::Reserved;                               // 6to4
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0x00) return AddressRange::Reserved;       // 3fff::/20
  return AddressRange::Public;
}

}  // namespace

std::string_view to_string(AddressRange r) {
  switch (r) {
    case AddressRange::Public: return "public";
    case AddressRange::Loopback: return "loopback";
    case AddressRange::Private: return "private";
    case AddressRange::LinkLocal: return "link-local";
    case AddressRange::Unspecified: return "unspecified";
    case AddressRange::Multicast: return "multicast";
    case AddressRange::Reserved: return "reserved";
  }
  // Reached only by a value outside the enum, as a cast can make.
  return "reserved";
}

AddressRange address_range(const ip::address& a) {
  return a.is_v4() ? range4(a.to_v4().to_uint()) : range6(a.to_v6());
}

}  // namespace tessaline::translator::identity
