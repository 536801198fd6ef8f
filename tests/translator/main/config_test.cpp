/*
 * Checks how TOML text becomes a Config: the defaults, the values taken as written, the errors
 * that point at a line and column, and the unknown keys that are reported without failing the
 * load. Most cases append lines to one minimal valid text, so the expected positions follow from
 * its length. error_of reduces a parse to its message for the error tables. The load_config tests
 * add what a file brings with it, such as a missing path, a directory or bytes that are not UTF-8,
 * and load the shipped configurations.
 */
#include "main/config.hpp"

#include <cstdlib>     // mkdtemp
#include <filesystem>  // std::filesystem
#include <fstream>     // std::ofstream

#include <gtest/gtest.h>

namespace tessaline::translator {
namespace {

constexpr const char* kRequired =
    "[translator]\n"
    "upstream_url = \"wss://example.test/x\"\n"
    "cursor_path = \"state/cursor\"\n"
    "ipc_socket_path = \"state/sock\"\n";

// Gives "ok" for text that parses, so a case that is wrongly accepted shows up as a plain mismatch
// against the expected message. A parse error must also carry no causes: the message alone has to
// tell the whole story.
std::string error_of(std::string_view text) {
  auto c = parse_config(text);
  if (c) return "ok";
  EXPECT_TRUE(c.error().causes().empty());
  return c.error().message();
}

TEST(ParseConfig, RequiredKeysAloneGiveEveryDefault) {
  auto c = parse_config(kRequired);
  ASSERT_TRUE(c) << c.error().message();
  // Comparing with a default-built Config shows that parsing changes nothing beyond the three
  // required keys. It would still pass if a default in the struct itself changed, so the literal
  // values below pin the defaults one by one.
  Config want;
  want.translator.upstream_url = "wss://example.test/x";
  want.translator.cursor_path = "state/cursor";
  want.translator.ipc_socket_path = "state/sock";
  EXPECT_EQ(*c, want);
  EXPECT_EQ(c->logging.level, "info");
  EXPECT_EQ(c->logging.format, "pretty");
  EXPECT_EQ(c->translator.cursor_flush_secs, 5u);
  EXPECT_EQ(c->translator.reconnect_min_delay_ms, 500u);
  EXPECT_EQ(c->translator.reconnect_max_delay_ms, 30000u);
  EXPECT_TRUE(c->translator.wanted_collections.empty());
  EXPECT_EQ(c->translator.broadcast_buffer, 10000u);
  // 128 shifted left by 20 is 134217728 bytes, or 128 MiB.
  EXPECT_EQ(c->translator.broadcast_buffer_bytes, 128u << 20);
  EXPECT_EQ(c->translator.upstream_idle_timeout_secs, 30u);
  EXPECT_EQ(c->translator.metrics.bind, "127.0.0.1:9001");
  EXPECT_FALSE(c->translator.ipc_socket_mode);
}

TEST(ParseConfig, EveryKeyAsWritten) {
  // Several of these values look odd but must be accepted unchanged: a flush interval and an idle
  // timeout of 0, a minimum delay of 9000 above a maximum of 10, a repeated collection, and "JSON"
  // in capitals. 9223372036854775807 is 2^63 - 1, the largest integer a TOML parser has to
  // support.
  auto c = parse_config(
      "unknown_top = 1\n"
      "[logging]\nlevel = \"warn,tessaline_translator=debug\"\nformat = \"JSON\"\nextra = true\n"
      "[translator]\n"
      "upstream_url = \"ws://h:1/p?x=1\"\ncursor_path = \"c\"\nipc_socket_path = \"\\u0000abstract\"\n"
      "cursor_flush_secs = 0\nreconnect_min_delay_ms = 9000\nreconnect_max_delay_ms = 10\n"
      "wanted_collections = [\"b.b.b\", \"a.a.*\", \"b.b.b\"]\nwanted_dids = [\"did:web:x\"]\n"

      "broadcast_buffer = 9223372036854775807\n"
      "broadcast_buffer_bytes = 1\nupstream_idle_timeout_secs = 0\n"
      "metrics = { bind = \"[::1]:80\", other = 1 }\n"
      "[metrics]\nbind = \"ignored:1\"\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->logging.level, "warn,tessaline_translator=debug");
  EXPECT_EQ(c->logging.format, "JSON");
  // The length is given because a std::string built from the bare literal would stop at the
  // leading NUL and be empty. The NUL and the eight letters of "abstract" make 9.
  EXPECT_EQ(c->translator.ipc_socket_path, std::string("\0abstract", 9));
  EXPECT_EQ(c->translator.cursor_flush_secs, 0u);
  EXPECT_EQ(c->translator.reconnect_min_delay_ms, 9000u);
  EXPECT_EQ(c->translator.reconnect_max_delay_ms, 10u);
  EXPECT_EQ(c->translator.wanted_collections, (std::vector<std::string>{"b.b.b", "a.a.*", "b.b.b"}));
  EXPECT_EQ(c->translator.wanted_dids, (std::vector<std::string>{"did:web:x"}));
  // Ignored, and reported.
  std::vector<std::string> unknown;
  // The comparison covers order as well as content: the paths come out in the order the keys stand
  // in the text. The top-level [metrics] table is unknown as a whole, since the settings are read
  // from translator.metrics, and so its "ignored:1" must not reach bind.
  for (const auto& k : c->unknown_keys) unknown.push_back(k.path);
  EXPECT_EQ(unknown, (std::vector<std::string>{"unknown_top", "logging.extra", "translator.metrics.other", "metrics"}));
  EXPECT_EQ(c->translator.broadcast_buffer, 9223372036854775807u);
  EXPECT_EQ(c->translator.broadcast_buffer_bytes, 1u);
  EXPECT_EQ(c->translator.upstream_idle_timeout_secs, 0u);
  EXPECT_EQ(c->translator.metrics.bind, "[::1]:80");

  // The table is present but holds just an unknown key, so bind has to keep its default.
  auto sub = parse_config(std::string(kRequired) + "[translator.metrics]\nport = 1\n");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->translator.metrics.bind, "127.0.0.1:9001");

  // The string is read as octal with or without a leading zero: "660" gives 6*64 + 6*8 = 432,
  // which is 0660.
  auto mode = parse_config(std::string(kRequired) + "ipc_socket_mode = \"660\"\n");
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_EQ(mode->translator.ipc_socket_mode, 0660u);
}

TEST(ParseConfig, ErrorsPointAtTheOffendingPart) {
  const std::pair<std::string, std::string> cases[] = {
      {"",
       "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `translator`"},
      {"[translator]\nipc_socket_path = \"s\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [translator]\n  | ^^^^^^^^^^^^\nmissing field `upstream_url`"},
      {"[translator]\nupstream_ur = \"x\"\ncursor_path = \"c\"\nipc_socket_path = \"s\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [translator]\n  | ^^^^^^^^^^^^\nmissing field `upstream_url`"},
      {"[translator]\nupstream_url = \"ws://x\"\nipc_socket_path = \"s\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [translator]\n  | ^^^^^^^^^^^^\nmissing field `cursor_path`"},
      {"[translator]\nupstream_url = \"ws://x\"\ncursor_path = \"c\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [translator]\n  | ^^^^^^^^^^^^\nmissing field `ipc_socket_path`"},
      {std::string(kRequired) + "cursor_flush_secs = -1\n",
       "TOML parse error at line 5, column 21\n  |\n5 | cursor_flush_secs = -1\n  |                     ^^\n"
       "invalid value: integer `-1`, expected u64"},
      {std::string(kRequired) + "cursor_flush_secs = \"5\"\n",
       "TOML parse error at line 5, column 21\n  |\n5 | cursor_flush_secs = \"5\"\n  |                     ^^^\n"
       "invalid type: string \"5\", expected u64"},
      {std::string(kRequired) + "broadcast_buffer = 1.5\n",
       "TOML parse error at line 5, column 20\n  |\n5 | broadcast_buffer = 1.5\n  |                    ^^^\n"
       "invalid type: floating point `1.5`, expected usize"},
      {std::string(kRequired) + "wanted_collections = \"app.bsky.feed.post\"\n",
       "TOML parse error at line 5, column 22\n  |\n5 | wanted_collections = \"app.bsky.feed.post\"\n"
       "  |                      ^^^^^^^^^^^^^^^^^^^^\ninvalid type: string \"app.bsky.feed.post\", expected a sequence"},
      {std::string(kRequired) + "wanted_collections = [\"app.bsky.feed.post\", \"app.bsky.feed\", \"app.bsky\"]\n",
       "TOML parse error at line 5, column 62\n  |\n5 | wanted_collections = [\"app.bsky.feed.post\", \"app.bsky.feed\", \"app.bsky\"]\n"
       "  |                                                              ^^^^^^^^^^\n"
       "invalid value: string \"app.bsky\", expected an NSID such as app.bsky.feed.post, or a prefix such as "
       "app.bsky.feed.*"},
      {std::string(kRequired) + "wanted_collections = [\"app.bsky.*.post\"]\n",
       "TOML parse error at line 5, column 23\n  |\n5 | wanted_collections = [\"app.bsky.*.post\"]\n"
       "  |                       ^^^^^^^^^^^^^^^^^\n"
       "invalid value: string \"app.bsky.*.post\", expected an NSID such as app.bsky.feed.post, or a prefix such as "
       "app.bsky.feed.*"},
      {std::string(kRequired) + "wanted_dids = [\"did:plc:abc\", \"plc:abc\"]\n",
       "TOML parse error at line 5, column 31\n  |\n5 | wanted_dids = [\"did:plc:abc\", \"plc:abc\"]\n"
       "  |                               ^^^^^^^^^\n"
       "invalid value: string \"plc:abc\", expected a DID such as did:plc:ewvi7nxzyoun6zhxrhs64oiz"},
      {std::string(kRequired) + "wanted_collections = [\"a.b.c\", 2]\n",
       "TOML parse error at line 5, column 32\n  |\n5 | wanted_collections = [\"a.b.c\", 2]\n  |                                ^\n"
       "invalid type: integer `2`, expected a string"},
      {"[translator]\nupstream_url = \"ws://x\"\ncursor_path = true\n",
       "TOML parse error at line 3, column 15\n  |\n3 | cursor_path = true\n  |               ^^^^\n"
       "invalid type: boolean `true`, expected path string"},
      {"logging = 5\n", "TOML parse error at line 1, column 11\n  |\n1 | logging = 5\n  |           ^\n"
                        "invalid type: integer `5`, expected struct Logging"},
      {"translator = []\n", "TOML parse error at line 1, column 14\n  |\n1 | translator = []\n  |              ^^\n"
                            "invalid type: sequence, expected struct Translator"},
      {std::string(kRequired) + "metrics = 1\n",
       "TOML parse error at line 5, column 11\n  |\n5 | metrics = 1\n  |           ^\ninvalid type: integer `1`, expected struct Metrics"},
      // Mistakes that used to pass the check and fail later, or silently.
      {"[translator]\nupstream_url = \"https://bsky.network/xrpc/com.atproto.sync.subscribeRepos\"\n",
       "TOML parse error at line 2, column 16\n  |\n2 | upstream_url = \"https://bsky.network/xrpc/com.atproto.sync.subscribeRepos\"\n"
       "  |                " + std::string(59, '^') + "\n"
       "invalid value: a https:// URL, expected a WebSocket URL: ws:// or wss:// "
       "(wss://bsky.network/xrpc/com.atproto.sync.subscribeRepos)"},
      {"[translator]\nupstream_url = \"bsky.network\"\n",
       "TOML parse error at line 2, column 16\n  |\n2 | upstream_url = \"bsky.network\"\n  |                ^^^^^^^^^^^^^^\n"
       "invalid value: a URL without a scheme, expected a WebSocket URL: ws:// or wss:// "
       "(wss://bsky.network/xrpc/com.atproto.sync.subscribeRepos)"},
      {std::string(kRequired) + "[translator.metrics]\nbind = \"localhost\"\n",
       "TOML parse error at line 6, column 8\n  |\n6 | bind = \"localhost\"\n  |        ^^^^^^^^^^^\n"
       "invalid value: string \"localhost\", expected HOST:PORT, such as 127.0.0.1:9001, [::1]:9001 or localhost:9001"},
      {std::string(kRequired) + "[translator.metrics]\nbind = \"127.0.0.1:99999\"\n",
       "TOML parse error at line 6, column 8\n  |\n6 | bind = \"127.0.0.1:99999\"\n  |        ^^^^^^^^^^^^^^^^^\n"
       "invalid value: string \"127.0.0.1:99999\", expected HOST:PORT, such as 127.0.0.1:9001, [::1]:9001 or localhost:9001"},
      {std::string(kRequired) + "[translator.metrics]\nbind = \"::1:9001\"\n",
       "TOML parse error at line 6, column 8\n  |\n6 | bind = \"::1:9001\"\n  |        ^^^^^^^^^^\n"
       "invalid value: string \"::1:9001\", expected HOST:PORT, such as 127.0.0.1:9001, [::1]:9001 or localhost:9001"},
      {"[logging]\nlevel = \"infoo\"\n" + std::string(kRequired),
       "TOML parse error at line 2, column 9\n  |\n2 | level = \"infoo\"\n  |         ^^^^^^^\n"
       "invalid value: `infoo` is neither a level (off, error, warn, info, debug, trace) nor a target of this service "
       "(tessaline_translator, tessaline_translator::upstream, tessaline_translator::ipc_server, "
       "tessaline_translator::nats_sink, tessaline_translator::identity, tessaline_translator::verify)"},
      {"[logging]\nlevel = \"info,tessaline_translator::upstrem=debug\"\n" + std::string(kRequired),
       "TOML parse error at line 2, column 9\n  |\n2 | level = \"info,tessaline_translator::upstrem=debug\"\n"
       "  |         " + std::string(42, '^') + "\n"
       "invalid value: `tessaline_translator::upstrem` is not a target of this service (tessaline_translator, "
       "tessaline_translator::upstream, tessaline_translator::ipc_server, tessaline_translator::nats_sink, tessaline_translator::identity, tessaline_translator::verify)"},
      {"[logging]\nlevel = \"warn,tessaline_translator=loud\"\n" + std::string(kRequired),
       "TOML parse error at line 2, column 9\n  |\n2 | level = \"warn,tessaline_translator=loud\"\n"
       "  |         " + std::string(32, '^') + "\n"
       "invalid value: `tessaline_translator=loud`: error parsing level filter: expected one of \"off\", \"error\", "
       "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5"},
      {std::string(kRequired) + "ipc_socket_mode = \"rw-rw----\"\n",
       "TOML parse error at line 5, column 19\n  |\n5 | ipc_socket_mode = \"rw-rw----\"\n  |                   ^^^^^^^^^^^\n"
       "invalid value: string \"rw-rw----\", expected octal permission bits such as \"0660\" (owner and group may connect)"},
      {std::string(kRequired) + "ipc_socket_mode = 660\n",
       "TOML parse error at line 5, column 19\n  |\n5 | ipc_socket_mode = 660\n  |                   ^^^\n"
       "invalid type: integer `660`, expected octal permission bits such as \"0660\" (owner and group may connect)"},
      {std::string(kRequired) + "ipc_socket_mode = \"4770\"\n",
       "TOML parse error at line 5, column 19\n  |\n5 | ipc_socket_mode = \"4770\"\n  |                   ^^^^^^\n"
       "invalid value: string \"4770\", expected octal permission bits such as \"0660\" (owner and group may connect)"},
      {"[translator]\nupstream_url = \"ws://h/\"\ncursor_path = \"c\"\nipc_socket_path = \"\\u0000s\"\n"
       "ipc_socket_mode = \"0660\"\n",
       "TOML parse error at line 5, column 19\n  |\n5 | ipc_socket_mode = \"0660\"\n  |                   ^^^^^^\n"
       "invalid value: an abstract socket (a path starting with \\u0000) has no file mode"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

// Unknown keys stay ignored, but each is reported with its full path, its
// line and, when one is close, the key that was probably meant.
TEST(ParseConfig, UnknownKeysAreNamedWithTheOneMeant) {
  struct Case {
    std::string text;
    std::vector<UnknownKey> want;
  } cases[] = {
      {std::string(kRequired), {}},
      {std::string(kRequired) + "wanted_colections = [\"a.b.c\"]\n",
       {{"translator.wanted_colections", 5, "translator.wanted_collections"}}},
      {std::string(kRequired) + "[translator.metric]\nbind = \"127.0.0.1:1\"\n",
       {{"translator.metric", 5, "translator.metrics"}}},
      {std::string(kRequired) + "[translator.metrics]\nbnid = \"127.0.0.1:1\"\n",
       {{"translator.metrics.bnid", 6, "translator.metrics.bind"}}},
      {"[loging]\nlevel = \"debug\"\n" + std::string(kRequired), {{"loging", 1, "logging"}}},
      {"[logging]\nformt = \"json\"\nsomething_else = 1\n" + std::string(kRequired),
       {{"logging.formt", 2, "logging.format"}, {"logging.something_else", 3, ""}}},
      {std::string(kRequired) + "colour = true\n", {{"translator.colour", 5, ""}}},
  };
  for (const auto& c : cases) {
    auto config = parse_config(c.text);
    // A misspelt key must not make the parse fail, so success is asserted before the list is
    // looked at.
    ASSERT_TRUE(config) << c.text << config.error().message();
    EXPECT_EQ(config->unknown_keys, c.want) << c.text;
  }
}

TEST(ParseConfig, SyntaxErrorsUseTheSameFrame) {
  std::string e = error_of("[translator]\nupstream_url = \"x\"\nupstream_url = \"y\"\n");
  EXPECT_TRUE(e.starts_with("TOML parse error at line 3, column ")) << e;
  EXPECT_NE(e.find("\n3 | upstream_url = \"y\"\n"), std::string::npos) << e;
  std::string bad = error_of("[translator\n");
  EXPECT_TRUE(bad.starts_with("TOML parse error at line 1, column ")) << bad;
}

TEST(LoadConfig, FileProblemsAreNamed) {
  // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tessaline-config-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto missing = load_config((dir / "absent.toml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading, and it is the read that then fails with error
  // 21. A loader that checked just the opening would miss this case.
  auto is_dir = load_config(dir.string());
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "Is a directory (os error 21)");
  // The byte 0xE9 is é in Latin-1, but in UTF-8 it begins a three-byte sequence, and here a quote
  // follows it. The load must fail on the encoding before any TOML message is made. The stream is
  // a temporary, so the file is flushed and closed at the end of this statement, before
  // load_config reads it.
  std::ofstream(dir / "latin1.toml") << "[translator]\nupstream_url = \"caf\xe9\"\n";
  auto latin1 = load_config((dir / "latin1.toml").string());
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(), "stream did not contain valid UTF-8");
  std::ofstream(dir / "good.toml") << kRequired;
  EXPECT_TRUE(load_config((dir / "good.toml").string()));
  std::filesystem::remove_all(dir);
}

// The shipped configurations load as they are, with no key the service
// does not read: the example (also the package's) and the unit's.
TEST(LoadConfig, TheShippedConfigurationsLoad) {
  // The paths are joined as adjacent string literals, so TESSALINE_PACKAGING_DIR must be defined
  // as a quoted literal.
  for (std::string path : {TESSALINE_PACKAGING_DIR "/../config/example.toml", TESSALINE_PACKAGING_DIR "/config.toml"}) {
    auto c = load_config(path);
    ASSERT_TRUE(c) << path << ": " << c.error().message();
    EXPECT_TRUE(c->unknown_keys.empty()) << path;
  }
}

// [translator.verify]: off when absent, every key as written, bad values
// pointed at like every other table's.
TEST(VerifyConfig, DefaultsKeysAndBadValues) {
  auto none = parse_config(kRequired);
  ASSERT_TRUE(none);
  // A missing [translator.verify] table must equal a default-built VerifySettings; the checks on
  // none spell out the defaults that matter most, among them mode Off, private addresses refused
  // and Hold for unresolvable.
  EXPECT_EQ(none->translator.verify, VerifySettings{});
  EXPECT_EQ(none->translator.verify.mode, VerifyMode::Off);
  EXPECT_EQ(none->translator.verify.identity.plc_url, "https://plc.directory");
  // Each value here differs from the default or is checked against its literal, so a key that was
  // read into the wrong field would show.
  auto full = parse_config(std::string(kRequired) +
                           "[translator.verify]\nmode = \"enforce\"\nplc_url = \"http://127.0.0.1:2582\"\n"
                           "identity_cache_size = 10\nidentity_cache_ttl_secs = 60\nresolve_timeout_secs = 2\n"
                           "max_concurrent_resolutions = 4\ntls_ca_file = \"ca.pem\"\nstate_path = \"s/state\"\n"
                           "unresolvable = \"drop\"\n"
                           "allow_private_addresses = true\n");
  ASSERT_TRUE(full) << full.error().message();
  // Refers into full, so it must not be used after full is gone or reassigned.
  const VerifySettings& v = full->translator.verify;
  EXPECT_EQ(v.mode, VerifyMode::Enforce);
  EXPECT_EQ(v.identity.plc_url, "http://127.0.0.1:2582");
  EXPECT_EQ(v.identity.identity_cache_size, 10u);
  EXPECT_EQ(v.identity.identity_cache_ttl_secs, 60u);
  EXPECT_EQ(v.identity.resolve_timeout_secs, 2u);
  EXPECT_EQ(v.identity.max_concurrent_resolutions, 4u);
  EXPECT_EQ(v.identity.tls_ca_file, "ca.pem");
  EXPECT_TRUE(v.identity.allow_private_addresses);
  EXPECT_FALSE(none->translator.verify.identity.allow_private_addresses);
  EXPECT_EQ(v.state_path, "s/state");
  EXPECT_EQ(v.unresolvable, Unresolvable::Drop);
  EXPECT_EQ(none->translator.verify.state_path, "");  // the cursor's path + ".state"
  EXPECT_EQ(none->translator.verify.unresolvable, Unresolvable::Hold);
  EXPECT_EQ(parse_config(std::string(kRequired) + "[translator.verify]\nmode = \"audit\"\n")->translator.verify.mode,
            VerifyMode::Audit);

  const std::pair<std::string, std::string> cases[] = {
      {"mode = \"strict\"", "line 6, column 8"},
      {"mode = \"strict\"", "invalid value: string \"strict\", expected one of \"off\", \"audit\", \"enforce\""},
      {"mode = true", "invalid type: boolean `true`, expected one of"},
      {"plc_url = \"ftp://plc.example\"", "expected an http:// or https:// URL"},
      {"plc_url = \"plc.directory\"", "expected an http:// or https:// URL"},
      {"resolve_timeout_secs = 0", "expected 1 to 3600 seconds"},
      {"max_concurrent_resolutions = 0", "expected 1 to 10000 resolutions"},
      {"identity_cache_ttl_secs = 0", "expected at least 1 second"},
      {"identity_cache_size = -1", "expected u64"},
      {"tls_ca_file = 5", "invalid type: integer `5`, expected path string"},
      {"state_path = \"\"", "invalid value: string \"\", expected a file path"},
      {"unresolvable = \"wait\"", "invalid value: string \"wait\", expected one of \"hold\", \"pass\", \"drop\""},
      {"allow_private_addresses = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [line, want] : cases) {
    std::string text = std::string(kRequired) + "[translator.verify]\n" + line + "\n";
    // If the line were accepted, got would be "ok", which contains none of the fragments, so the
    // check fails as it should.
    std::string got = error_of(text);
    EXPECT_NE(got.find(want), std::string::npos) << line << "\n" << got;
  }
  // The suggestion has to work inside this nested table too, and it gives the full path, not the
  // bare key. The size is asserted first because the element is indexed next.
  auto typo = parse_config(std::string(kRequired) + "[translator.verify]\nmode = \"audit\"\nplc_ulr = \"x\"\n");
  ASSERT_TRUE(typo);
  ASSERT_EQ(typo->unknown_keys.size(), 1u);
  EXPECT_EQ(typo->unknown_keys[0].did_you_mean, "translator.verify.plc_url");
}

}  // namespace
}  // namespace tessaline::translator
