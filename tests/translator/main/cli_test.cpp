/*
 * Feeds command lines and an environment value to parse_args and checks which alternative comes
 * back: Args to run with, or a CliExit carrying an exit status and the text for each output
 * stream. A table covers precedence and mistakes, comparing just the first error line. Two further
 * tests pin the full layout of an error and the contents of the help and version texts.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>

namespace tessaline::translator {
namespace {

struct Case {
  std::vector<const char*> argv;
  // Null when the variable is unset. The table expects a set but empty value to count as missing
  // too.
  const char* env;
  int status;             // -1: parsed into Args
  std::string config;     // Args.config when parsed
  std::string err_first;  // the first line on standard error
};

TEST(ParseArgs, CommandLines) {
  // The option wins over the environment, and "-" is accepted as a value. "--config --help" is a
  // missing value, not a call for help, and "--bogus --help" ends with status 2 because the
  // unknown argument comes first.
  const Case cases[] = {
      {{"tessaline-translator", "--config", "a.toml"}, nullptr, -1, "a.toml", ""},
      {{"tessaline-translator", "--config=b.toml"}, nullptr, -1, "b.toml", ""},
      {{"tessaline-translator"}, "env.toml", -1, "env.toml", ""},
      {{"tessaline-translator", "--config", "opt.toml"}, "env.toml", -1, "opt.toml", ""},
      {{"tessaline-translator", "--config", "-"}, nullptr, -1, "-", ""},
      {{"tessaline-translator"}, nullptr, 2, "", "error: the following required arguments were not provided:"},
      {{"tessaline-translator"}, "", 2, "", "error: the following required arguments were not provided:"},
      {{"tessaline-translator", "--config="}, nullptr, 2, "",
       "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"tessaline-translator", "--config"}, nullptr, 2, "",
       "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"tessaline-translator", "--config", "--help"}, nullptr, 2, "",
       "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"tessaline-translator", "--bogus"}, nullptr, 2, "", "error: unexpected argument '--bogus' found"},
      {{"tessaline-translator", "-c", "x"}, nullptr, 2, "", "error: unexpected argument '-c' found"},
      {{"tessaline-translator", "--config", "a", "extra"}, nullptr, 2, "", "error: unexpected argument 'extra' found"},
      {{"tessaline-translator", "--config", "a", "--config", "b"}, nullptr, 2, "",
       "error: the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"tessaline-translator", "--bogus", "--help"}, nullptr, 2, "", "error: unexpected argument '--bogus' found"},
      {{"tessaline-translator", "-h"}, nullptr, 0, "", ""},
      {{"tessaline-translator", "--config", "a", "--version"}, nullptr, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_args(c.argv, c.env);
    std::string where = std::to_string(c.argv.size()) + " args, last " + c.argv.back();
    if (c.status < 0) {
      // The streamed std::get is evaluated only when the assertion fails, and r then holds a
      // CliExit; on success it would throw.
      ASSERT_TRUE(std::holds_alternative<Args>(r)) << where << ": " << std::get<CliExit>(r).err;
      EXPECT_EQ(std::get<Args>(r).config, c.config) << where;
    } else {
      ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << where;
      const auto& e = std::get<CliExit>(r);
      EXPECT_EQ(e.status, c.status) << where;
      // For help and version err is empty: find gives npos, and substr(0, npos) is then the empty
      // string.
      EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.err_first) << where;
    }
  }
}

TEST(ParseArgs, ErrorsEndWithTheUsageLineAndAPointerToHelp) {
  const char* argv[] = {"/usr/local/bin/tessaline-translator"};
  auto r = parse_args(argv, nullptr);
  EXPECT_EQ(std::get<CliExit>(r).err,
            "error: the following required arguments were not provided:\n"
            "  --config <CONFIG>\n"
            "\n"
            "Usage: tessaline-translator --config <CONFIG>\n"
            "\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(std::get<CliExit>(r).out, "");
}

TEST(ParseArgs, HelpAndVersionGoToStandardOutput) {
  // The usage line takes the program name from argv[0] without its directory, so "./tt" shows as
  // "tt". The version line below keeps its fixed name even when argv[0] is "tt".
  const char* help[] = {"./tt", "--help"};
  auto h = std::get<CliExit>(parse_args(help, "x.toml"));
  EXPECT_EQ(h.err, "");
  EXPECT_TRUE(h.out.starts_with("tessaline translator\n\nUsage: tt --config <CONFIG>\n")) << h.out;
  EXPECT_NE(h.out.find("[env: TESSALINE_CONFIG=x.toml]"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("-V, --version"), std::string::npos);
  const char* version[] = {"tt", "-V"};
  EXPECT_EQ(std::get<CliExit>(parse_args(version, nullptr)).out, "tessaline-translator 0.1.0\n");
}

}  // namespace
}  // namespace tessaline::translator
