// Where the table blocks of an input lie, found before the input is read
// for real: a table that comes late in the input can then be read first.
//
// The map follows the block reader's rules (reader.h) over the lines of
// line_reader.h: line 1 (the query line) and line 2 are skipped; a block is
// any number of empty lines, a header line, then row lines up to the first
// empty line (which belongs to the block) or the end of the input; a header
// whose last ')' is its first character reads no rows, and the next line
// begins the next block. Row lines are never split: only the empty lines
// between blocks are looked for, sixteen bytes at a time
// (util/blank_lines.h), so mapping costs about what copying the input
// does.
#ifndef NATJOIN_TEXT_BLOCK_MAP_H_
#define NATJOIN_TEXT_BLOCK_MAP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/line_reader.h"

namespace natjoin {

struct block_span {
  std::uint64_t begin = 0;  // the header line's first byte
  std::uint64_t end = 0;    // one past the block's last byte
  std::string header;       // the header line, without its line end
};

// Header lines longer than this are not copied: the map gives up.
constexpr std::size_t kMaxMappedHeader = std::size_t{16} << 20;

// The blocks of the first `size` bytes of src, in input order, read with
// read_at() `window` bytes at a time; false when a read fails or comes
// short of `size`, when *stop (if given) is found set before a read, or
// at a header line longer than kMaxMappedHeader.
// REQUIRES: src.positional(), window >= 4.
bool map_blocks(byte_source& src, std::uint64_t size, std::vector<block_span>* blocks,
                std::size_t window = std::size_t{1} << 20,
                const std::atomic<bool>* stop = nullptr);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_BLOCK_MAP_H_
