#include "text/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/progress.h"
#include "test_util.h"

namespace natjoin::testing {
namespace {

struct write_case {
  std::string label;
  plain_table t;
  std::string text;
};

TEST(WriteTable, WritesHeaderAndRowsInCanonicalForm) {
  const std::vector<write_case> cases = {
      {"a join result",
       {"result",
        {{"a", "int"}, {"b", "int"}, {"c", "char(10)"}},
        {{"1", "2", "'x,y'"}, {"3", "4", "z"}}},
       "result(a int,b int,c char(10))\n1,2,'x,y'\n3,4,z\n"},
      {"the empty table", {}, "()\n"},
      {"no descriptors, rows with no values", {"R", {}, {{}, {}}}, "R()\n\n\n"},
      {"an empty type is written as the name and one space",
       {"W", {{"a", ""}, {"b", "x"}}, {}},
       "W(a ,b x)\n"},
      {"an empty name and descriptor", {"", {{"", ""}}, {}}, "( )\n"},
      {"names are written as stored", {"V ", {{",b", "int"}}, {}}, "V (,b int)\n"},
      {"a row with no values is an empty line",
       {"R", {{"a", "int"}}, {{"1"}, {}, {"2"}}},
       "R(a int)\n1\n\n2\n"},
      {"empty values",
       {"R", {{"a", "t"}, {"b", "t"}}, {{"", ""}, {""}, {"a", ""}, {"", "b"}}},
       "R(a t,b t)\n,\n\na,\n,b\n"},
      {"values keep their quotes and inner commas",
       {"R", {{"a", "t"}}, {{"'x,y'"}, {"'x"}}},
       "R(a t)\n'x,y'\n'x\n"},
      {"every value a row holds, whatever the descriptor count",
       {"R", {{"a", "int"}}, {{"1"}, {"1", "2", "3"}}},
       "R(a int)\n1\n1,2,3\n"},
      {"bytes as stored",
       {"R", {{"a", "t"}}, {{std::string("\0\r\x1a\xff", 4)}}},
       std::string("R(a t)\n\0\r\x1a\xff\n", 12)},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.label);
    const table t = from_plain(c.t);
    const table before = t;
    std::string text = output_text([&](output& out) { write_table(t, out); });
    EXPECT_EQ(escape(text), escape(c.text));
    EXPECT_EQ(t, before);
    EXPECT_EQ(header_line(t) + "\n", c.text.substr(0, c.text.find('\n') + 1));
  }
}

TEST(WriteTable, WindowsLineEnds) {
  const table t = make_table("R", {{"a", "int"}}, {{"1"}, {}});
  EXPECT_EQ(output_text([&](output& out) { write_table(t, out); }, "\r\n"),
            "R(a int)\r\n1\r\n\r\n");
}

TEST(WriteTable, LongValuesAndManyRows) {
  // Rows larger than the output's chunks, and more rows than fit in one.
  table t = make_table("R", {{"a", "t"}, {"b", "t"}});
  std::string expected = "R(a t,b t)\n";
  const std::string big(3 * output::kChunkSize + 17, 'v');
  t.rows.push_back({big, "x"});
  expected += big + ",x\n";
  // The second value's length cycles from 0 to 299, so row ends fall at shifting places within the
  // chunks.
  for (int i = 0; i < 30000; ++i) {
    std::string v = std::to_string(i);
    t.rows.push_back({v, std::string(i % 300, 'p')});
    expected += v + "," + std::string(i % 300, 'p') + "\n";
  }
  t.rows.push_back({"", big});
  expected += "," + big + "\n";
  std::string text = output_text([&](output& out) { write_table(t, out); });
  // The texts run to megabytes: sizes are compared first, and EXPECT_TRUE keeps a mismatch from
  // printing both.
  ASSERT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text == expected) << "the written text differs";
}

