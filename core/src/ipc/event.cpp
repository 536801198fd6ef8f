#include "tessaline/ipc/event.hpp"

#include "json_out.hpp"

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

void write_event(json_detail::JsonOut& out, const Event& e) {
  // Member keys are fixed ASCII: written with their quotes, no escape scan.
  out.raw("{\"did\":");
  out.string(e.did);
  out.raw(",\"time_us\":");
  out.i64(e.time_us);
  out.raw(",\"kind\":\"");
  out.raw(to_string(e.kind));
  out.ch('"');
  if (e.commit) {
    const Commit& c = *e.commit;
    out.raw(",\"commit\":{\"rev\":");
    out.string(c.rev);
    out.raw(",\"operation\":\"");
    out.raw(to_string(c.operation));
    out.raw("\",\"collection\":");
    out.string(c.collection);
    out.raw(",\"rkey\":");
    out.string(c.rkey);
    if (c.cid) {
      out.raw(",\"cid\":");
      out.string(*c.cid);
    }
    if (c.record) {
      out.raw(",\"record\":");
      out.raw(c.record->text);
    }
    out.ch('}');
  }
  if (e.account) {
    const Account& a = *e.account;
    out.raw(",\"account\":{\"seq\":");
    out.i64(a.seq);
    out.raw(",\"did\":");
    out.string(a.did);
    out.raw(",\"time\":");
    out.string(a.time);
    out.raw(a.active ? ",\"active\":true" : ",\"active\":false");
    if (a.status) {
      out.raw(",\"status\":");
      out.string(*a.status);
    }
    out.ch('}');
  }
  if (e.identity) {
    const Identity& i = *e.identity;
    out.raw(",\"identity\":{\"seq\":");
    out.i64(i.seq);
    out.raw(",\"did\":");
    out.string(i.did);
    out.raw(",\"time\":");
    out.string(i.time);
    if (i.handle) {
      out.raw(",\"handle\":");
      out.string(*i.handle);
    }
    out.ch('}');
  }
  out.ch('}');
}

}  // namespace

void append_event_json(std::string& text, const Event& e) {
  json_detail::JsonOut out(text);
  write_event(out, e);
  out.finish();
}

std::string_view event_json_view(const Event& e) {
  json_detail::JsonOut out;
  write_event(out, e);
  return out.view();
}

std::string encode_event(const Event& e) {
  std::string out;
  out.reserve(256);
  append_event_json(out, e);
  return out;
}

}  // namespace tessaline
