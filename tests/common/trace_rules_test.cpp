/*
 * Tests TraceRuleStore, which reads lines holding a pattern and a mode word and decides a mode for
 * each domain name. Each case feeds a rule text through read_rules and checks mode_for on chosen
 * domains. The cases fix the precedence: exclusions first, then an exact rule, then the longest
 * matching prefix rule ending in a star, and none when nothing matches. A lone star and prefix
 * rules skip domains under kelvix::, which need an exact rule. Later tests cover empty,
 * is_excluded, the default mode, the shared disabled context and case-sensitive mode words.
 */
#include "common/diagnostics/tracing/trace_rules.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using common::diagnostics::tracing::trace_mode_from_word;
using common::diagnostics::tracing::TraceMode;
using common::diagnostics::tracing::TraceRuleStore;

// A case name, the rule file text, and the domain-to-mode pairs expected from that file.
struct RuleCase {
    const char* what;
    const char* file;
    std::vector<std::pair<const char*, TraceMode>> decisions;
};

TEST(TraceRules, DecideModesByExclusionExactRuleAndLongestPrefix) {
    // For example, abc matches both a* and ab*, and ab* is longer, so stderr wins. b matches
    // neither and gets none. In the text case, whole-line and trailing # comments are skipped, so
    // d and e get the default verbose_log. Stdout is unknown, so f gets none. Extra words, blanks
    // and a trailing CR are ignored.
    const RuleCase cases[] = {
            {"longest prefix wins",
             "a* stdout\nab* stderr\n",
             {{"abc", TraceMode::std_err}, {"ax", TraceMode::std_out}, {"b", TraceMode::none}}},
            {"first line for a pattern wins", "x stdout\nx stderr\n", {{"x", TraceMode::std_out}}},
            {"exact rule before prefix",
             "basecall_service::* stderr\nbasecall_service::ReadBuffer trace_file\n",
             {{"basecall_service::ReadBuffer", TraceMode::trace_file},
              {"basecall_service::BasecallClient", TraceMode::std_err},
              {"kelvix::basecall_service::ReadBuffer", TraceMode::none}}},
            {"star alone matches all but high-frequency domains",
             "* trace_file\n",
             {{"anything", TraceMode::trace_file},
              {"", TraceMode::trace_file},
              {"kelvix::x", TraceMode::none}}},
            {"star exclusion disables everything",
             "* exclude\nx stdout\nkelvix::y stdout\n",
             {{"x", TraceMode::none}, {"kelvix::y", TraceMode::none}}},
            {"exclusion beats exact rule",
             "x* exclude\nxy stdout\nz stdout\n",
             {{"xy", TraceMode::none}, {"z", TraceMode::std_out}}},
            {"exact exclusion is exact",
             "ipc_tools::RequestBroker exclude\nipc_tools::* stdout\n",
             {{"ipc_tools::RequestBroker", TraceMode::none},
              {"ipc_tools::RequestBrokerX", TraceMode::std_out}}},
            {"high-frequency domains need an exact rule",
             "kelvix::* stdout\nkelvix::basecall_service::BasecallClient stdout\n",
             {{"kelvix::basecall_service::BasecallClient", TraceMode::std_out},
              {"kelvix::basecall_service::ReadBuffer", TraceMode::none}}},
            {"high-frequency exclusion",
             "kelvix::* exclude\nkelvix::a stdout\nb stdout\n",
             {{"kelvix::a", TraceMode::none}, {"b", TraceMode::std_out}}},
            {"star inside a pattern is an ordinary character",
             "a*b stdout\n",
             {{"a*b", TraceMode::std_out}, {"axb", TraceMode::none}}},
            {"every mode word",
             "m1 verbose_log\nm2 trace_file\nm3 stdout\nm4 stderr\nm5 win_dbg_out\nm6 custom\n",
             {{"m1", TraceMode::verbose_log},
              {"m2", TraceMode::trace_file},
              {"m3", TraceMode::std_out},
              {"m4", TraceMode::std_err},
              {"m5", TraceMode::win_dbg_out},
              {"m6", TraceMode::custom}}},
            {"comments, defaults, unknown words, blanks and CRLF",
             "# c stdout\n#c stdout\n\n   \t \nd #stdout\ne\nf Stdout\ng none\nh stdout extra "
             "words\r\n"
             "  i \t stderr  \r\nj\r\n",
             {{"#", TraceMode::none},
              {"c", TraceMode::none},
              {"d", TraceMode::verbose_log},
              {"e", TraceMode::verbose_log},
              {"f", TraceMode::none},
              {"g", TraceMode::none},
              {"h", TraceMode::std_out},
              {"i", TraceMode::std_err},
              {"j", TraceMode::verbose_log}}},
            {"last line without line feed", "k stderr", {{"k", TraceMode::std_err}}},
    };
    for (const auto& c : cases) {
        TraceRuleStore store;
        std::istringstream file(c.file);
        // Each case reads into a fresh store, so no rule carries over from one case to the next.
        store.read_rules(file);
        for (const auto& [domain, mode] : c.decisions) {
            EXPECT_EQ(store.mode_for(domain), mode) << c.what << ": " << domain;
        }
    }
}

TEST(TraceRules, EmptyCountsRulesAndExclusionsButNotComments) {
    TraceRuleStore store;
    // The only non-comment line has an unknown mode word, and the test expects it to add nothing,
    // so the store stays empty.
    std::istringstream comments("# only\n  # comments\nx Stdout\n");
    store.read_rules(comments);
    EXPECT_TRUE(store.empty());

    // An exclusion counts toward empty and excludes every domain starting with y.
    store.add_rule("y*", TraceMode::exclude);
    EXPECT_FALSE(store.empty());
    EXPECT_TRUE(store.is_excluded("yes"));
    EXPECT_FALSE(store.is_excluded("no"));
}

TEST(TraceRules, DefaultModeAppliesToLinesReadAfterwards) {
    TraceRuleStore store;
    // The default applies only to lines read after it is set, so a, which has no mode word, gets
    // stderr.
    store.set_default_mode(TraceMode::std_err);
    std::istringstream file("a\n");
    store.read_rules(file);
    EXPECT_EQ(store.mode_for("a"), TraceMode::std_err);
}

TEST(TraceRules, DisabledContextIsSharedAndDisabled) {
    TraceRuleStore store;
    // The test expects a non-null context that is the same object on every call and reports itself
    // disabled.
    ASSERT_TRUE(store.disabled_context());
    EXPECT_FALSE(store.disabled_context()->is_enabled());
    EXPECT_EQ(store.disabled_context(), store.disabled_context());
}

TEST(TraceRules, ModeWordsAreCaseSensitive) {
    EXPECT_EQ(trace_mode_from_word("exclude"), TraceMode::exclude);
    // Matching is case sensitive, and an unknown or empty word maps to none.
    EXPECT_EQ(trace_mode_from_word("Exclude"), TraceMode::none);
    EXPECT_EQ(trace_mode_from_word("none"), TraceMode::none);
    EXPECT_EQ(trace_mode_from_word(""), TraceMode::none);
}

}  // namespace