// What a reader watching the file can see between two writes: every write
// the sink gets is whole lines, those handed over in full chunks and those
// written at the interval alike.
TEST(Output, EveryWriteEndsAtALineEnd) {
  struct recording_sink : byte_sink {
    bool write(const char* data, std::size_t n) override {
      writes.emplace_back(data, n);
      return true;
    }
    std::vector<std::string> writes;
  };
  recording_sink sink;
  std::string want;
  {
    output out(&sink, "\n", std::chrono::milliseconds(1));
    for (int i = 0; i < 200000; ++i) {
      std::string line = "row " + std::to_string(i) + std::string(i % 97, 'x');
      out.write_line(line);
      want += line + "\n";
      // Pauses, so that the writer writes at its interval too.
      if (i % 20000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out.finish();
  }
  std::string got;
  for (const std::string& w : sink.writes) {
    // Testing for empty first keeps back() from being called on an empty string, and makes an
    // empty write fail too.
    EXPECT_TRUE(!w.empty() && w.back() == '\n') << "a write ends inside a line";
    got += w;
  }
  // One single write of everything would pass the loop above, so this makes sure the output really
  // was split.
  EXPECT_GT(sink.writes.size(), 10u);
  EXPECT_TRUE(got == want);
}

// A sink that records its writes and whose prepare() waits until opened,
// then fails with `err` when that is not 0.
class gated_sink : public byte_sink {
 public:
  explicit gated_sink(int err = 0) : err_(err) {}
  bool prepare() override {
    std::unique_lock<std::mutex> lock(mu_);
    ++prepares;
    writes_before_prepare = writes.size();
    opened_.wait(lock, [this] { return open_; });
    return err_ == 0;
  }
  bool write(const char* data, std::size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes.emplace_back(data, n);
    return true;
  }
  int error() const override { return err_; }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    opened_.notify_all();
  }
  // Read once the output has finished.
  int prepares = 0;
  std::size_t writes_before_prepare = 0;
  std::vector<std::string> writes;

 private:
  int err_;
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

// While the sink is made ready (an old output file being emptied), the
// producer goes on composing its first chunks, and no line reaches the
// sink before prepare() has returned; a failure there fails the output.
TEST(Output, TheProducerGoesOnWhileTheSinkIsMadeReady) {
  struct test_case {
    const char* label;
    int err;            // prepare()'s failure, or 0
    std::size_t lines;  // lines composed while prepare() waits
  };
  const test_case cases[] = {
      {"ready", 0, 200000},
      {"ready, nothing written", 0, 0},
      {"failing", EACCES, 200000},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.label);
    gated_sink sink(c.err);
    std::string want;
    for (std::size_t i = 0; i < c.lines; ++i) want += "line " + std::to_string(i) + "\n";
    // About 2.3 MB: more than one chunk, within the queue.
    ASSERT_LT(want.size(), output::kMaxQueued * output::kChunkSize);
    {
      output out(&sink, "\n", std::chrono::milliseconds(1));
      std::atomic<bool> composed{false};
      std::thread producer([&] {
        for (std::size_t i = 0; i < c.lines; ++i) out.write_line("line " + std::to_string(i));
        composed = true;
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!composed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_TRUE(composed) << "the producer waited for the sink";
      sink.open();
      producer.join();
      EXPECT_EQ(out.finish(), c.err == 0);
      EXPECT_EQ(out.error(), c.err);
    }
    EXPECT_EQ(sink.prepares, 1);
    EXPECT_EQ(sink.writes_before_prepare, 0u);
    std::string got;
    for (const std::string& w : sink.writes) got += w;
    EXPECT_TRUE(got == (c.err == 0 ? want : "")) << got.size() << " bytes written";
  }
}

// The sink that counts result rows for the progress line stands between
// the output and the file: what the output asks of the file reaches it.
TEST(Output, TheProgressLinesCountingSinkPassesEveryRequestOn) {
  struct recording_sink : byte_sink {
    bool prepare() override {
      calls += "prepare ";
      return false;
    }
    bool write(const char* data, std::size_t n) override {
      calls += "write:" + std::string(data, n);
      return true;
    }
    int error() const override { return EDQUOT; }
    void cut_at_line_end() override { calls += "cut "; }
    std::string calls;
  };
  recording_sink file;
  run_progress progress;
  progress.result_start = 0;
  counting_sink counted(&file, &progress);
  EXPECT_FALSE(counted.prepare());
  counted.cut_at_line_end();
  EXPECT_TRUE(counted.write("a\nb\n", 4));
  EXPECT_EQ(counted.error(), EDQUOT);
  EXPECT_EQ(file.calls, "prepare cut write:a\nb\n");
  EXPECT_EQ(progress.result_rows, 2u);
}

}  // namespace
}  // namespace natjoin::testing
