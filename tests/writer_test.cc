#include "text/writer.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/platform.h"
#include "driver/progress.h"
#include "test_util.h"
#include "text/record_ends.h"
#include "util/thread_pool.h"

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
  for (int i = 0; i < 30000; ++i) {
    std::string v = std::to_string(i);
    t.rows.push_back({v, std::string(i % 300, 'p')});
    expected += v + "," + std::string(i % 300, 'p') + "\n";
  }
  t.rows.push_back({"", big});
  expected += "," + big + "\n";
  std::string text = output_text([&](output& out) { write_table(t, out); });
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
    EXPECT_TRUE(!w.empty() && w.back() == '\n') << "a write ends inside a line";
    got += w;
  }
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
    unsigned writers() const override { return 3; }
    int write_at(std::uint64_t at, const char* data, std::size_t n, std::size_t* kept) override {
      calls += "write_at " + std::to_string(at) + ":" + std::string(data, n);
      *kept = 1;
      return ENOSPC;
    }
    bool settle(std::uint64_t size) override {
      calls += " settle " + std::to_string(size);
      return true;
    }
    std::string way() const override { return "by hand"; }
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
  EXPECT_EQ(counted.writers(), 3u);
  EXPECT_EQ(counted.way(), "by hand");
  // Rows at offsets count from where the result starts.
  progress.result_start = 6;
  std::size_t kept = 0;
  EXPECT_EQ(counted.write_at(4, "c\nd\ne\n", 6, &kept), ENOSPC);
  EXPECT_EQ(kept, 1u);
  EXPECT_TRUE(counted.settle(5));
  EXPECT_EQ(file.calls, "prepare cut write:a\nb\nwrite_at 4:c\nd\ne\n settle 5");
  EXPECT_EQ(progress.result_rows, 4u);
}

// A sink written at offsets by several threads, as a file on tmpfs is: it
// keeps the bytes at their places, which of them were written, how many
// writes were in progress at once, and where it was settled. A write that
// reaches byte `fail_at` writes the bytes before it and fails there with
// ENOSPC, keeping them up to their last line end; each write first waits
// `delay`, so that several are in progress at once.
class offset_sink : public byte_sink {
 public:
  explicit offset_sink(unsigned writers, std::uint64_t fail_at = UINT64_MAX,
                       std::chrono::microseconds delay = std::chrono::microseconds(0))
      : writers_(writers), fail_at_(fail_at), delay_(delay) {}
  bool write(const char*, std::size_t) override {
    ADD_FAILURE() << "write() on a sink written at offsets";
    return false;
  }
  unsigned writers() const override { return writers_; }
  int write_at(std::uint64_t at, const char* data, std::size_t n, std::size_t* kept) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_EQ(settles_, 0) << "a write after the sink was settled";
      most_at_once_ = std::max(most_at_once_, ++at_once_);
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    const std::size_t put =
        at + n <= fail_at_ ? n : static_cast<std::size_t>(at >= fail_at_ ? 0 : fail_at_ - at);
    std::lock_guard<std::mutex> lock(mu_);
    --at_once_;
    ++writes_;
    if (bytes_.size() < at + put) {
      bytes_.resize(at + put, '\0');
      written_.resize(at + put, false);
    }
    for (std::size_t i = 0; i < put; ++i) {
      EXPECT_FALSE(written_[at + i]) << "byte " << at + i << " written twice";
      bytes_[at + i] = data[i];
      written_[at + i] = true;
    }
    if (put == n) {
      *kept = n;
      return 0;
    }
    *kept = last_record_end(std::string_view(data, put), false);
    return ENOSPC;
  }
  bool settle(std::uint64_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++settles_;
    settled_ = size;
    return true;
  }

  std::size_t writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Once the output has stopped: what the file holds. Every byte of it
  // was written; it was settled once.
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(settles_, 1);
    EXPECT_LE(settled_, bytes_.size());
    const std::size_t n = std::min<std::size_t>(settled_, bytes_.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!written_[i]) {
        ADD_FAILURE() << "byte " << i << " of " << n << " never written";
        break;
      }
    }
    return bytes_.substr(0, n);
  }
  unsigned most_at_once() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_at_once_;
  }

 private:
  const unsigned writers_;
  const std::uint64_t fail_at_;
  const std::chrono::microseconds delay_;
  std::mutex mu_;
  std::string bytes_;
  std::vector<bool> written_;
  unsigned at_once_ = 0, most_at_once_ = 0;
  std::size_t writes_ = 0;
  int settles_ = 0;
  std::uint64_t settled_ = 0;
};

// Line i of the tests' outputs, `width` wide where it is not 0.
std::string numbered_line(std::size_t i, std::size_t width) {
  std::string line = "line " + std::to_string(i) + " ";
  line.resize(std::max(line.size(), width == 0 ? i % 300 : width), 'x');
  return line;
}

