// Which addresses a did:web host may have. A DID is named by whoever sends
// the frame, so its host could point the service at itself or its network:
// only addresses that reach the public internet are connected to, unless
// the operator allows the rest (a development setting).
#pragma once

#include <cstdint>      // std::uint8_t
#include <string_view>  // std::string_view

#include <boost/asio/ip/address.hpp>

namespace tessaline::translator::identity {

enum class AddressRange : std::uint8_t {
  Public,       ///< reaches the internet
  Loopback,     ///< 127.0.0.0/8, ::1
  Private,      ///< 10/8, 172.16/12, 192.168/16, 100.64/10 (carrier NAT), fc00::/7, fec0::/10
  LinkLocal,    ///< 169.254/16, fe80::/10
  Unspecified,  ///< 0.0.0.0/8, ::
  Multicast,    ///< 224/4, ff00::/8
  Reserved,     ///< documentation, benchmarking, protocol assignments, 240/4, 6to4, and
                ///< IPv6 outside 2000::/3
};

// "public", "loopback", "private", "link-local", "unspecified", "multicast",
// "reserved".
std::string_view to_string(AddressRange r);

// The range `a` falls in. An IPv6 address that carries an IPv4 one
// (IPv4-mapped ::ffff:0:0/96, NAT64 64:ff9b::/96) is judged by that.
AddressRange address_range(const boost::asio::ip::address& a);

}  // namespace tessaline::translator::identity
