// Where a DID's document lives: did:plc documents at the PLC directory,
// did:web documents at their host's /.well-known/did.json.
#pragma once

#include <string_view>  // std::string_view

#include "identity/http_client.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator::identity {

// The generic DID syntax: "did:", a lowercase method, ":", then letters,
// digits and ._:%- not ending in ':' or '%'; 2 KiB at most.
bool is_valid_did(std::string_view did);

// "did:plc:" and 24 characters of lowercase base32.
bool is_valid_plc_did(std::string_view did);

// The document's URL: GET <plc directory>/<did> for did:plc; for did:web a
// host name (with a port, written %3A, for localhost only), never a path,
// marked public_only. The error says why there is none.
Result<HttpUrl> document_url(std::string_view did, const HttpUrl& plc_directory);

}  // namespace tessaline::translator::identity
