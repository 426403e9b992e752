// Tables read ahead (driver/early_tables.h): which are read, for which
// table they vouch, and when nothing is read ahead. Whether the runs they
// sieve stay the same is read_sieve_test's random runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/early_tables.h"
#include "driver/platform.h"
#include "test_util.h"
#include "text/reader.h"
#include "util/cores.h"

namespace natjoin::testing {
namespace {

table header_of(const std::string& line) {
  table t;
  parse_header(line, &t);
  return t;
}

std::vector<std::string> names(const std::vector<const table*>& tables) {
  std::vector<std::string> out;
  for (const table* t : tables) out.push_back(t->name);
  return out;
}

// Every input and block looked at, the map made before the constructor
// returns.
constexpr early_tables::settings kAtOnce = {.input_from = 0, .block_from = 0, .wait = true};

// A query line, then L(a,k) with 30 rows, then `rest`.
std::string input_with(const std::string& query, const std::string& rest) {
  std::string in = query + "\n\nL(a int,k int)\n";
  for (int i = 0; i < 30; ++i) in += std::to_string(i) + "," + std::to_string(i) + "\n";
  return in + "\n" + rest;
}

// Each small table is under a quarter of L's bytes; T is not selected, W
// shares no name with L.
const std::string kInput = input_with(
    "(L,S,M,W)", "T(a int)\n1\n\nS(k int,v int)\n1,x\n\nM(a int,b int)\n1,1\n\nW(z int)\n1\n");

TEST(EarlyTables, ReadsTheTablesThatVouchForALargerOneBeforeThem) {
  struct {
    const char* label;
    std::string query, rest;
    std::vector<std::string> for_l;  // the tables that vouch for L
  } cases[] = {
      // M(a,b) is ahead of L(a,k) in the join order; S(k,v) after it, and L
      // is not first.
      {"ahead in the join order", "(L,S,M,W)",
       "T(a int)\n1\n\nS(k int,v int)\n1,x\n\nM(a int,b int)\n1,1\n\nW(z int)\n1\n", {"M"}},
      // L is first and S second; X(k,v,y) is third.
      {"second where it is first", "(L,S,W,X)",
       "S(k int,v int)\n1,x\n\nW(z int)\n1\n\nX(k int,v int,y int)\n1,2,3\n", {"S"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    file_source file(input_with(c.query, c.rest));
        filter_rule rule;
    rule.source_ratio = 4;
    early_tables early(&file, c.query, rule, kAtOnce);
    EXPECT_EQ(early.read_ahead(), c.for_l.size());
    const std::vector<const table*> for_l = early.vouching(header_of("L(a int,k int)"));
    EXPECT_EQ(names(for_l), c.for_l);
    ASSERT_FALSE(for_l.empty());
    EXPECT_EQ(for_l[0]->rows.size(), 1u);  // read whole, and only its own block
    // The small tables, smaller than each other, vouch for none.
    for (const char* later : {"S(k int,v int)", "M(a int,b int)", "W(z int)"}) {
      EXPECT_TRUE(early.vouching(header_of(later)).empty());
    }
  }
}

TEST(EarlyTables, NothingIsReadAheadWhereItCannotPay) {
  struct {
    const char* label;
    bool positional;
    early_tables::settings at;
    filter_rule rule;
  } cases[] = {
      {"the input is not a file", false, kAtOnce, filter_rule()},
      {"the input is short", true,
       {.input_from = kInput.size() + 1, .block_from = 0, .wait = true}, filter_rule()},
      {"the input is long", true,
       {.input_from = 0, .input_to = kInput.size() - 1, .block_from = 0, .wait = true},
       filter_rule()},
      {"every block is short", true, {.input_from = 0, .block_from = 1000, .wait = true},
       filter_rule()},
      {"the small tables are not small enough", true, kAtOnce, filter_rule{true, 16, 0.25, 1024}},
      {"sieving is off", true, kAtOnce, filter_rule::never()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    file_source file(kInput);
    trickle_source stream(kInput);
    early_tables early(c.positional ? static_cast<byte_source*>(&file) : &stream, "(L,S,M,W)",
                       c.rule, c.at);
    EXPECT_EQ(early.read_ahead(), 0u);
    EXPECT_TRUE(early.vouching(header_of("L(a int,k int)")).empty());
    if (c.at.input_from > 0 || c.at.input_to < kInput.size() || !c.positional) {
      EXPECT_EQ(file.reads_at, 0u);
    }
  }
}

TEST(EarlyTables, AHeaderOtherThanTheMappedOneEndsTheReadingAhead) {
  file_source file(kInput);
  early_tables early(&file, "(L,S,M,W)", filter_rule::always(), kAtOnce);
  ASSERT_EQ(early.read_ahead(), 1u);
  EXPECT_TRUE(early.vouching(header_of("L(a int,k text)")).empty());
  EXPECT_TRUE(early.vouching(header_of("S(k int,v int)")).empty());
}

// A file whose reads at offsets wait until the test opens the gate.
class gated_file : public file_source {
 public:
  using file_source::file_source;
  long read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      opened_.wait(lock, [this] { return open_; });
    }
    return file_source::read_at(offset, buf, n);
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

// L first and S after it, which vouches for it, with the map held back at
// the gate until the test opens it: L's header comes before the map is
// ready.
struct gated_run {
  gated_file file{input_with("(L,S,W)", "S(k int,v int)\n1,x\n\nW(z int)\n1\n")};
  std::unique_ptr<early_tables> early;
  explicit gated_run(std::uint64_t wait_from = std::uint64_t{64} << 20) {
    filter_rule rule;
    rule.source_ratio = 4;
    early = std::make_unique<early_tables>(
        &file, "(L,S,W)", rule,
        early_tables::settings{.input_from = 0, .block_from = 0, .wait_from = wait_from});
    EXPECT_TRUE(early->vouching(header_of("L(a int,k int)")).empty());
  }
  // The helper, which the map's end joins, must not wait at the gate.
  ~gated_run() { file.open(); }
};

TEST(EarlyTables, AMapReadyAfterTheHeaderTellsOfItsTablesLate) {
  if (!has_two_cores()) GTEST_SKIP() << "the map is made at once on one core";
  gated_run run;
  std::vector<const table*> late;
  EXPECT_FALSE(run.early->late_vouching(&late));
  run.file.open();
  // Waits for the helper (a guard against a hang, not a measure of time).
  bool told = false;
  for (int i = 0; i < 20000 && !told; ++i) {
    told = run.early->late_vouching(&late);
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(told);
  EXPECT_EQ(names(late), std::vector<std::string>{"S"});
  EXPECT_FALSE(run.early->late_vouching(&late));  // told once
  EXPECT_TRUE(run.early->vouching(header_of("S(k int,v int)")).empty());
  EXPECT_FALSE(run.early->late_vouching(&late));  // S was read after the map was ready
}

TEST(EarlyTables, ATableHoldingManyRowsWaitsForTheMap) {
  if (!has_two_cores()) GTEST_SKIP() << "the map is made at once on one core";
  gated_run run(1000);
  std::vector<const table*> late;
  EXPECT_FALSE(run.early->late_vouching(999, &late));  // below wait_from: does not wait
  // The map can only be made once the gate opens, a little later.
  std::thread opener([&run] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run.file.open();
  });
  const bool told = run.early->late_vouching(1000, &late);
  opener.join();
  ASSERT_TRUE(told);
  EXPECT_EQ(names(late), std::vector<std::string>{"S"});
}

TEST(EarlyTables, GivingUpBeforeTheMapIsReadyLeavesNothingVouching) {
  if (!has_two_cores()) GTEST_SKIP() << "the map is made at once on one core";
  gated_run run(1000);
  run.early->give_up();
  run.file.open();
  std::vector<const table*> late;
  EXPECT_FALSE(run.early->late_vouching(1000, &late));  // waits for the helper to stop
  EXPECT_EQ(run.early->read_ahead(), 0u);
  EXPECT_LE(run.file.reads_at, 1u);  // the read it waited in at the gate, no more
  EXPECT_TRUE(run.early->vouching(header_of("S(k int,v int)")).empty());
}

TEST(EarlyTables, AFileReadAtOffsetsKeepsItsPlaceForReading) {
  scratch dir;
  write_file(dir.path("in.txt"), "0123456789");
  platform::file_identity id;
  std::string reason;
  std::unique_ptr<byte_source> src = platform::open_input(dir.path("in.txt"), &id, &reason);
  ASSERT_TRUE(src);
  ASSERT_TRUE(src->positional());
  char buf[16] = {};
  ASSERT_EQ(src->read(buf, 3), 3);
  ASSERT_EQ(src->read_at(6, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(src->read_at(10, buf, sizeof buf), 0);
  ASSERT_EQ(src->read(buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 7), "3456789");
}

}  // namespace
}  // namespace natjoin::testing
