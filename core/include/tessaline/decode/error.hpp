// DecodeError: the one failure type of the frame decoder, with its texts and
// the debug rendering the upstream log shows.
#pragma once

#include <cstdint>      // std::uint8_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/decode/bytes.hpp"

namespace tessaline {

// Why a record block is not one valid DAG-CBOR item.
struct RecordError {
  enum class Kind : std::uint8_t {
    Eof,             ///< the block ends inside an item, or is empty
    Mismatch,        ///< reserved additional information, or a map key that is not text
    TypeMismatch,    ///< a tag other than 42
    Unsupported,     ///< undefined, half floats, other simple values, tag 42 around non-bytes
    InvalidUtf8,     ///< a text string that is not UTF-8
    DepthLimit,      ///< nesting beyond the depth budget
    TrailingData,    ///< bytes after the record's item
    IndefiniteSize,  ///< an indefinite length, or a stray break
    Msg,             ///< duplicate keys and bad links, with a message
  };

  Kind kind = Kind::Eof;
  std::uint8_t major = 0;  // Mismatch: the expected major type
  std::uint8_t byte = 0;   // Mismatch, TypeMismatch, Unsupported
  Utf8Error utf8;          // InvalidUtf8
  std::string msg;         // Msg

  static RecordError make(Kind k) { return RecordError{k, 0, 0, {}, {}}; }
  static RecordError mismatch(std::uint8_t major, std::uint8_t byte) {
    return RecordError{Kind::Mismatch, major, byte, {}, {}};
  }
  static RecordError type_mismatch(std::uint8_t byte) { return RecordError{Kind::TypeMismatch, 0, byte, {}, {}}; }
  static RecordError unsupported(std::uint8_t byte) { return RecordError{Kind::Unsupported, 0, byte, {}, {}}; }
  static RecordError invalid_utf8(Utf8Error e) { return RecordError{Kind::InvalidUtf8, 0, 0, e, {}}; }
  static RecordError message(std::string m) { return RecordError{Kind::Msg, 0, 0, {}, std::move(m)}; }

  std::string debug() const;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

enum class DecodeErrorKind : std::uint8_t {
  HeaderCbor,     ///< the header is not one readable CBOR item
  BodyCbor,       ///< the body is not one readable CBOR item
  BadFrame,       ///< wrong shape or a missing required field
  CarBlock,       ///< the commit's blocks are not a well-formed CAR
  MissingRecord,  ///< an operation names a CID with no block
  RecordCbor,     ///< a record block is not one valid DAG-CBOR item
  UpstreamError,  ///< the upstream sent an error frame
};

class DecodeError {
 public:
  static DecodeError header_cbor(std::string text) { return {DecodeErrorKind::HeaderCbor, std::move(text)}; }
  static DecodeError body_cbor(std::string text) { return {DecodeErrorKind::BodyCbor, std::move(text)}; }
  static DecodeError bad_frame(std::string text) { return {DecodeErrorKind::BadFrame, std::move(text)}; }
  static DecodeError car_block(std::string text) { return {DecodeErrorKind::CarBlock, std::move(text)}; }
  static DecodeError missing_record(std::string cid) { return {DecodeErrorKind::MissingRecord, std::move(cid)}; }
  static DecodeError record_cbor(std::string cid, RecordError source) {
    DecodeError e{DecodeErrorKind::RecordCbor, std::move(cid)};
    e.source_ = std::move(source);
    return e;
  }
  static DecodeError upstream_error(std::string error, std::string message) {
    DecodeError e{DecodeErrorKind::UpstreamError, std::move(error)};
    e.second_ = std::move(message);
    return e;
  }

  DecodeErrorKind kind() const { return kind_; }
  // HeaderCbor, BodyCbor, BadFrame, CarBlock: the text.
  const std::string& text() const { return first_; }
  // MissingRecord, RecordCbor: the CID's text form.
  const std::string& cid() const { return first_; }
  const RecordError& source() const { return source_; }
  // UpstreamError: the error frame's texts.
  const std::string& error() const { return first_; }
  const std::string& message() const { return second_; }

  // The metric label of the kind: "header_cbor", "body_cbor", ...
  std::string_view class_label() const;
  // Kind name and contents, e.g. BadFrame("unexpected op 2").
  std::string debug() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  DecodeError(DecodeErrorKind k, std::string first) : kind_(k), first_(std::move(first)) {}

  DecodeErrorKind kind_;
  std::string first_;
  std::string second_;
  RecordError source_;
};

std::string_view class_label(DecodeErrorKind k);

// A text in double quotes with the debug escapes.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace tessaline
