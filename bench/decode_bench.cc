// The decoders natjoin could read compressed input with, side by side on
// one file held in memory: each decodes the whole file, one 1 MiB output
// block at a time as natjoin's readers ask for it (libdeflate, which has
// no streaming interface, decodes into one buffer of the whole output), an
// untimed run first, then the best of RUNS. Prints MB/s of decoded bytes.
//
// usage: decode_bench FILE.gz|FILE.bz2|FILE.xz|FILE.zst [RUNS]
#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Compares decompression libraries on one file: main reads it into memory, picks the candidates
// from its leading magic bytes, and runs each through the same function signature. The first
// candidate's decoded size becomes the reference that every later run must reproduce, or the
// program stops. The block-wise decoders overwrite one output block over and over and keep only
// the byte count, so nothing compares the decoded contents. Set-up and tear-down of a decoder
// happen inside its function and so are part of the timed figure.
constexpr std::size_t kBlock = std::size_t{1} << 20;

using bytes = std::vector<unsigned char>;

// Each returns the decoded size, or 0 on an error.
std::size_t with_zlib(const bytes& in, bytes& out) {
  z_stream z{};
  // Window bits 15 is the largest window; adding 32 makes zlib detect a gzip or zlib header by
  // itself.
  inflateInit2(&z, 15 + 32);
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::size_t total = 0;
  for (;;) {
    z.next_out = out.data();
    z.avail_out = kBlock;
    const int r = inflate(&z, Z_NO_FLUSH);
    // The space used in this block is what was made: a 2.5 MiB member adds 1 MiB, 1 MiB, then 0.5
    // MiB.
    total += kBlock - z.avail_out;
    if (r == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // A gzip file may hold several members back to back. The reset leaves next_in and avail_in
      // alone, so decoding goes on right after the finished member.
      inflateReset(&z);  // the next member
    } else if (r != Z_OK) {
      // Input that ends inside a member lands here too: with nothing left to read, inflate returns
      // Z_BUF_ERROR, not Z_OK.
      total = 0;
      break;
    }
  }
  inflateEnd(&z);
  return total;
}

std::size_t with_isal(const bytes& in, bytes& out) {
  inflate_state s;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_GZIP;
  s.next_in = const_cast<unsigned char*>(in.data());
  s.avail_in = static_cast<std::uint32_t>(in.size());
  std::size_t total = 0;
  for (;;) {
    s.next_out = out.data();
    s.avail_out = kBlock;
    if (isal_inflate(&s) != ISAL_DECOMP_OK) return 0;
    total += kBlock - s.avail_out;
    if (s.block_state == ISAL_BLOCK_FINISH) {
      if (s.avail_in == 0) break;
      // The read position is carried over the reset by hand, and crc_flag is set again, so the
      // next member starts as the first did, header and checksum included.
      const unsigned char* next = s.next_in;
      const std::uint32_t left = s.avail_in;
      isal_inflate_reset(&s);
      s.crc_flag = ISAL_GZIP;
      s.next_in = const_cast<unsigned char*>(next);
      s.avail_in = left;
    } else if (s.avail_in == 0 && s.avail_out > 0) {
      // Input used up with room left in the block and no end of member means a cut-off file.
      // Without this test the loop would never end, as the call reports success without making
      // progress. A full block is no such sign, since more output may be pending.
      return 0;
    }
  }
  return total;
}

std::size_t with_libdeflate(const bytes& in, bytes& whole) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::size_t pos = 0;
  std::size_t total = 0;
  while (pos < in.size()) {
    std::size_t used = 0;
    std::size_t made = 0;
    // Each call decodes one member and reports the input used and the output made, so members land
    // one after another in the buffer and the room shrinks by what is already there.
    if (libdeflate_gzip_decompress_ex(d, in.data() + pos, in.size() - pos, whole.data() + total,
                                      whole.size() - total, &used, &made) != LIBDEFLATE_SUCCESS) {
      total = 0;
      break;
    }
    pos += used;
    total += made;
  }
  libdeflate_free_decompressor(d);
  return total;
}

std::size_t with_bz2(const bytes& in, bytes& out) {
  bz_stream b{};
  BZ2_bzDecompressInit(&b, 0, 0);
  b.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
  b.avail_in = static_cast<unsigned>(in.size());
  std::size_t total = 0;
  for (;;) {
    b.next_out = reinterpret_cast<char*>(out.data());
    b.avail_out = kBlock;
    const int r = BZ2_bzDecompress(&b);
    total += kBlock - b.avail_out;
    if (r == BZ_STREAM_END) {
      if (b.avail_in == 0) break;
      // libbz2 has no reset, so each further stream needs a new decoder. The position is saved
      // first because clearing the struct wipes it.
      char* next = b.next_in;
      const unsigned left = b.avail_in;
      BZ2_bzDecompressEnd(&b);
      b = bz_stream{};
      BZ2_bzDecompressInit(&b, 0, 0);
      b.next_in = next;
      b.avail_in = left;
    } else if (r != BZ_OK) {
      total = 0;
      break;
    }
  }
  BZ2_bzDecompressEnd(&b);
  return total;
}

