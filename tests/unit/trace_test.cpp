// The event trace: records in a ring mapped from a file, readable as text in their order even
// once the ring has wrapped round, and nothing at all while no trace is open.
#include "platform/pc/trace.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "e2e/e2e_kit.h"

namespace {

namespace trace = platform::trace;

TEST(Trace, RingKeepsTheNewestRecordsInOrder) {
  e2e::TempDir dir;
  const std::string path = (dir / "t.trace").string();
  ASSERT_TRUE(trace::open(path));
  const size_t total = trace::kRecords + 10;
  for (size_t i = 0; i < total; ++i)
    trace::record(trace::Event::rbr_data, 1000, -static_cast<int64_t>(i));
  trace::close();
  trace::record(trace::Event::key, 1);  // a closed trace takes nothing

  EXPECT_EQ(e2e::fs::file_size(path), trace::kRecords * trace::kRecordSize);
  std::istringstream lines(e2e::trace_tail(path, 3));
  for (size_t i = total - 3; i < total; ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream fields(line);
    uint64_t sequence = 0;
    int64_t stamp = 0, a = 0, b = 0;
    std::string name;
    fields >> sequence >> stamp >> name >> a >> b;
    EXPECT_EQ(sequence, i + 1) << line;
    EXPECT_GT(stamp, 0) << line;
    EXPECT_EQ(name, "rbr-data") << line;
    EXPECT_EQ(a, 1000) << line;
    EXPECT_EQ(b, -static_cast<int64_t>(i)) << line;
  }
  std::string extra;
  EXPECT_FALSE(std::getline(lines, extra)) << extra;
}

TEST(Trace, OffWithoutTheVariableAndOnWithIt) {
  e2e::TempDir dir;
  ::unsetenv("BRIVO_TRACE");
  EXPECT_TRUE(trace::open_from_environment());
  EXPECT_FALSE(trace::enabled);
  const std::string path = (dir / "env.trace").string();
  ::setenv("BRIVO_TRACE", path.c_str(), 1);
  EXPECT_TRUE(trace::open_from_environment());
  EXPECT_TRUE(trace::enabled);
  trace::record(trace::Event::timeout, 12, 34);
  trace::close();
  ::unsetenv("BRIVO_TRACE");
  EXPECT_NE(e2e::trace_tail(path, 5).find(" timeout 12 34"), std::string::npos);
  // A path that cannot be made leaves the trace off.
  EXPECT_FALSE(trace::open((dir / "no" / "such" / "dir").string()));
  EXPECT_FALSE(trace::enabled);
}

// Under a file size limit smaller than the ring the trace stays off, rather than the process
// ending with SIGXFSZ as the ring is made.
TEST(Trace, FileSizeLimitBelowTheRingLeavesItOff) {
  e2e::TempDir dir;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool opened = trace::open((dir / "limited.trace").string());
  ::setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(trace::enabled);
}

}  // namespace
