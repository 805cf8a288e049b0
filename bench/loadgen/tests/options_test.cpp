/*
 * Checks the load generator's command line parser from outside, by handing it argument lists and
 * looking at the options or the error that comes back. A small helper turns a list of strings into
 * the argc and argv the parser takes, and every test goes through it. Between them the tests cover
 * the defaults, a full set of flags, values that must be refused, the mode names and the help
 * request. Success is asserted before an options field is read, because a failed result holds an
 * error instead.
 */
#include "bench/loadgen/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen::loadgen {
namespace {

// Takes the list by value because it adds the program name in front and hands out writable
// pointers to the strings. Both vectors are gone when it returns, so the result must not point
// into them.
Result<Options> Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "loadgen");
  std::vector<char*> argv;
  // Pointers are collected only after the insertion, which moves the strings and would leave
  // earlier pointers dangling.
  for (auto& a : args) argv.push_back(a.data());
  return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(OptionsTest, DefaultsWithoutArguments) {
  Result<Options> o = Parse({});
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->mode, Mode::kThroughput);
  EXPECT_EQ(o->host, "127.0.0.1");
  EXPECT_EQ(o->port, 8080);
  EXPECT_EQ(o->path, "/rpc");
  EXPECT_EQ(o->conns, 16);
  EXPECT_EQ(o->wire.params_size, 32u);
  EXPECT_FALSE(o->json);
}

TEST(OptionsTest, EveryFlagLandsInItsField) {
  // The flags --no-request, --buckets and --json take no value, so the argument after each of the
  // first two must be read as a new flag. A warm-up of 0 is accepted here, while a duration of 0
  // is refused further down.
  Result<Options> o = Parse({"--url",
                             "ws://127.0.0.2:9000/x/y",
                             "--mode",
                             "idle",
                             "--conns",
                             "10000",
                             "--duration",
                             "2.5",
                             "--warmup",
                             "0",
                             "--requests",
                             "500",
                             "--threads",
                             "3",
                             "--params",
                             "4",
                             "--params-size",
                             "16384",
                             "--result-size",
                             "100",
                             "--method",
                             "t.m",
                             "--protocol",
                             "pp",
                             "--timeout",
                             "3",
                             "--connect-parallel",
                             "8",
                             "--no-request",
                             "--watch",
                             "gw=123",
                             "--watch",
                             "456",
                             "--ready-file",
                             "run/ready",
                             "--source",
                             "127.0.0.2,127.0.0.3,::1",
                             "--rate",
                             "2.5",
                             "--hold",
                             "15",
                             "--go-file",
                             "run/go",
                             "--settle",
                             "4",
                             "--sample-ms",
                             "5",
                             "--label",
                             "a b",
                             "--buckets",
                             "--json"});
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->host, "127.0.0.2");
  EXPECT_EQ(o->port, 9000);
  EXPECT_EQ(o->path, "/x/y");
  EXPECT_EQ(o->mode, Mode::kIdle);
  EXPECT_EQ(o->conns, 10000);
  EXPECT_DOUBLE_EQ(o->duration_s, 2.5);
  EXPECT_DOUBLE_EQ(o->warmup_s, 0);
  EXPECT_EQ(o->max_requests, 500u);
  EXPECT_EQ(o->threads, 3);
  EXPECT_EQ(o->wire.params, 4);
  EXPECT_EQ(o->wire.params_size, 16384u);
  EXPECT_EQ(o->wire.result_size, 100u);
  EXPECT_EQ(o->wire.method, "t.m");
  EXPECT_EQ(o->wire.protocol, "pp");
  EXPECT_DOUBLE_EQ(o->timeout_s, 3);
  EXPECT_EQ(o->connect_parallel, 8);
  EXPECT_FALSE(o->idle_request);
  // A repeated --watch adds an entry rather than replacing the last one, and the order given is
  // kept.
  ASSERT_EQ(o->watches.size(), 2u);
  EXPECT_EQ(o->watches[0].name, "gw");
  EXPECT_EQ(o->watches[0].pid, 123);
  // A bare process id, as in "456", gets the name "gateway"; "gw=123" brings its own.
  EXPECT_EQ(o->watches[1].name, "gateway");
  EXPECT_EQ(o->watches[1].pid, 456);
  EXPECT_EQ(o->ready_file, "run/ready");
  // One --source argument is split at its commas, and IPv4 and IPv6 addresses may be mixed.
  EXPECT_EQ(o->sources, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "::1"}));
  EXPECT_DOUBLE_EQ(o->rate, 2.5);
  EXPECT_DOUBLE_EQ(o->hold_s, 15);
  EXPECT_EQ(o->go_file, "run/go");
  EXPECT_DOUBLE_EQ(o->settle_s, 4);
  EXPECT_DOUBLE_EQ(o->sample_ms, 5);
  // A label may contain a space, unlike a protocol, for which "x y" is refused.
  EXPECT_EQ(o->label, "a b");
  EXPECT_TRUE(o->json);
  EXPECT_TRUE(o->buckets);
}

TEST(OptionsTest, RefusesWhatItCannotUse) {
  // Each entry is a whole command line with one thing wrong. The port has to be written out and
  // lie in 1 to 65535, so a missing one, 0 and 70000 all fail. A source must be a literal address:
  // a host name fails, and so does the empty item after a trailing comma. The last entry ends
  // where the value of --conns should follow.
  const std::vector<std::vector<std::string>> bad = {
      {"--url", "http://127.0.0.1:1/rpc"},
      {"--url", "ws://127.0.0.1/rpc"},
      {"--url", "ws://127.0.0.1:0/rpc"},
      {"--url", "ws://127.0.0.1:70000/rpc"},
      {"--mode", "storm"},
      {"--conns", "0"},
      {"--conns", "ten"},
      {"--duration", "0"},
      {"--duration", "-1"},
      {"--params", "0"},
      {"--params", "2000001"},
      {"--source", "127.0.0.256"},
      {"--source", "127.0.0.2,"},
      {"--source", "localhost"},
      {"--rate", "0"},
      {"--sample-ms", "0"},
      {"--method", "a\"b"},
      {"--protocol", "x y"},
      {"--watch", "gw=abc"},
      {"--frobnicate", "1"},
      {"--conns"},
  };
  for (const auto& args : bad) {
    Result<Options> o = Parse(args);
    // That last entry has no second argument, so the message checks the size before reading it.
    EXPECT_FALSE(o.ok()) << args[0] << (args.size() > 1 ? " " + args[1] : "");
  }
}

TEST(OptionsTest, EveryModeByItsName) {
  for (Mode mode : {Mode::kThroughput, Mode::kChurn, Mode::kIdle, Mode::kPaced, Mode::kBurst}) {
    // Feeding the parser the output of ModeName ties the two together: a mode whose printed name
    // the parser does not know fails here.
    Result<Options> o = Parse({"--mode", ModeName(mode)});
    ASSERT_TRUE(o.ok()) << o.error().Text();
    EXPECT_EQ(o->mode, mode);
  }
  // A large parameter count is still valid: 1300000 passes, while 2000001 is among the refused
  // values above.
  Result<Options> o = Parse({"--params", "1300000", "--params-size", "12"});
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->wire.params, 1300000);
}

TEST(OptionsTest, HelpIsNotAnError) {
  Result<Options> o = Parse({"--help"});
  // Help comes back as a failed result whose text is exactly "help", which lets a caller tell it
  // from a real mistake in the arguments.
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Text(), "help");
}

}  // namespace
}  // namespace morvalen::loadgen
