// Compressed input, read as the bytes it holds.
//
// An input that starts with a compressed format's signature (text/codecs.h)
// reads as its decoded bytes, any other input as it stands: the format is
// told by the bytes, never by the file's name. The decoding runs on a
// thread of its own, a few blocks ahead of the reader, so that it overlaps
// the parsing; the memory it holds is those blocks, one block of input and
// the decoder's state, whatever the size of the input.
//
// A stream that does not decode, or ends inside a member, is a read
// failure: read() returns -1 once the bytes decoded before it are read,
// and error() then gives one of the error numbers below, which
// decode_error_text() puts in words. A failure to read the input itself
// keeps its system error number.
#ifndef NATJOIN_TEXT_DECOMPRESS_H_
#define NATJOIN_TEXT_DECOMPRESS_H_

#include <memory>
#include <string>

#include "text/codecs.h"
#include "text/line_reader.h"

namespace natjoin {

// `raw` itself when it is positional and starts with no signature: a
// regular file that is not compressed is read exactly as before. Otherwise
// a source that reads raw's decoded bytes, or its bytes as they stand when
// the first bytes read from it are no signature. The source it returns is
// never positional and knows no size (size_hint() is 0) once it decodes.
// REQUIRES: raw is not null and has not been read from.
std::unique_ptr<byte_source> decoded_input(std::unique_ptr<byte_source> raw);

// The words for an error number of a decoding failure, such as "corrupt
// gzip data"; empty for any other number (a system error number).
std::string decode_error_text(int err);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_DECOMPRESS_H_
