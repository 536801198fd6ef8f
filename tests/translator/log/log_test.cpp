/*
 * Checks the logger from configuration to output: how the environment value and the configured
 * level choose a filter, format and colour, how an event is rendered as text or JSON, and that
 * filtered events cost nothing. Rendering tests pass a fixed timestamp and compare whole lines, so
 * spacing, escapes and the final newline all count. Filter tests ask the resulting filter
 * directly, without logging. Since the installed logger is shared by the whole process, a listener
 * swaps in a silent one after each test.
 */
#include "log/log.hpp"

#include <regex>  // std::regex_match

#include <gtest/gtest.h>

namespace tessaline::log {
namespace {

// Fixed, so that rendered lines can be compared byte for byte.
constexpr std::string_view kTs = "2025-01-31T23:59:59.123456Z";

// Tests install loggers whose sinks point into their own locals; after each
// test a silent logger replaces them, so that a later test in the same
// process never writes through a dangling sink.
class SilenceLogAfterEachTest : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    install(Options{}, [](std::string_view) { return true; });
  }
};
// Initialising this constant registers the listener before any test runs, and the value itself is
// not read. Append takes ownership of the object, and the listener then covers the whole test
// program.
[[maybe_unused]] const bool kSilenced = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SilenceLogAfterEachTest);
  return true;
}();

Options plain(Format f = Format::Text) {
  std::vector<std::string> w;
  // Goes through choose_options as the service's settings would: trace lets every level pass, and
  // the "1" switches colour off.
  Options o = choose_options(nullptr, "trace", f == Format::Json ? "json" : "pretty", "1", w);
  return o;
}

TEST(Render, TextLine) {
  // Levels are padded on the left to five characters, hence the two spaces before INFO. str()
  // values are quoted and their inner quotes escaped.
  EXPECT_EQ(render(plain(), kTs, Level::Info, kTargetMain, "tessaline-translator starting",
                   {str("upstream", "wss://x"), str("ipc", "a\"b")}),
            "2025-01-31T23:59:59.123456Z  INFO tessaline_translator: tessaline-translator starting "
            "upstream=\"wss://x\" ipc=\"a\\\"b\"\n");
  // display() values appear without quotes, and one named message appears without its name too, so
  // the text reads on after error=FutureCursor.
  EXPECT_EQ(render(plain(), kTs, Level::Warn, kTargetUpstream, "upstream #error frame \xe2\x80\x94 aborting connection",
                   {display("error", "FutureCursor"), display("message", "Cursor in the future.")}),
            "2025-01-31T23:59:59.123456Z  WARN tessaline_translator::upstream: upstream #error frame \xe2\x80\x94 "
            "aborting connection error=FutureCursor Cursor in the future.\n");
  EXPECT_EQ(render(plain(), kTs, Level::Debug, kTargetIpc, "m", {unum("lag", 5), num("seq", -3), boolean("b", true)}),
            "2025-01-31T23:59:59.123456Z DEBUG tessaline_translator::ipc_server: m lag=5 seq=-3 b=true\n");
  EXPECT_EQ(render(plain(), kTs, Level::Trace, "t", "m", {}), "2025-01-31T23:59:59.123456Z TRACE t: m\n");
  EXPECT_EQ(render(plain(), kTs, Level::Error, "t", "m", {}), "2025-01-31T23:59:59.123456Z ERROR t: m\n");
}

