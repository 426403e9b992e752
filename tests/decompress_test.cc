// Compressed input: the signatures, the decoding source on its own (every
// format, piece by piece, cut short, damaged), and the binary reading
// compressed files and standard input in both modes.
#include "text/decompress.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace natjoin::testing {
namespace {

const compression kFormats[] = {compression::gzip, compression::bzip2, compression::xz,
                                compression::zstd};

// `text` compressed as one member (stream, frame) of format c, made with
// the libraries' own encoders.
std::string compressed(compression c, const std::string& text) {
  std::string out(text.size() + text.size() / 2 + 4096, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  auto* src = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
  std::size_t made = 0;
  switch (c) {
    case compression::gzip: {
      isal_zstream z;
      isal_deflate_init(&z);
      z.gzip_flag = IGZIP_GZIP;
      z.end_of_stream = 1;
      z.next_in = src;
      z.avail_in = static_cast<std::uint32_t>(text.size());
      z.next_out = dst;
      z.avail_out = static_cast<std::uint32_t>(out.size());
      while (z.internal_state.state != ZSTATE_END) {
        if (isal_deflate(&z) != COMP_OK) ADD_FAILURE() << "isal_deflate";
      }
      made = z.total_out;
      break;
    }
    case compression::bzip2: {
      unsigned n = static_cast<unsigned>(out.size());
      EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(text.data()),
                                         static_cast<unsigned>(text.size()), 1, 0, 0),
                BZ_OK);
      made = n;
      break;
    }
    case compression::xz:
      EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, src, text.size(), dst, &made,
                                        out.size()),
                LZMA_OK);
      break;
    case compression::zstd:
      made = ZSTD_compress(dst, out.size(), text.data(), text.size(), 3);
      EXPECT_EQ(ZSTD_isError(made), 0u);
      break;
    case compression::none:
      return text;
  }
  out.resize(made);
  return out;
}

// Text that compresses, of about n bytes, in lines.
std::string sample_text(std::size_t n) {
  std::string s;
  for (unsigned i = 0; s.size() < n; ++i) {
    s += std::to_string(i * 2654435761u % 100000) + ",row " + std::to_string(i) + ",x\n";
  }
  return s;
}

struct read_back {
  std::string bytes;
  int error = 0;  // 0: read to the end
};

// Reads everything from src in reads of `step` bytes.
read_back read_all(byte_source& src, std::size_t step = 4096) {
  read_back r;
  std::vector<char> buf(step);
  for (;;) {
    const long got = src.read(buf.data(), step);
    if (got < 0) {
      r.error = src.error();
      return r;
    }
    if (got == 0) return r;
    r.bytes.append(buf.data(), static_cast<std::size_t>(got));
  }
}

// Decodes `bytes` handed over as a pipe would (`piece` bytes a read) or as
// a regular file.
read_back decode(const std::string& bytes, bool positional, std::size_t piece = 1 << 16,
                 std::size_t step = 4096) {
  std::unique_ptr<byte_source> raw;
  if (positional) {
    raw = std::make_unique<file_source>(bytes, piece);
  } else {
    raw = std::make_unique<trickle_source>(bytes, piece);
  }
  std::unique_ptr<byte_source> src = decoded_input(std::move(raw));
  return read_all(*src, step);
}

std::string name(compression c) { return compression_name(c); }

// A regular file whose bytes from `limit` on cannot be read, by read() or
// at an offset.
class failing_file_source : public byte_source {
 public:
  failing_file_source(std::string bytes, std::size_t limit, int err)
      : bytes_(std::move(bytes)), limit_(limit), err_(err) {}
  long read(char* buf, std::size_t n) override {
    const long r = read_at(pos_, buf, n);
    if (r > 0) pos_ += static_cast<std::size_t>(r);
    return r;
  }
  int error() const override { return err_; }
  std::size_t size_hint() const override { return bytes_.size(); }
  bool positional() const override { return true; }
  long read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    if (offset >= limit_) return -1;
    const std::size_t k = std::min<std::size_t>(n, limit_ - offset);
    std::memcpy(buf, bytes_.data() + offset, k);
    return static_cast<long>(k);
  }

 private:
  std::string bytes_;
  std::size_t limit_;
  int err_;
  std::size_t pos_ = 0;
};

