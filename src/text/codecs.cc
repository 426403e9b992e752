#include "text/codecs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "util/check.h"

#if defined(NATJOIN_HAVE_ISAL)
#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#endif
#if defined(NATJOIN_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(NATJOIN_HAVE_BZIP2)
#include <bzlib.h>
#endif
#if defined(NATJOIN_HAVE_LZMA)
#include <lzma.h>
#endif
#if defined(NATJOIN_HAVE_ZSTD)
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace natjoin {

namespace {

// The signatures' bytes, read by detect_compression(), by
// may_start_signature() and by the gzip decoders between members.
constexpr std::string_view kGzipMagic("\x1f\x8b", 2);
constexpr std::string_view kXzMagic(
    "\xfd"
    "7zXZ\0",
    6);
constexpr std::string_view kZstdMagic("\x28\xb5\x2f\xfd", 4);
// A skippable zstd frame's magic, 0x184D2A50 to 0x184D2A5F little-endian:
// its first byte's high nibble, then these.
constexpr unsigned char kSkippableNibble = 0x50;
constexpr std::string_view kSkippableTail("\x2a\x4d\x18", 3);
constexpr std::string_view kBzip2Magic("BZh", 3);
// After "BZh" and the block size digit: the block mark (the digits of pi)
// or the end-of-stream mark (of the square root of pi).
constexpr std::string_view kBzip2BlockMark("\x31\x41\x59\x26\x53\x59", 6);
constexpr std::string_view kBzip2EndMark("\x17\x72\x45\x38\x50\x90", 6);

bool starts_with(std::string_view head, std::string_view signature) {
  return head.substr(0, signature.size()) == signature;
}

// What a decoder that stopped short of a member's end means: with no input
// left, none to come and room left for output, the member was cut off.
[[maybe_unused]] codec::result more_or_truncated(const unsigned char* in,
                                                 const unsigned char* in_end,
                                                 const unsigned char* out,
                                                 const unsigned char* out_end, bool input_ended) {
  return input_ended && in == in_end && out < out_end ? codec::result::truncated
                                                      : codec::result::more;
}

// A gzip member after the first starts as the first did, or the bytes
// after a member are not gzip's: corrupt, more input needed to tell, or
// nothing (the member starts).
[[maybe_unused]] std::optional<codec::result> member_start(const unsigned char* in,
                                                           const unsigned char* in_end,
                                                           bool input_ended) {
  const std::string_view ahead(reinterpret_cast<const char*>(in),
                               std::min<std::size_t>(in_end - in, 2));
  if (ahead != kGzipMagic.substr(0, ahead.size())) return codec::result::corrupt;
  if (ahead.size() < 2 && !input_ended) return codec::result::more;
  return std::nullopt;
}

// The libraries count their buffers in 32-bit sizes.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

[[maybe_unused]] std::size_t step_size(const unsigned char* begin, const unsigned char* end) {
  return std::min(static_cast<std::size_t>(end - begin), kMaxStep);
}

#if defined(NATJOIN_HAVE_ISAL)
// ISA-L is loaded when the first gzip input is met, not with the program:
// its 330 KB are then mapped only by the runs that decode gzip, and a run
// under a tight address-space limit has that much more room.
struct isal_library {
  void (*inflate_init)(inflate_state*) = nullptr;
  int (*inflate)(inflate_state*) = nullptr;
  std::string failure;  // the loader's words when it failed
};

const isal_library& isal() {
  static const isal_library loaded = [] {
    isal_library lib;
    void* handle = ::dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
      lib.inflate_init =
          reinterpret_cast<void (*)(inflate_state*)>(::dlsym(handle, "isal_inflate_init"));
      lib.inflate = reinterpret_cast<int (*)(inflate_state*)>(::dlsym(handle, "isal_inflate"));
    }
    if (lib.inflate_init == nullptr || lib.inflate == nullptr) {
      const char* why = ::dlerror();
      lib.inflate = nullptr;
      lib.failure = why != nullptr ? why : "libisal.so.2";
    }
    return lib;
  }();
  return loaded;
}

const isal_library* load_isal() { return isal().inflate != nullptr ? &isal() : nullptr; }

class gzip_codec : public codec {
 public:
  explicit gzip_codec(const isal_library* lib) : lib_(lib) {}

  result run(const unsigned char** in, const unsigned char* in_end, unsigned char** out,
             unsigned char* out_end, bool input_ended) override {
    if (member_start_) {
      // igzip would wait for a header where the bytes are not gzip's.
      if (const std::optional<result> r = member_start(*in, in_end, input_ended)) return *r;
      member_start_ = false;
    }
    s_.next_in = const_cast<std::uint8_t*>(*in);
    s_.avail_in = static_cast<std::uint32_t>(step_size(*in, in_end));
    s_.next_out = *out;
    s_.avail_out = static_cast<std::uint32_t>(step_size(*out, out_end));
    const int r = lib_->inflate(&s_);
    *in = s_.next_in;
    *out = s_.next_out;
    if (r != ISAL_DECOMP_OK && r != ISAL_END_INPUT && r != ISAL_OUT_OVERFLOW) {
      return result::corrupt;
    }
    if (s_.block_state == ISAL_BLOCK_FINISH) return result::member_end;
    return more_or_truncated(*in, in_end, *out, out_end, input_ended);
  }

  bool restart() override {
    lib_->inflate_init(&s_);
    s_.crc_flag = ISAL_GZIP;
    member_start_ = true;
    return true;
  }

 private:
  const isal_library* lib_;
  inflate_state s_;
  bool member_start_ = true;
};
#endif

#if defined(NATJOIN_HAVE_ZLIB) && !defined(NATJOIN_HAVE_ISAL)
// gzip with zlib, where ISA-L is not there (the Windows build): slower,
// the same bytes.
class zlib_gzip_codec : public codec {
 public:
  ~zlib_gzip_codec() override {
    if (open_) inflateEnd(&s_);
  }

  result run(const unsigned char** in, const unsigned char* in_end, unsigned char** out,
             unsigned char* out_end, bool input_ended) override {
    if (member_start_) {
      if (const std::optional<result> r = member_start(*in, in_end, input_ended)) return *r;
      member_start_ = false;
    }
    s_.next_in = const_cast<Bytef*>(*in);
    s_.avail_in = static_cast<uInt>(step_size(*in, in_end));
    s_.next_out = *out;
    s_.avail_out = static_cast<uInt>(step_size(*out, out_end));
    const int r = inflate(&s_, Z_NO_FLUSH);
    *in = s_.next_in;
    *out = s_.next_out;
    switch (r) {
      case Z_STREAM_END:
        return result::member_end;
      case Z_OK:
        return more_or_truncated(*in, in_end, *out, out_end, input_ended);
      case Z_BUF_ERROR:
        return input_ended && *in == in_end ? result::truncated : result::more;
      case Z_MEM_ERROR:
        return result::no_memory;
      default:
        return result::corrupt;
    }
  }

  bool restart() override {
    if (open_) inflateEnd(&s_);
    s_ = z_stream{};
    open_ = inflateInit2(&s_, 15 + 16) == Z_OK;  // a gzip wrapper only
    member_start_ = true;
    return open_;
  }

 private:
  z_stream s_{};
  bool open_ = false;
  bool member_start_ = true;
};
#endif

#if defined(NATJOIN_HAVE_BZIP2)
class bzip2_codec : public codec {
 public:
  ~bzip2_codec() override {
    if (open_) BZ2_bzDecompressEnd(&s_);
  }

  result run(const unsigned char** in, const unsigned char* in_end, unsigned char** out,
             unsigned char* out_end, bool input_ended) override {
    NJ_CHECK(open_);
    s_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(*in));
    s_.avail_in = static_cast<unsigned>(step_size(*in, in_end));
    s_.next_out = reinterpret_cast<char*>(*out);
    s_.avail_out = static_cast<unsigned>(step_size(*out, out_end));
    const int r = BZ2_bzDecompress(&s_);
    *in = reinterpret_cast<const unsigned char*>(s_.next_in);
    *out = reinterpret_cast<unsigned char*>(s_.next_out);
    switch (r) {
      case BZ_STREAM_END:
        return result::member_end;
      case BZ_OK:
        return more_or_truncated(*in, in_end, *out, out_end, input_ended);
      case BZ_MEM_ERROR:
        return result::no_memory;
      default:
        return result::corrupt;
    }
  }

  bool restart() override {
    if (open_) BZ2_bzDecompressEnd(&s_);
    std::memset(&s_, 0, sizeof s_);
    open_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
    return open_;
  }

 private:
  bz_stream s_{};
  bool open_ = false;
};
#endif

