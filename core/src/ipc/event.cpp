#include "tessaline/ipc/event.hpp"

#include <charconv>  // std::to_chars

namespace tessaline {

std::string_view to_string(EventKind k) {
  switch (k) {
    case EventKind::Commit: return "commit";
    case EventKind::Identity: return "identity";
    case EventKind::Account: return "account";
  }
  return "commit";
}

std::string_view to_string(Operation op) {
  switch (op) {
    case Operation::Create: return "create";
    case Operation::Update: return "update";
    case Operation::Delete: return "delete";
  }
  return "create";
}

namespace {

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Member keys are fixed ASCII; writing them with their quotes skips the escape scan.
void key(std::string& out, std::string_view quoted_key_colon) { out.append(quoted_key_colon); }

}  // namespace

void append_event_json(std::string& out, const Event& e) {
  key(out, "{\"did\":");
  write_json_string(out, e.did);
  key(out, ",\"time_us\":");
  append_i64(out, e.time_us);
  key(out, ",\"kind\":\"");
  out.append(to_string(e.kind));
  out.push_back('"');
  if (e.commit) {
    const Commit& c = *e.commit;
    key(out, ",\"commit\":{\"rev\":");
    write_json_string(out, c.rev);
    key(out, ",\"operation\":\"");
    out.append(to_string(c.operation));
    key(out, "\",\"collection\":");
    write_json_string(out, c.collection);
    key(out, ",\"rkey\":");
    write_json_string(out, c.rkey);
    if (c.cid) {
      key(out, ",\"cid\":");
      write_json_string(out, *c.cid);
    }
    if (c.record) {
      key(out, ",\"record\":");
      write_json(out, c.record->root());
    }
    out.push_back('}');
  }
  if (e.account) {
    const Account& a = *e.account;
    key(out, ",\"account\":{\"seq\":");
    append_i64(out, a.seq);
    key(out, ",\"did\":");
    write_json_string(out, a.did);
    key(out, ",\"time\":");
    write_json_string(out, a.time);
    key(out, a.active ? ",\"active\":true" : ",\"active\":false");
    if (a.status) {
      key(out, ",\"status\":");
      write_json_string(out, *a.status);
    }
    out.push_back('}');
  }
  if (e.identity) {
    const Identity& i = *e.identity;
    key(out, ",\"identity\":{\"seq\":");
    append_i64(out, i.seq);
    key(out, ",\"did\":");
    write_json_string(out, i.did);
    key(out, ",\"time\":");
    write_json_string(out, i.time);
    if (i.handle) {
      key(out, ",\"handle\":");
      write_json_string(out, *i.handle);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

std::string encode_event(const Event& e) {
  std::string out;
  out.reserve(256);
  append_event_json(out, e);
  return out;
}

}  // namespace tessaline