TEST(Decompress, SignaturesAreTheFormatsAndNoText) {
  struct signature_case {
    std::string head;
    compression want;
  };
  const std::string bz_block = std::string("BZh9") + "\x31\x41\x59\x26\x53\x59";
  const std::vector<signature_case> cases = {
      {std::string("\x1f\x8b\x08\x00", 4), compression::gzip},
      {"\x1f\x8b", compression::gzip},
      {"\x1f", compression::none},
      {std::string("\xfd"
                   "7zXZ\0\0\x04",
                   8),
       compression::xz},
      {"\xfd"
       "7zXZ",
       compression::none},  // the sixth byte, a NUL, is missing
      {"\x28\xb5\x2f\xfd\x20", compression::zstd},
      {"\x28\xb5\x2f", compression::none},
      {"\x5a\x2a\x4d\x18....", compression::zstd},  // a skippable frame
      {"\x6a\x2a\x4d\x18....", compression::none},
      {bz_block, compression::bzip2},
      {std::string("BZh1") + "\x17\x72\x45\x38\x50\x90", compression::bzip2},  // empty
      {"BZh9,name,city\n", compression::none},  // a CSV header, not a stream
      {"BZh0" + bz_block.substr(4), compression::none},
      {bz_block.substr(0, 9), compression::none},
      {"(R,S)\n", compression::none},
      {"", compression::none},
  };
  for (const signature_case& c : cases) {
    EXPECT_EQ(detect_compression(c.head), c.want) << escape(c.head);
    // Every start of a signature may go on to be one.
    if (c.want != compression::none) {
      for (std::size_t n = 0; n < std::min<std::size_t>(c.head.size(), 4); ++n) {
        EXPECT_TRUE(may_start_signature(c.head.substr(0, n))) << escape(c.head.substr(0, n));
      }
    }
  }
  // Text is told once a byte misses: "(" may start zstd's signature.
  for (const std::string& head :
       {std::string("(R"), std::string("a"), std::string("BZx"), std::string("BZh0"),
        std::string("\x1f\x8c"), bz_block.substr(0, 5) + "x"}) {
    EXPECT_FALSE(may_start_signature(head)) << escape(head);
  }
}

// Counts the reads of a trickle.
class counting_trickle : public trickle_source {
 public:
  using trickle_source::trickle_source;
  long read(char* buf, std::size_t n) override {
    ++reads;
    return trickle_source::read(buf, n);
  }
  int reads = 0;
};

