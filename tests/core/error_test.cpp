#include "tessaline/decode/error.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(DecodeError, DebugRenderingAndLabels) {
  struct Case {
    DecodeError error;
    const char* debug;
    const char* label;
  };
  const Case cases[] = {
      {DecodeError::header_cbor("unexpected end of input"), R"(HeaderCbor("unexpected end of input"))", "header_cbor"},
      {DecodeError::body_cbor("x"), R"(BodyCbor("x"))", "body_cbor"},
      {DecodeError::bad_frame("op.path 'x' missing '/'"), R"(BadFrame("op.path 'x' missing '/'"))", "bad_frame"},
      {DecodeError::bad_frame("say \"hi\"\\\n\r\t\x01\x7f"), R"(BadFrame("say \"hi\"\\\n\r\t\u{1}\u{7f}"))",
       "bad_frame"},
      {DecodeError::car_block("car header: advance past end"), R"(CarBlock("car header: advance past end"))",
       "car_block"},
      {DecodeError::missing_record("bafy"), R"(MissingRecord { cid: "bafy" })", "missing_record"},
      {DecodeError::record_cbor("bafy", RecordError::make(RecordError::Kind::TrailingData)),
       R"(RecordCbor { cid: "bafy", source: TrailingData })", "record_cbor"},
      {DecodeError::upstream_error("", ""), R"(UpstreamError { error: "", message: "" })", "upstream_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.class_label(), c.label);
  }
}

TEST(RecordError, EveryReasonRenders) {
  using K = RecordError::Kind;
  const std::pair<RecordError, const char*> cases[] = {
      {RecordError::make(K::Eof), "Eof"},
      {RecordError::mismatch(3, 1), "Mismatch { expect_major: 3, byte: 1 }"},
      {RecordError::type_mismatch(0), R"(TypeMismatch { name: "CBOR tag", byte: 0 })"},
      {RecordError::unsupported(249), "Unsupported { byte: 249 }"},
      {RecordError::invalid_utf8({2, 1}), "InvalidUtf8(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
      {RecordError::invalid_utf8({0, std::nullopt}), "InvalidUtf8(Utf8Error { valid_up_to: 0, error_len: None })"},
      {RecordError::make(K::DepthLimit), "DepthLimit"},
      {RecordError::make(K::TrailingData), "TrailingData"},
      {RecordError::make(K::IndefiniteSize), "IndefiniteSize"},
      {RecordError::message("Duplicate map key"), R"(Msg("Duplicate map key"))"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.debug(), text);
}

}  // namespace
}  // namespace tessaline