#if defined(NATJOIN_HAVE_LZMA)
// The threads and the memory liblzma may use for the blocks of a file in
// flight (bench/RESULTS.md).
constexpr std::uint32_t kXzThreads = 4;
constexpr std::uint64_t kXzThreadMemory = std::uint64_t{256} << 20;

class xz_codec : public codec {
 public:
  ~xz_codec() override { lzma_end(&s_); }

  result run(const unsigned char** in, const unsigned char* in_end, unsigned char** out,
             unsigned char* out_end, bool input_ended) override {
    s_.next_in = *in;
    s_.avail_in = static_cast<std::size_t>(in_end - *in);
    s_.next_out = *out;
    s_.avail_out = static_cast<std::size_t>(out_end - *out);
    // Concatenated streams, and the padding between them, are liblzma's to
    // read: it tells the end only once told that the input has ended.
    const lzma_ret r = lzma_code(&s_, input_ended ? LZMA_FINISH : LZMA_RUN);
    *in = s_.next_in;
    *out = s_.next_out;
    switch (r) {
      case LZMA_STREAM_END:
        return result::member_end;
      case LZMA_OK:
        return more_or_truncated(*in, in_end, *out, out_end, input_ended);
      case LZMA_BUF_ERROR:
        return input_ended ? result::truncated : result::more;
      case LZMA_MEM_ERROR:
        return result::no_memory;
      default:
        return result::corrupt;
    }
  }