TEST(Decompress, UncompressedTextIsHandedOnFromItsFirstRead) {
  // A terminal hands a line a read: the line is not held back for more.
  auto* raw = new counting_trickle("(R)\n\nR(a int)\n1\n", 4);
  std::unique_ptr<byte_source> src = decoded_input(std::unique_ptr<byte_source>(raw));
  char buf[64];
  EXPECT_EQ(src->read(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "(R)\n");
  EXPECT_EQ(raw->reads, 1);
}

TEST(Decompress, EveryFormatDecodesPieceByPieceFromPipesAndFiles) {
  // Past several blocks of the decoding thread's ring, and tiny inputs.
  const std::vector<std::string> texts = {"", "a\n", "(R,S)\n\nR(a int)\n1\n",
                                          sample_text(5 << 20)};
  for (compression c : kFormats) {
    for (const std::string& text : texts) {
      const std::string z = compressed(c, text);
      for (bool positional : {false, true}) {
        SCOPED_TRACE(name(c) + " of " + std::to_string(text.size()) + " bytes" +
                     (positional ? ", a file" : ", a pipe"));
        const read_back whole = decode(z, positional);
        EXPECT_EQ(whole.error, 0) << decode_error_text(whole.error);
        EXPECT_TRUE(whole.bytes == text) << first_difference(whole.bytes, text);
        if (text.size() < 100) {
          // A byte a read, and reads of a few bytes.
          const read_back small = decode(z, positional, 1, 3);
          EXPECT_EQ(small.error, 0);
          EXPECT_EQ(small.bytes, text);
        }
      }
    }
  }
}

TEST(Decompress, MembersStreamsAndFramesOneAfterTheOther) {
  const std::string a = sample_text(3000);
  const std::string b = "tail line\n";
  for (compression c : kFormats) {
    SCOPED_TRACE(name(c));
    // The second member empty, then one with bytes: an empty member ends
    // nothing.
    const std::string z = compressed(c, a) + compressed(c, "") + compressed(c, b);
    for (bool positional : {false, true}) {
      const read_back r = decode(z, positional, 7);
      EXPECT_EQ(r.error, 0) << decode_error_text(r.error);
      EXPECT_EQ(r.bytes, a + b);
    }
  }
}

// xz in blocks, as xz -T writes it: several blocks are decoded side by side.
std::string xz_in_blocks(const std::string& text, std::uint64_t block_size) {
  lzma_mt mt{};
  mt.threads = 2;
  mt.block_size = block_size;
  mt.preset = 1;
  mt.check = LZMA_CHECK_CRC64;
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_stream_encoder_mt(&s, &mt), LZMA_OK);
  std::string out(text.size() + text.size() / 2 + 4096, '\0');
  s.next_in = reinterpret_cast<const std::uint8_t*>(text.data());
  s.avail_in = text.size();
  s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  s.avail_out = out.size();
  while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {
  }
  out.resize(s.total_out);
  lzma_end(&s);
  return out;
}

TEST(Decompress, XzBlocksDecodeSideBySideAndInOrder) {
  const std::string text = sample_text(6 << 20);
  const std::string z = xz_in_blocks(text, 256 << 10);
  for (bool positional : {false, true}) {
    const read_back r = decode(z, positional, 4096);
    EXPECT_EQ(r.error, 0) << decode_error_text(r.error);
    EXPECT_TRUE(r.bytes == text) << first_difference(r.bytes, text);
  }
  for (std::size_t cut : {z.size() / 3, z.size() - 20}) {
    const read_back r = decode(z.substr(0, cut), false);
    EXPECT_EQ(decode_error_text(r.error), "truncated xz data") << cut;
    EXPECT_EQ(r.bytes, text.substr(0, r.bytes.size()));
  }
}

TEST(Decompress, CutShortDamagedOrFollowedByOtherBytesIsAReadError) {
  const std::string text = sample_text(20000);
  for (compression c : kFormats) {
    SCOPED_TRACE(name(c));
    const std::string z = compressed(c, text);
    const std::string truncated = "truncated " + name(c) + " data";
    const std::string corrupt = "corrupt " + name(c) + " data";
    // Every cut from where the signature is whole: the bytes decoded come,
    // then the failure, never an end.
    for (std::size_t n = kSignatureBytes; n < z.size(); n += n < 64 ? 1 : 97) {
      const read_back r = decode(z.substr(0, n), n % 2 == 0, 5);
      ASSERT_EQ(decode_error_text(r.error), truncated) << "cut at " << n << " of " << z.size();
      EXPECT_EQ(r.bytes, text.substr(0, r.bytes.size()));
    }
    // A byte changed inside the data.
    std::string damaged = z;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    EXPECT_EQ(decode_error_text(decode(damaged, false).error), corrupt);
    // Bytes after the last member that start none: corrupt, or too short
    // for the header they might start.
    for (const std::string& tail :
         {std::string("garbage\n"), std::string(1, '\0'), std::string(600, 'x')}) {
      const std::string told = decode_error_text(decode(z + tail, true).error);
      EXPECT_TRUE(told == corrupt || told == truncated) << escape(tail) << ": " << told;
    }
  }
}

