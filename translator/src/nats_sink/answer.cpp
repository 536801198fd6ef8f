/*
 * Reads a publish answer without throwing: the result starts at its defaults, and a field replaces
 * its default only when it has the expected JSON type. Text that does not parse, or is not an
 * object, comes back with readable still false.
 */
#include "nats_sink/answer.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace tessaline::translator::nats {

namespace json = boost::json;

PublishAnswer read_publish_answer(std::string_view text) {
  PublishAnswer a;
  // Answers are small: parsed on the stack, no allocation for the usual one.
  unsigned char buffer[2048];
  json::monotonic_resource mr(buffer, sizeof buffer);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, &mr);
  if (ec || !v.is_object()) return a;
  a.readable = true;
  const json::object& o = v.get_object();
  // The parser stores integers that fit as int64 and larger ones as uint64, so both are taken; -1,
  // 1.5 or "7" give 0.
  auto count = [](const json::value* n) -> std::uint64_t {
    if (!n) return 0;
    if (n->is_uint64()) return n->get_uint64();
    if (n->is_int64() && n->get_int64() >= 0) return static_cast<std::uint64_t>(n->get_int64());
    return 0;
  };
  if (const json::value* s = o.if_contains("stream"); s && s->is_string()) a.stream = s->get_string();
  a.seq = count(o.if_contains("seq"));
  if (const json::value* d = o.if_contains("duplicate"); d && d->is_bool()) a.duplicate = d->get_bool();
  // The key alone marks a refusal: {"error":"x"} sets refused and leaves err_code at 0.
  if (const json::value* e = o.if_contains("error")) {
    a.refused = true;
    if (e->is_object()) {
      const json::object& eo = e->get_object();
      a.err_code = static_cast<int>(count(eo.if_contains("err_code")));
      if (const json::value* d = eo.if_contains("description"); d && d->is_string()) a.description = d->get_string();
    }
  }
  return a;
}

}  // namespace tessaline::translator::nats
