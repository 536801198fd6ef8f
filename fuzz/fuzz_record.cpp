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
  if (json) {
    // The text goes to subscribers as it is: it must be whole UTF-8.
    if (json->text.empty() || tessaline::check_utf8(tessaline::as_bytes(json->text))) __builtin_trap();
  } else {
    std::string out = json.error().debug();
  }
  return 0;
}
