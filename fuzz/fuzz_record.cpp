// Fuzzes the strict DAG-CBOR record reader and the record's JSON form.
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t
#include <string>   // std::string

#include "tessaline/decode/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessaline::Cid cid;
  cid.codec = 0x71;
  cid.hash_code = 0x12;
  cid.digest_len = 32;
  auto json = tessaline::decode_record(tessaline::Bytes(data, size), cid);
  std::string out;
  if (json) {
    tessaline::write_json(out, json->root());
  } else {
    out = json.error().debug();
  }
  return 0;
}