TEST(Decompress, UncompressedInputIsReadAsItStands) {
  // A regular file is handed back itself: its reading does not change.
  auto* file = new file_source("(R,S)\n");
  std::unique_ptr<byte_source> raw(file);
  std::unique_ptr<byte_source> same = decoded_input(std::move(raw));
  EXPECT_EQ(same.get(), file);
  EXPECT_EQ(same->size_hint(), 6u);
  // From a pipe the first bytes are read to tell, then handed out first.
  const std::string bz_text = "BZh9,name\n1,2\n";
  for (const std::string& text :
       {std::string(), std::string("x"), std::string("\x1f"), bz_text, sample_text(100000)}) {
    const read_back r = decode(text, false, 3);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.bytes, text);
  }
}

TEST(Decompress, TheInputsOwnReadFailureKeepsItsErrorNumber) {
  const std::string z = compressed(compression::zstd, sample_text(50000));
  for (std::size_t fail_after : {std::size_t{4}, z.size() / 2}) {
    std::unique_ptr<byte_source> src =
        decoded_input(std::make_unique<trickle_source>(z, 1000, fail_after, EIO));
    const read_back r = read_all(*src);
    EXPECT_EQ(r.error, EIO);
    EXPECT_EQ(decode_error_text(r.error), "");
  }
  const std::unique_ptr<byte_source> plain =
      decoded_input(std::make_unique<trickle_source>("abc", 1, 0, EACCES));
  char c;
  EXPECT_EQ(plain->read(&c, 1), -1);
  EXPECT_EQ(plain->error(), EACCES);
  // A failure among the bytes read to tell the format: the bytes before
  // it come first, from a pipe and from a file alike.
  const std::string text = "(R,S)\n\nR(a int)\n";
  for (bool positional : {false, true}) {
    std::unique_ptr<byte_source> raw;
    if (positional) {
      raw = std::make_unique<failing_file_source>(text, 6, EIO);
    } else {
      raw = std::make_unique<trickle_source>(text, 4, 6, EIO);
    }
    std::unique_ptr<byte_source> src = decoded_input(std::move(raw));
    const read_back r = read_all(*src);
    EXPECT_EQ(r.error, EIO) << positional;
    EXPECT_EQ(r.bytes, text.substr(0, 6)) << positional;
  }
}

// The binary, end to end.
class CompressedInput : public ::testing::Test {
 protected:
  scratch dir_;
  std::string path(const std::string& name) const { return dir_.path(name); }
};

// Runs natjoin with its standard input a pipe that a thread fills with
// `bytes` (a pipe cannot be read at offsets, as a regular file can).
process_result run_with_piped_stdin(const std::vector<std::string>& args, const std::string& bytes,
                                    const std::string& fifo) {
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // Close-on-exec: the run must not hold the pipe open itself.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    ::close(fd);
  });
  process_result r = run_binary(args, fifo);
  writer.join();
  ::unlink(fifo.c_str());
  return r;
}

enum class via { file, stdin_file, stdin_pipe };

