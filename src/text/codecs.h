// The compressed formats natjoin reads, each told by the bytes it starts
// with and decoded a piece at a time behind one interface.
//
// gzip (ISA-L's igzip), bzip2 (libbz2), xz (liblzma) and zstd (libzstd):
// bench/RESULTS.md has the decoders measured against each other. A file
// of several gzip members, bzip2 streams, xz streams or zstd frames, one
// after the other, decodes to their contents one after the other, as
// zcat and its kin give it. A build without one of the libraries still
// tells its format, and has no decoder for it.
#ifndef NATJOIN_TEXT_CODECS_H_
#define NATJOIN_TEXT_CODECS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace natjoin {

enum class compression { none, gzip, bzip2, xz, zstd };

// The most bytes detect_compression() looks at.
constexpr std::size_t kSignatureBytes = 10;

// The format whose signature `head`, the first bytes of an input (up to
// kSignatureBytes of them, fewer only when the input is shorter), starts
// with; none when it is no format's. The signatures are binary, so no text
// starts with one, a bzip2 one included: its "BZh" and level digit must be
// followed by the mark that starts a block or ends the stream.
compression detect_compression(std::string_view head);

// Whether more bytes after `head` could make it start with a signature:
// false once its first bytes are none's, so that a reader can tell an
// uncompressed input from its first read, however short (a terminal's
// line, a slow pipe's first bytes), without waiting for more.
bool may_start_signature(std::string_view head);

// "gzip", "bzip2", "xz" or "zstd".
const char* compression_name(compression c);

// A decoder of one format's stream, fed input a piece at a time.
class codec {
 public:
  enum class result {
    more,        // went as far as the input or the output let it
    member_end,  // a member (gzip), stream (bzip2) or frame (zstd) ended
    corrupt,     // the bytes are not this format's
    truncated,   // the input ended inside a member
    no_memory,
  };

  virtual ~codec() = default;

  // Decodes from [*in, in_end) into [*out, out_end) and moves *in and *out
  // past what it consumed and produced. `input_ended`: no byte follows
  // in_end. After member_end, and with input left, restart() comes before
  // the next call. truncated comes only with input_ended.
  virtual result run(const unsigned char** in, const unsigned char* in_end, unsigned char** out,
                     unsigned char* out_end, bool input_ended) = 0;
  // Readies the decoder for the member that follows one that ended; false
  // when memory for it cannot be had.
  virtual bool restart() = 0;
};

// A decoder for c, or null when this build has none for it (or memory for
// one cannot be had: then *no_memory is set). REQUIRES: c != none.
std::unique_ptr<codec> make_codec(compression c, bool* no_memory);

// Why make_codec() had no decoder for c when the library is loaded at run
// time (gzip's) and loading it failed: the loader's words; else empty.
std::string missing_decoder_reason(compression c);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_CODECS_H_