  bool restart() override {
    lzma_end(&s_);
    s_ = LZMA_STREAM_INIT;
    // A file of several blocks (xz -T makes them) decodes them side by
    // side, within a bound on their memory; one of a single block, as
    // before, on one thread.
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = kXzThreads;
    mt.memlimit_threading = kXzThreadMemory;
    mt.memlimit_stop = UINT64_MAX;
    return lzma_stream_decoder_mt(&s_, &mt) == LZMA_OK;
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
};
#endif

#if defined(NATJOIN_HAVE_ZSTD)
class zstd_codec : public codec {
 public:
  zstd_codec() : s_(ZSTD_createDStream()) {}
  ~zstd_codec() override { ZSTD_freeDStream(s_); }

  result run(const unsigned char** in, const unsigned char* in_end, unsigned char** out,
             unsigned char* out_end, bool input_ended) override {
    ZSTD_inBuffer src{*in, static_cast<std::size_t>(in_end - *in), 0};
    ZSTD_outBuffer dst{*out, static_cast<std::size_t>(out_end - *out), 0};
    const std::size_t r = ZSTD_decompressStream(s_, &dst, &src);
    *in += src.pos;
    *out += dst.pos;
    if (ZSTD_isError(r) != 0) {
      return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? result::no_memory
                                                                  : result::corrupt;
    }
    // 0: a frame is decoded and flushed; the stream starts the next frame,
    // a skippable one too, by itself.
    if (r == 0) return result::member_end;
    return more_or_truncated(*in, in_end, *out, out_end, input_ended);
  }