std::size_t with_xz(const bytes& in, bytes& out) {
  lzma_stream x = LZMA_STREAM_INIT;
  // No memory limit. LZMA_CONCATENATED makes the decoder step through joined streams itself, so
  // this loop needs no restart.
  if (lzma_stream_decoder(&x, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) return 0;
  x.next_in = in.data();
  x.avail_in = in.size();
  std::size_t total = 0;
  for (;;) {
    x.next_out = out.data();
    x.avail_out = kBlock;
    // With LZMA_CONCATENATED the decoder reports the stream end only once told by LZMA_FINISH that
    // no more input follows.
    const lzma_ret r = lzma_code(&x, x.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    total += kBlock - x.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) {
      total = 0;
      break;
    }
  }
  lzma_end(&x);
  return total;
}

std::size_t with_zstd(const bytes& in, bytes& out) {
  ZSTD_DStream* z = ZSTD_createDStream();
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::size_t total = 0;
  while (src.pos < src.size) {
    // A new frame needs no reset: after one ends, the next call begins the following one.
    ZSTD_outBuffer dst{out.data(), kBlock, 0};
    const std::size_t r = ZSTD_decompressStream(z, &dst, &src);
    if (ZSTD_isError(r) != 0) {
      total = 0;
      break;
    }
    total += dst.pos;
  }
  // What the last call left in the decoder.
  for (;;) {
    ZSTD_outBuffer dst{out.data(), kBlock, 0};
    if (ZSTD_isError(ZSTD_decompressStream(z, &dst, &src)) != 0 || dst.pos == 0) break;
    total += dst.pos;
  }
  ZSTD_freeDStream(z);
  return total;
}

struct candidate {
  const char* name;
  std::size_t (*run)(const bytes&, bytes&);
  bool whole;  // decodes into one buffer of the whole output
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decode_bench FILE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::ifstream f(argv[1], std::ios::binary);
  const bytes in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<candidate> all;
  // Each size test comes before its byte comparison, so a short file is never read past its end.
  if (in.size() >= 2 && in[0] == 0x1f && in[1] == 0x8b) {
    all = {{"zlib", with_zlib, false},
           {"isa-l igzip", with_isal, false},
           {"libdeflate", with_libdeflate, true}};
  } else if (in.size() >= 3 && std::memcmp(in.data(), "BZh", 3) == 0) {
    all = {{"libbz2", with_bz2, false}};
  } else if (in.size() >= 6 && std::memcmp(in.data(),
                                           "\xfd"
                                           "7zXZ",
                                           5) == 0) {
    all = {{"liblzma", with_xz, false}};
  } else if (in.size() >= 4 && std::memcmp(in.data(), "\x28\xb5\x2f\xfd", 4) == 0) {
    all = {{"libzstd", with_zstd, false}};
  } else {
    std::fprintf(stderr, "decode_bench: %s: not gzip, bzip2, xz or zstd\n", argv[1]);
    return 2;
  }
  bytes block(kBlock);
  bytes whole;
  // The decoded size, from the first candidate, sizes libdeflate's buffer.
  const std::size_t size = all[0].run(in, block);
  // Zero is the decoders' error value, so a file that decodes to no bytes is turned away here as
  // well.
  if (size == 0) {
    std::fprintf(stderr, "decode_bench: %s: does not decode\n", argv[1]);
    return 2;
  }
  for (const candidate& c : all) {
    bytes& out = c.whole ? whole : block;
    // Filling the buffer writes to its pages before the clock starts, so their first use is not
    // charged to the decoder.
    if (c.whole) out.assign(size, 0);
    double best = 1e30;
    // With RUNS at 5 this makes six passes; pass 0 warms up and is checked for size, but its time
    // is not kept.
    for (int r = 0; r <= runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::size_t got = c.run(in, out);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (got != size) {
        std::fprintf(stderr, "decode_bench: %s gave %zu bytes, not %zu\n", c.name, got, size);
        return 1;
      }
      if (r > 0) best = std::min(best, s);
    }
    // Decimal megabytes: 500,000,000 bytes in a best time of 0.25 s print as 2000 MB/s.
    std::printf("%-12s %8.0f MB/s  (%zu -> %zu bytes, best of %d)\n", c.name, size / best / 1e6,
                in.size(), size, runs);
  }
  return 0;
}
