#include "tessaline/decode/error.hpp"

#include <fmt/format.h>  // fmt::format_to

namespace tessaline {

void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters, U+0080 to U+009F.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string RecordError::debug() const {
  switch (kind) {
    case Kind::Eof: return "Eof";
    case Kind::Mismatch: return fmt::format("Mismatch {{ expect_major: {}, byte: {} }}", major, byte);
    case Kind::TypeMismatch: return fmt::format("TypeMismatch {{ name: \"CBOR tag\", byte: {} }}", byte);
    case Kind::Unsupported: return fmt::format("Unsupported {{ byte: {} }}", byte);
    case Kind::InvalidUtf8:
      if (utf8.error_len)
        return fmt::format("InvalidUtf8(Utf8Error {{ valid_up_to: {}, error_len: Some({}) }})", utf8.valid_up_to,
                           *utf8.error_len);
      return fmt::format("InvalidUtf8(Utf8Error {{ valid_up_to: {}, error_len: None }})", utf8.valid_up_to);
    case Kind::DepthLimit: return "DepthLimit";
    case Kind::TrailingData: return "TrailingData";
    case Kind::IndefiniteSize: return "IndefiniteSize";
    case Kind::Msg: {
      std::string out = "Msg(";
      append_debug_quoted(out, msg);
      out.push_back(')');
      return out;
    }
  }
  return "Eof";
}

std::string_view class_label(DecodeErrorKind k) {
  switch (k) {
    case DecodeErrorKind::HeaderCbor: return "header_cbor";
    case DecodeErrorKind::BodyCbor: return "body_cbor";
    case DecodeErrorKind::BadFrame: return "bad_frame";
    case DecodeErrorKind::CarBlock: return "car_block";
    case DecodeErrorKind::MissingRecord: return "missing_record";
    case DecodeErrorKind::RecordCbor: return "record_cbor";
    case DecodeErrorKind::UpstreamError: return "upstream_error";
  }
  return "bad_frame";
}

std::string_view DecodeError::class_label() const { return tessaline::class_label(kind_); }

std::string DecodeError::debug() const {
  std::string out;
  auto text_kind = [&](std::string_view name) {
    out.append(name);
    out.push_back('(');
    append_debug_quoted(out, first_);
    out.push_back(')');
  };
  switch (kind_) {
    case DecodeErrorKind::HeaderCbor: text_kind("HeaderCbor"); break;
    case DecodeErrorKind::BodyCbor: text_kind("BodyCbor"); break;
    case DecodeErrorKind::BadFrame: text_kind("BadFrame"); break;
    case DecodeErrorKind::CarBlock: text_kind("CarBlock"); break;
    case DecodeErrorKind::MissingRecord:
      out.append("MissingRecord { cid: ");
      append_debug_quoted(out, first_);
      out.append(" }");
      break;
    case DecodeErrorKind::RecordCbor:
      out.append("RecordCbor { cid: ");
      append_debug_quoted(out, first_);
      out.append(", source: ");
      out.append(source_.debug());
      out.append(" }");
      break;
    case DecodeErrorKind::UpstreamError:
      out.append("UpstreamError { error: ");
      append_debug_quoted(out, first_);
      out.append(", message: ");
      append_debug_quoted(out, second_);
      out.append(" }");
      break;
  }
  return out;
}

}  // namespace tessaline