  // The stream starts every frame after the first by itself; it only has
  // to exist.
  bool restart() override { return s_ != nullptr; }

 private:
  ZSTD_DStream* s_;
};
#endif

}  // namespace

compression detect_compression(std::string_view head) {
  if (starts_with(head, kGzipMagic)) return compression::gzip;
  if (starts_with(head, kXzMagic)) return compression::xz;
  if (starts_with(head, kZstdMagic)) return compression::zstd;
  if (head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xf0) == kSkippableNibble &&
      head.substr(1, 3) == kSkippableTail) {
    return compression::zstd;
  }
  if (head.size() >= kSignatureBytes && starts_with(head, kBzip2Magic) && head[3] >= '1' &&
      head[3] <= '9') {
    const std::string_view mark = head.substr(4, 6);
    if (mark == kBzip2BlockMark || mark == kBzip2EndMark) return compression::bzip2;
  }
  return compression::none;
}

bool may_start_signature(std::string_view head) {
  if (head.size() >= kSignatureBytes) return false;
  // head is the start of one of the signatures, or of a skippable frame's.
  const auto starts = [&](std::string_view signature) {
    return signature.substr(0, head.size()) == head.substr(0, signature.size());
  };
  if (starts(kGzipMagic) || starts(kXzMagic) || starts(kZstdMagic)) return head.size() < 6;
  if (!head.empty() && (static_cast<unsigned char>(head[0]) & 0xf0) == kSkippableNibble &&
      kSkippableTail.substr(0, head.size() - 1) == head.substr(1, 3)) {
    return head.size() < 4;
  }
  if (!starts(kBzip2Magic)) return false;
  if (head.size() >= 4 && (head[3] < '1' || head[3] > '9')) return false;
  if (head.size() <= 4) return true;
  const std::string_view mark = head.substr(4);
  return kBzip2BlockMark.substr(0, mark.size()) == mark ||
         kBzip2EndMark.substr(0, mark.size()) == mark;
}

const char* compression_name(compression c) {
  switch (c) {
    case compression::gzip:
      return "gzip";
    case compression::bzip2:
      return "bzip2";
    case compression::xz:
      return "xz";
    case compression::zstd:
      return "zstd";
    case compression::none:
      break;
  }
  return "uncompressed";
}

namespace {

// A decoder of type D ready for its first member, or null with *no_memory
// set when its library could not have the memory to start.
template <typename D, typename... Args>
[[maybe_unused]] std::unique_ptr<codec> started(bool* no_memory, Args&&... args) {
  auto d = std::make_unique<D>(std::forward<Args>(args)...);
  if (d->restart()) return d;
  *no_memory = true;
  return nullptr;
}

}  // namespace

std::unique_ptr<codec> make_codec(compression c, bool* no_memory) {
  NJ_CHECK(c != compression::none);
  *no_memory = false;
  switch (c) {
#if defined(NATJOIN_HAVE_ISAL)
    case compression::gzip:
      if (const isal_library* lib = load_isal()) return started<gzip_codec>(no_memory, lib);
      return nullptr;
#elif defined(NATJOIN_HAVE_ZLIB)
    case compression::gzip:
      return started<zlib_gzip_codec>(no_memory);
#endif
#if defined(NATJOIN_HAVE_BZIP2)
    case compression::bzip2:
      return started<bzip2_codec>(no_memory);
#endif
#if defined(NATJOIN_HAVE_LZMA)
    case compression::xz:
      return started<xz_codec>(no_memory);
#endif
#if defined(NATJOIN_HAVE_ZSTD)
    case compression::zstd:
      return started<zstd_codec>(no_memory);
#endif
    default:
      break;
  }
  return nullptr;
}

std::string missing_decoder_reason(compression c) {
#if defined(NATJOIN_HAVE_ISAL)
  if (c == compression::gzip) return isal().failure;
#else
  static_cast<void>(c);
#endif
  return {};
}

}  // namespace natjoin