TEST_F(CompressedInput, EveryFormatInBothModesFromFilesAndStandardInput) {
  const std::string input = "(R,S)\n\nR(a int,b int)\n1,2\n3,4\n\nS(b int,c x)\n2,y\n";
  const std::string csv_r = "b,a\n2,1\n4,3\n";
  const std::string csv_s = "c,b\ny,2\n";
  write_file(path("plain.txt"), input);
  write_file(path("R.csv"), csv_r);
  write_file(path("S.csv"), csv_s);
  const process_result text_plain = run_binary({path("plain.txt"), path("plain.out")});
  const process_result csv_plain = run_binary({"--csv", path("R.csv"), path("S.csv")});
  ASSERT_EQ(text_plain.status, 0);
  ASSERT_EQ(csv_plain.status, 0);
  const std::string text_want = read_file(path("plain.out"));
  for (compression c : kFormats) {
    // Two members each, as a file compressed in two pieces is.
    const std::string z_input = compressed(c, input.substr(0, 9)) + compressed(c, input.substr(9));
    const std::string z_s = compressed(c, csv_s.substr(0, 4)) + compressed(c, csv_s.substr(4));
    write_file(path("in.z"), z_input);
    write_file(path("S.z"), z_s);
    for (via v : {via::file, via::stdin_file, via::stdin_pipe}) {
      SCOPED_TRACE(name(c) + (v == via::file ? " file" : v == via::stdin_file ? " <file" : " |"));
      process_result text;
      process_result csv;
      const std::vector<std::string> text_args = {v == via::file ? path("in.z") : "-",
                                                  path("z.out")};
      const std::vector<std::string> csv_args = {"--csv", path("R.csv"),
                                                 v == via::file ? path("S.z") : "-"};
      if (v == via::stdin_pipe) {
        text = run_with_piped_stdin(text_args, z_input, path("fifo"));
        csv = run_with_piped_stdin(csv_args, z_s, path("fifo"));
      } else {
        text = run_binary(text_args, v == via::file ? "/dev/null" : path("in.z"));
        csv = run_binary(csv_args, v == via::file ? "/dev/null" : path("S.z"));
      }
      EXPECT_EQ(text.status, 0) << text.err;
      EXPECT_EQ(text.err, "");
      // The echo copies the decoded bytes.
      EXPECT_EQ(read_file(path("z.out")), text_want);
      EXPECT_EQ(csv.status, 0) << csv.err;
      EXPECT_EQ(csv.out, csv_plain.out);
      // The table from standard input is named '-', as an uncompressed one.
      if (v == via::file) {
        EXPECT_EQ(csv.err, "");
      }
    }
  }
}

TEST_F(CompressedInput, AnEmptyCompressedFileIsAnEmptyInput) {
  write_file(path("empty"), "");
  write_file(path("R.csv"), "a\n1\n");
  ASSERT_EQ(run_binary({path("empty"), path("plain.out")}).status, 0);
  const process_result csv_plain = run_binary({"--csv", path("R.csv"), path("empty")});
  for (compression c : kFormats) {
    SCOPED_TRACE(name(c));
    write_file(path("empty.z"), compressed(c, ""));
    const process_result text = run_binary({path("empty.z"), path("z.out")});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(read_file(path("z.out")), read_file(path("plain.out")));
    const process_result csv = run_binary({"--csv", path("R.csv"), path("empty.z")});
    EXPECT_EQ(csv.status, 0);
    EXPECT_EQ(csv.out, csv_plain.out);
  }
}

TEST_F(CompressedInput, ACorruptOrTruncatedStreamEndsTheRunWithItsName) {
  const std::string input = "(R)\n\nR(a int)\n" + sample_text(20000);
  for (compression c : kFormats) {
    const std::string z = compressed(c, input);
    std::string damaged = z;
    damaged[z.size() / 2] = static_cast<char>(damaged[z.size() / 2] ^ 0x55);
    struct broken_case {
      std::string kind;
      std::string bytes;
    };
    for (const broken_case& b :
         {broken_case{"truncated", z.substr(0, z.size() - 3)}, broken_case{"corrupt", damaged}}) {
      SCOPED_TRACE(name(c) + " " + b.kind);
      write_file(path("bad.z"), b.bytes);
      const std::string reason = b.kind + " " + name(c) + " data\n";
      const process_result text = run_binary({path("bad.z"), path("out.txt")});
      EXPECT_EQ(text.status, 2);
      EXPECT_EQ(text.err, "natjoin: cannot read '" + path("bad.z") + "': " + reason);
      const process_result from_stdin = run_binary({"-", path("out.txt")}, path("bad.z"));
      EXPECT_EQ(from_stdin.status, 2);
      EXPECT_EQ(from_stdin.err, "natjoin: cannot read '-': " + reason);
      const process_result csv = run_binary({"--csv", path("bad.z")});
      EXPECT_EQ(csv.status, 2);
      EXPECT_EQ(csv.out, "");
      EXPECT_EQ(csv.err, "natjoin: cannot read '" + path("bad.z") + "': " + reason);
    }
  }
}

}  // namespace
}  // namespace natjoin::testing