// Writers at offsets write the bytes one writer writes, in their places,
// whatever the lines' sizes (around and beyond a chunk) and the writers,
// with the lines of a chunk being filled written at the interval too.
TEST(Output, WritersAtOffsetsWriteWhatOneWriterWrites) {
  struct shape {
    const char* label;
    std::size_t lines;
    std::size_t width;  // 0: from 0 to 300 bytes, by line
  };
  const shape shapes[] = {
      {"nothing", 0, 0},
      {"one line", 1, 5},
      {"short lines", 60000, 0},
      {"lines near a chunk's size", 9, output::kChunkSize - 3},
      {"lines over a chunk's size", 4, 2 * output::kChunkSize + 11},
  };
  for (unsigned writers : {2u, 3u, 8u}) {
    for (const shape& sh : shapes) {
      SCOPED_TRACE(std::string(sh.label) + ", " + std::to_string(writers) + " writers");
      string_sink one;
      offset_sink many(writers);
      {
        output reference(&one);
        output out(&many, "\n", std::chrono::milliseconds(1));
        for (std::size_t i = 0; i < sh.lines; ++i) {
          const std::string line = numbered_line(i, sh.width);
          reference.write_line(line);
          out.write_line(line);
          // Pauses, so that the lines of a chunk being filled are written at
          // the interval, and the rest of that chunk later.
          if (i % 20000 == 19999) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        EXPECT_TRUE(reference.finish());
        EXPECT_TRUE(out.finish());
      }
      EXPECT_TRUE(many.text() == one.text) << first_difference(many.text(), one.text);
    }
  }
}

// A failed write stops the output where its bytes stop being whole: at the
// last line end before the failure, though later chunks were written
// meanwhile by the other writers.
TEST(Output, WritersAtOffsetsStopAtTheLastLineEndBeforeAFailure) {
  std::string want;
  for (std::size_t i = 0; want.size() < 6 * output::kChunkSize; ++i) {
    want += numbered_line(i, 0) + "\n";
  }
  const std::uint64_t chunk = output::kChunkSize;
  // The first chunk's end: the second starts at the first line end after
  // a chunk's worth of lines that fits.
  const std::uint64_t first_end = want.rfind('\n', chunk - 1) + 1;
  struct fail_case {
    const char* label;
    std::uint64_t at;
  };
  const fail_case cases[] = {
      {"at the first byte", 0},
      {"inside the first line", 3},
      {"inside the third chunk", 2 * chunk + 4321},
      {"where the second chunk starts", first_end},
      {"inside the last line", want.size() - 2},
  };
  for (const fail_case& c : cases) {
    SCOPED_TRACE(c.label);
    offset_sink sink(4, c.at, std::chrono::microseconds(300));
    {
      output out(&sink);
      for (std::size_t i = 0, at = 0; at < want.size(); ++i) {
        const std::string line = numbered_line(i, 0);
        out.write_line(line);
        at += line.size() + 1;
      }
      EXPECT_FALSE(out.finish());
      EXPECT_EQ(out.error(), ENOSPC);
    }
    const std::size_t stop = c.at == 0 ? 0 : want.rfind('\n', c.at - 1) + 1;
    const std::string got = sink.text();
    EXPECT_EQ(got.size(), stop);
    EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << first_difference(got, want);
  }
}

// A signal's flush_and_stop() while the writers are busy and the producer
// goes on: the output settles at a line end, every line before it written.
TEST(Output, WritersAtOffsetsFlushAndStopAtALineEnd) {
  offset_sink sink(4, UINT64_MAX, std::chrono::microseconds(500));
  std::atomic<bool> done{false};
  {
    output out(&sink);
    std::thread producer([&] {
      for (std::size_t i = 0; !done; ++i) out.write_line(numbered_line(i, 0));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sink.writes() < 12 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(out.flush_and_stop(std::chrono::seconds(10), std::chrono::seconds(1)));
    const std::string got = sink.text();
    done = true;
    producer.join();
    out.finish();
    EXPECT_GT(sink.most_at_once(), 1u) << "the writers never wrote at once";
    ASSERT_GT(got.size(), 0u);
    EXPECT_EQ(got.back(), '\n');
    std::string want;
    for (std::size_t i = 0; want.size() < got.size(); ++i) want += numbered_line(i, 0) + "\n";
    EXPECT_TRUE(want == got) << first_difference(got, want);
  }
}

// An output file on tmpfs that the run opens itself is written at offsets,
// and holds the bytes one writer writes.
TEST(Output, AFileOnTmpfsIsWrittenAtOffsetsWithTheSameBytes) {
  struct statfs fs;
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) {
    GTEST_SKIP() << "/dev/shm is not tmpfs here";
  }
  if (platform::address_space_limit() != 0) GTEST_SKIP() << "an address-space limit binds";
  thread_pool::configure(4);
  if (thread_pool::shared().size() < 3) GTEST_SKIP() << "fewer than 3 threads to be had";
  char dir[] = "/dev/shm/natjoin-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/out.txt";
  // An earlier output, longer than this one, is emptied first.
  write_file(path, std::string(9 << 20, '#'));
  platform::file_identity none;
  bool same = false;
  std::string reason;
  std::unique_ptr<byte_sink> sink = platform::open_output(path, none, &same, &reason);
  ASSERT_TRUE(sink) << reason;
  EXPECT_GT(sink->writers(), 1u);
  EXPECT_NE(sink->way().find("threads store it at its offsets"), std::string::npos) << sink->way();
  std::string want;
  {
    output out(sink.get(), "\n", std::chrono::milliseconds(1));
    for (std::size_t i = 0; want.size() < (5 << 20); ++i) {
      const std::string line = numbered_line(i, i % 1000 == 0 ? 100000 : 0);
      out.write_line(line);
      want += line + "\n";
    }
    EXPECT_TRUE(out.finish());
  }
  EXPECT_TRUE(sink->close());
  sink.reset();
  const std::string got = read_file(path);
  EXPECT_TRUE(got == want) << first_difference(got, want);
  remove_tree(dir);
}

}  // namespace
}  // namespace natjoin::testing
