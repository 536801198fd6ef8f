// What this service reads of a DID document: the #atproto signing key, as
// text for the key parser, and the handle.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "tessaline/result.hpp"

namespace tessaline::translator::identity {

// The document's #atproto verification method and handle.
struct AtprotoIdentity {
  std::string did;
  std::string key_type;       // "Multikey", or a legacy "EcdsaSecp256k1VerificationKey2019"...
  std::string key_multibase;  // publicKeyMultibase as written
  std::string handle;         // the first at:// name of alsoKnownAs; empty when none
  friend bool operator==(const AtprotoIdentity&, const AtprotoIdentity&) = default;
};

// Reads the document `body` served for `did`. Its `id` must be the DID; the
// key is the first verificationMethod entry whose `id` is "#atproto" or
// "<did>#atproto", whose `controller` is the DID and whose `type` and
// `publicKeyMultibase` are strings of sensible length. Anything else (not
// JSON, nested too deep, a wrong id, no such entry) is an error saying why.
Result<AtprotoIdentity> read_did_document(std::string_view did, std::string_view body);

// Reads a PLC directory's operation log of a DID (GET <plc>/<did>/log/audit):
// the #atproto keys its operations named, oldest first, each once, as
// Multikey texts ("z..."), from `verificationMethods.atproto` or a first
// operation's `signingKey`. Operations the directory nullified are passed
// over. Anything that is not such a log is an error saying why.
Result<std::vector<std::string>> read_operation_log(std::string_view did, std::string_view body);

}  // namespace tessaline::translator::identity