TEST(Render, TextColours) {
  Options o = plain();
  o.color = true;
  // Each coloured piece closes with its own reset: timestamp, target and punctuation are dim,
  // field names italic, and the message and value stay unstyled.
  EXPECT_EQ(render(o, kTs, Level::Error, kTargetMain, "task exited with error", {str("task", "metrics")}),
            "\x1b[2m2025-01-31T23:59:59.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mtessaline_translator\x1b[0m"
            "\x1b[2m:\x1b[0m task exited with error \x1b[3mtask\x1b[0m\x1b[2m=\x1b[0m\"metrics\"\n");
  const std::pair<Level, const char*> colours[] = {
      {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"}, {Level::Info, "\x1b[32m INFO"},
      {Level::Warn, "\x1b[33m WARN"}, {Level::Error, "\x1b[31mERROR"}};
  // Only the start of the level is compared, which also shows that the padding space of INFO and
  // WARN lies inside the colour.
  for (const auto& [level, text] : colours)
    EXPECT_NE(render(o, kTs, level, "t", "m", {}).find(text), std::string::npos) << text;
}

TEST(Render, JsonLine) {
  // In JSON the event's text becomes the first member of fields, and the level is not padded.
  EXPECT_EQ(render(plain(Format::Json), kTs, Level::Info, kTargetMain, "tessaline-translator starting",
                   {str("upstream", "wss://x"), str("ipc", "s")}),
            R"({"timestamp":"2025-01-31T23:59:59.123456Z","level":"INFO","fields":{"message":"tessaline-translator starting","upstream":"wss://x","ipc":"s"},"target":"tessaline_translator"})"
            "\n");
  // A field named message does not replace the event's text: both are written, in order, under the
  // same key. The line break in its value is escaped, so an event stays on one line, while numbers
  // and booleans go unquoted.
  EXPECT_EQ(render(plain(Format::Json), kTs, Level::Warn, kTargetUpstream, "m",
                   {display("error", "E"), display("message", "second\n"), unum("len", 3), boolean("ok", false)}),
            R"({"timestamp":"2025-01-31T23:59:59.123456Z","level":"WARN","fields":{"message":"m","error":"E","message":"second\n","len":3,"ok":false},"target":"tessaline_translator::upstream"})"
            "\n");
}

TEST(Timestamp, HasTheFixedShape) {
  // Only the shape can be checked, as the value is the current time: six fractional digits and a
  // closing Z. regex_match has to cover the whole string, so extra characters fail.
  EXPECT_TRUE(std::regex_match(timestamp_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
}

struct FilterCase {
  // Null means the variable is unset, which differs from an empty value: unset falls back to
  // level, while empty counts as a filter that shows nothing.
  const char* env;
  const char* level;
  std::vector<std::pair<Level, std::string_view>> shown;
  std::vector<std::pair<Level, std::string_view>> hidden;
  // The complete expected list in order, so an unexpected warning fails the case as well.
  std::vector<std::string> warnings;
};

TEST(ChooseOptions, FilterCases) {
  // A usable environment value replaces the level: "debug" over "warn" shows debug lines. An
  // unusable one gives way to the level with a warning. Within the level, a bad directive is
  // skipped and the others still apply, so "not a directive!,warn" acts as warn. Numbers work as
  // levels, 5 being trace, and a directive with a span is accepted without changing what plain
  // events show.
  const FilterCase cases[] = {
      {nullptr, "info", {{Level::Info, kTargetMain}, {Level::Error, kTargetIpc}}, {{Level::Debug, kTargetUpstream}}, {}},
      {nullptr,
       "info,tessaline_translator::upstream=debug",
       {{Level::Debug, kTargetUpstream}, {Level::Info, kTargetMain}},
       {{Level::Debug, kTargetMain}, {Level::Trace, kTargetUpstream}},
       {}},
      {nullptr,
       "not a directive!,warn",
       {{Level::Warn, kTargetMain}},
       {{Level::Info, kTargetMain}},
       {"ignoring `not a directive!`: invalid filter directive"}},
      {nullptr,
       "tessaline_translator=loud,error",
       {{Level::Error, kTargetMain}},
       {{Level::Warn, kTargetMain}},
       {"ignoring `tessaline_translator=loud`: error parsing level filter: expected one of \"off\", \"error\", "
        "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5"}},
      {nullptr, "", {}, {{Level::Error, kTargetMain}}, {}},
      {nullptr, ",,", {}, {{Level::Error, kTargetMain}}, {}},
      {"debug", "warn", {{Level::Debug, kTargetMain}}, {{Level::Trace, kTargetMain}}, {}},
      // A variable that cannot filter this service's lines is ignored, and says so.
      {"not valid!", "warn", {{Level::Warn, kTargetMain}}, {{Level::Info, kTargetMain}},
       {"TESSALINE_LOG ignored: `not valid!`: invalid filter directive; the configured level \"warn\" is used"}},
      {"debugg", "info", {{Level::Info, kTargetMain}}, {{Level::Debug, kTargetMain}},
       {"TESSALINE_LOG ignored: `debugg` is neither a level (off, error, warn, info, debug, trace) nor a target of "
        "this service (tessaline_translator, tessaline_translator::upstream, tessaline_translator::ipc_server, "
        "tessaline_translator::nats_sink, tessaline_translator::identity, tessaline_translator::verify); the configured level \"info\" is used"}},
      {"", "trace", {}, {{Level::Error, kTargetMain}}, {}},
      // A target alone enables every level below it; the most specific directive wins.
      {"off,tessaline_translator", nullptr, {{Level::Trace, kTargetUpstream}}, {{Level::Error, "other"}}, {}},
      {"trace,tessaline_translator=warn,tessaline_translator::ipc_server=off",
       nullptr,
       {{Level::Trace, "other"}, {Level::Warn, kTargetUpstream}},
       {{Level::Info, kTargetMain}, {Level::Error, kTargetIpc}},
       {}},
      // A prefix that is not a path segment names no target.
      {"tessaline=trace", "error", {{Level::Error, kTargetMain}}, {{Level::Warn, kTargetMain}},
       {"TESSALINE_LOG ignored: `tessaline` is not a target of this service (tessaline_translator, "
        "tessaline_translator::upstream, tessaline_translator::ipc_server, tessaline_translator::nats_sink, tessaline_translator::identity, tessaline_translator::verify); the "
        "configured level \"error\" is used"}},
      {"INFO,tessaline_translator=5", nullptr, {{Level::Trace, kTargetMain}}, {{Level::Debug, "x"}}, {}},
      {"tessaline_translator[span]=trace,warn", nullptr, {{Level::Warn, kTargetMain}}, {{Level::Info, kTargetMain}}, {}},
  };
  for (const auto& c : cases) {
    // Fresh for each case, because choose_options adds to the list it is given.
    std::vector<std::string> warnings;
    // The environment pointer is passed as it is, since null has a meaning there, while a null
    // level becomes an empty string.
    Options o = choose_options(c.env, c.level ? c.level : "", "pretty", nullptr, warnings);
    std::string where = std::string(c.env ? c.env : "(unset)") + " / " + (c.level ? c.level : "");
    for (const auto& [level, target] : c.shown) EXPECT_TRUE(o.filter.enabled(level, target)) << where << " " << target;
    for (const auto& [level, target] : c.hidden) EXPECT_FALSE(o.filter.enabled(level, target)) << where << " " << target;
    EXPECT_EQ(warnings, c.warnings) << where;
  }
}

TEST(ChooseOptions, FormatAndColour) {
  std::vector<std::string> w;
  // w is shared by these calls because the warnings are not looked at here.
  EXPECT_EQ(choose_options(nullptr, "info", "json", nullptr, w).format, Format::Json);
  EXPECT_FALSE(choose_options(nullptr, "info", "json", nullptr, w).color);
  // Format names are case-sensitive, and anything but "json" here gives text; level names are not,
  // as INFO in the filter cases shows.
  EXPECT_EQ(choose_options(nullptr, "info", "JSON", nullptr, w).format, Format::Text);
  EXPECT_EQ(choose_options(nullptr, "info", "pretty", nullptr, w).format, Format::Text);
  EXPECT_TRUE(choose_options(nullptr, "info", "pretty", nullptr, w).color);
  // The last argument turns colour off only when it is not empty: null and "" both leave it on for
  // text.
  EXPECT_TRUE(choose_options(nullptr, "info", "pretty", "", w).color);
  EXPECT_FALSE(choose_options(nullptr, "info", "pretty", "1", w).color);
}

TEST(Emit, FilteredEventsAreNotEvaluated) {
  std::vector<std::string> lines;
  std::vector<std::string> w;
  install(choose_options(nullptr, "warn", "pretty", "1", w), [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  int evaluated = 0;
  // Counts its calls, which shows whether the field arguments were evaluated at all.
  auto expensive = [&] {
    ++evaluated;
    return std::string("v");
  };
  // Below the warn filter, so its fields must not be built. A plain function call would evaluate
  // them first, which is why this has to remain a macro.
  TESSALINE_LOG(Level::Info, kTargetMain, "hidden", {str("x", expensive())});
  TESSALINE_LOG(Level::Warn, kTargetMain, "shown", {str("x", expensive())});
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(lines.size(), 1u);
  // Compares the end only, because the line starts with the current time.
  EXPECT_TRUE(lines[0].ends_with(" WARN tessaline_translator: shown x=\"v\"\n")) << lines[0];
}

}  // namespace
}  // namespace tessaline::log
