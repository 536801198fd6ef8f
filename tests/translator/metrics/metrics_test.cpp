/*
 * Checks the metric families, the text they are exported as, and the dashboard built on them.
 * Families live in a registry shared by the whole process and join it on first use, so what gather
 * returns depends on what ran before. Tests that need an untouched registry therefore run their
 * body through in_fresh_process. The others share the process and check only what earlier use
 * cannot upset.
 */
#include "metrics/metrics.hpp"

#include <cstdlib>  // std::exit
#include <thread>   // std::thread

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline::translator::metrics {
namespace {

// The local families are collected directly and are not registered, so the shared registry stays
// as it was. Backslashes and newlines are escaped in help text and label values; in label values a
// double quote is escaped too.
TEST(Metrics, ExpositionOfPopulatedFamilies) {
  CounterFamily dropped("x_dropped_total", "Events dropped before reaching a downstream subscriber", "reason");
  CounterFamily odd("a_odd_total", "Help with \\ and\nnew line", "v");
  Gauge seq("m_seq", "Latest");
  dropped.add("translator_filter", 17);
  dropped.add("ipc_lag", 5);
  odd.inc("q\"b\\s\nl");
  seq.set(-90);
  // The families are passed in name order already, so this does not show whether encode_text sorts
  // them. Samples are sorted by label: ipc_lag is printed first though it was added second.
  std::string text = encode_text({odd.collect(), seq.collect(), dropped.collect()});
  EXPECT_EQ(text,
            "# HELP a_odd_total Help with \\\\ and\\nnew line\n"
            "# TYPE a_odd_total counter\n"
            "a_odd_total{v=\"q\\\"b\\\\s\\nl\"} 1\n"
            "# HELP m_seq Latest\n"
            "# TYPE m_seq gauge\n"
            "m_seq -90\n"
            "# HELP x_dropped_total Events dropped before reaching a downstream subscriber\n"
            "# TYPE x_dropped_total counter\n"
            "x_dropped_total{reason=\"ipc_lag\"} 5\n"
            "x_dropped_total{reason=\"translator_filter\"} 17\n");
}

void families_appear_on_first_use() {
  // Holds only while no family has been used in this process, so it has to come before the calls
  // below.
  EXPECT_EQ(encode_text(gather()), "");
  events_dropped().add("ipc_lag", 5);
  cursor_seq().set(100);
  // A gauge keeps the last value set, even when it is lower: 90 replaces 100.
  cursor_seq().set(90);
  EXPECT_EQ(upstream_connected().get(), 0);  // a read creates the gauge at 0
  EXPECT_EQ(encode_text(gather()),
            "# HELP tessaline_translator_cursor_seq Latest firehose sequence number observed\n"
            "# TYPE tessaline_translator_cursor_seq gauge\n"
            "tessaline_translator_cursor_seq 90\n"
            "# HELP tessaline_translator_events_dropped_total Events dropped before reaching a downstream subscriber\n"
            "# TYPE tessaline_translator_events_dropped_total counter\n"
            "tessaline_translator_events_dropped_total{reason=\"ipc_lag\"} 5\n"
            "# HELP tessaline_translator_upstream_connected 1 if the translator holds an upstream WS connection, else 0\n"
            "# TYPE tessaline_translator_upstream_connected gauge\n"
            "tessaline_translator_upstream_connected 0\n");
  // Four new families join the three used above, and the seven names come back sorted, not in
  // order of first use.
  for (auto* f : {&events_received(), &parse_errors(), &upstream_reconnects(), &events_emitted()}) f->inc("x");
  std::vector<std::string> names;
  for (const auto& f : gather()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "tessaline_translator_cursor_seq", "tessaline_translator_events_dropped_total",
                       "tessaline_translator_events_emitted_total", "tessaline_translator_events_received_total",
                       "tessaline_translator_parse_errors_total", "tessaline_translator_upstream_connected",
                       "tessaline_translator_upstream_reconnects_total"}));
}

