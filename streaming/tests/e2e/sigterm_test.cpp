// SIGTERM ends the real `kavro qorl` with status 0 and its "shutting down"
// line, whatever it is doing when the signal comes: idle after its sign-in
// line, streaming video to a viewer, or sending an HTTP/2 response over TLS.
// How long the exit takes is measured by bench/sigterm_exit, not here.
#include <gtest/gtest.h>

#include "support/sigterm_cases.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Busy;

class Sigterm : public ::testing::TestWithParam<Busy> {};

TEST_P(Sigterm, EndsWithStatusZero) {
  auto run = testsupport::sigterm_while(GetParam(), 20s);
  ASSERT_TRUE(run.started) << run.why_not;
  ASSERT_TRUE(run.busy) << run.why_not;
  ASSERT_TRUE(run.result) << run.why_not;
  EXPECT_EQ(run.result->signal, 0) << run.result->err;
  EXPECT_EQ(run.result->status, 0) << run.result->err;
  EXPECT_NE(run.result->err.find(" INFO  qorl] shutting down\n"), std::string::npos) << run.result->err;
}

INSTANTIATE_TEST_SUITE_P(Cases, Sigterm, ::testing::ValuesIn(testsupport::all_busy_cases()),
                         [](const auto& info) { return testsupport::to_string(info.param); });

}  // namespace