void concurrent_first_use() {
  constexpr int kThreads = 8, kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads race on the very first call of events_received(), which is where a second family
    // could be created or an add lost.
    threads.emplace_back([] {
      for (int i = 0; i < kAdds; ++i) {
        events_received().inc("commit");
        events_received().add(i % 2 ? "sync" : "info", 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 20000 rounds make 160000 for "commit". The other call adds 2 per round,
  // alternating between two labels, so they total 320000.
  EXPECT_EQ(events_received().get("commit"), std::uint64_t{kThreads} * kAdds);
  EXPECT_EQ(events_received().get("sync") + events_received().get("info"), std::uint64_t{kThreads} * kAdds * 2);
  auto families = gather();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].samples.size(), 3u);
}

// Runs `body` in a new process of this test program, started afresh, where
// no family has been used yet, whichever tests ran before in this one. The
// checks' messages appear in the failure's output.
template <class Body>
void in_fresh_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes, rather than forks
  // The new process runs the calling test again from its start up to this point, so a test must
  // not touch a family before calling this. A failed ASSERT in the body merely returns from it;
  // the exit status is what carries failures back to the parent.
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Metrics, FamiliesAppearOnFirstUseInNameOrder) {
  in_fresh_process([] { families_appear_on_first_use(); });
}

TEST(Metrics, ConcurrentFirstUseCreatesOneFamilyAndCountsEveryAdd) {
  in_fresh_process([] { concurrent_first_use(); });
}

TEST(Metrics, EveryLabelValueIsExportedFromTheStart) {
  // This runs in the shared process, where other tests may have counted already, so the counter
  // lines below stop before the value.
  export_all("9.8.7");
  std::string text = encode_text(gather());
  for (const char* line : {
           "tessaline_translator_build_info{version=\"9.8.7\"} 1\n",
           "tessaline_translator_events_received_total{frame_type=\"unknown\"} ",
           "tessaline_translator_events_emitted_total{kind=\"account\"} ",
           "tessaline_translator_events_dropped_total{reason=\"translator_filter\"} ",
           "tessaline_translator_parse_errors_total{class=\"missing_record\"} ",
           "tessaline_translator_upstream_reconnects_total{cause=\"clean_eof\"} ",
           "# TYPE tessaline_translator_last_frame_timestamp_seconds gauge\n",
           "# TYPE tessaline_translator_ipc_max_backlog gauge\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Each label of each family once: 6 + 3 + 2 + 7 + 2 counters.
  std::size_t counters = 0;
  for (const auto& f : gather())
    if (f.type == Type::Counter) counters += f.samples.size();
  // A lower bound, because other tests in this process may have added label values of their own.
  EXPECT_GE(counters, 20u);
}

// The resolver's families stay out of the exposition until verification
// asks for them, then appear at 0 with every result.
TEST(Metrics, IdentityFamiliesOnlyWhenExportedForThem) {
  in_fresh_process([] {
    export_all("9.8.7");
    // The absence can be checked only before export_identity has run in this process, hence the
    // fresh one.
    EXPECT_EQ(encode_text(gather()).find("tessaline_translator_identity_"), std::string::npos);
    export_identity();
    std::string text = encode_text(gather());
    // Each string must occur as one unbroken block, so the order of the labels and their zero
    // values are checked too.
    for (const char* line : {
             "# HELP tessaline_translator_identity_resolutions_total DID document resolutions, labelled by result\n"
             "# TYPE tessaline_translator_identity_resolutions_total counter\n"
             "tessaline_translator_identity_resolutions_total{result=\"error\"} 0\n"
             "tessaline_translator_identity_resolutions_total{result=\"not_found\"} 0\n"
             "tessaline_translator_identity_resolutions_total{result=\"ok\"} 0\n"
             "tessaline_translator_identity_resolutions_total{result=\"timeout\"} 0\n",
             "# TYPE tessaline_translator_identity_cache_entries gauge\n"
             "tessaline_translator_identity_cache_entries 0\n",
             "# HELP tessaline_translator_identity_not_asked_total DID document requests not sent to a directory or "
             "host, labelled by why\n"
             "# TYPE tessaline_translator_identity_not_asked_total counter\n"
             "tessaline_translator_identity_not_asked_total{reason=\"address\"} 0\n"
             "tessaline_translator_identity_not_asked_total{reason=\"directory_backoff\"} 0\n"
             "tessaline_translator_identity_not_asked_total{reason=\"name_lookups\"} 0\n"
             "tessaline_translator_identity_not_asked_total{reason=\"nobody_waits\"} 0\n"
             "tessaline_translator_identity_not_asked_total{reason=\"queue_full\"} 0\n"
             "tessaline_translator_identity_not_asked_total{reason=\"refetch_limited\"} 0\n"
             "tessaline_translator_identity_not_asked_total{reason=\"remembered\"} 0\n"
             "tessaline_translator_identity_not_asked_total{reason=\"retry_after\"} 0\n",
         })
      EXPECT_NE(text.find(line), std::string::npos) << line;
  });
}

// The dashboard loads as JSON, and each panel queries something.
TEST(Metrics, DashboardPanelsEachHaveAQuery) {
  JsonValue dash = test::parse_json(test::read_file(std::string(TESSALINE_PACKAGING_DIR) + "/dashboard.json"));
  // Starting values only; each is read after find has reported success and filled it.
  JsonRef panels(dash, 0), title(dash, 0);
  ASSERT_TRUE(dash.root().find("panels", panels));
  ASSERT_TRUE(dash.root().find("title", title));
  EXPECT_EQ(title.as_string(), "tessaline-translator");
  ASSERT_GE(panels.size(), 8u);
  for (std::size_t i = 0; i < panels.size(); ++i) {
    JsonRef targets(dash, 0), expr(dash, 0);
    ASSERT_TRUE(panels.item(i).find("targets", targets)) << i;
    ASSERT_GE(targets.size(), 1u) << i;
    ASSERT_TRUE(targets.item(0).find("expr", expr)) << i;
    EXPECT_NE(expr.as_string().find("tessaline_translator_"), std::string_view::npos) << i;
  }
}

TEST(Metrics, SecondFamilyOfTheSameNameIsRefused) {
  // Makes sure the real family is registered, whichever tests ran before; without it the second
  // one might be the first of that name and be accepted.
  events_emitted().inc("commit");
  CounterFamily again("tessaline_translator_events_emitted_total", "h", "kind");
  EXPECT_THROW(register_collector(again), std::logic_error);
}

}  // namespace
}  // namespace tessaline::translator::metrics
