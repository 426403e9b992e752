// Selected tables read before their turn, so that a large table that comes
// first in the input can be sieved as it is read (relational/read_sieve.h)
// by a small one that comes after it: the large table then never holds
// the rows that can match nothing.
//
// Only an input that can be read at offsets (a regular file) and is large
// enough for it to pay is looked at. Its blocks are mapped (text/
// block_map.h), and each small selected table that may vouch for a large
// selected table before it is read, from its bytes in the file, into a
// table of its own; the input pass reads and echoes it again at its turn,
// as every block. A table read ahead is small next to the one it sieves:
// at most 1/source_ratio of its bytes (filter_rule), as a join filter's
// probing side is.
#ifndef NATJOIN_DRIVER_EARLY_TABLES_H_
#define NATJOIN_DRIVER_EARLY_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/query.h"
#include "model/table.h"
#include "relational/row_filter.h"
#include "text/line_reader.h"

namespace natjoin {

class early_tables {
 public:
  struct sizes {
    // Inputs shorter than this are not mapped: mapping costs about a copy
    // of the input, and small inputs gain nothing.
    std::uint64_t input_from = std::uint64_t{64} << 20;
    // Blocks shorter than this are not sieved by tables read ahead.
    std::uint64_t block_from = std::uint64_t{16} << 20;
  };

  early_tables() = default;
  // Maps src when it is positional() and at least sizes.input_from bytes
  // long, and reads ahead the tables that vouch for a larger one as above.
  // Does nothing when rule is not enabled. A read that fails leaves
  // nothing read ahead.
  early_tables(byte_source* src, joinstr_index& query, const filter_rule& rule, sizes at);
  early_tables(byte_source* src, joinstr_index& query, const filter_rule& rule)
      : early_tables(src, query, rule, sizes()) {}

  // Called for each selected table in input order, with its header (name
  // and descriptors), before its rows are read: the tables read ahead that
  // may vouch for it (ahead of it in the join order, or second where it is
  // first), valid until the next call. A header that is not the one the
  // map found there (the file changed under the run) ends the reading
  // ahead: nothing vouches from then on.
  std::vector<const table*> vouching(const table& header);

  // How many tables were read ahead in all, for tests.
  std::size_t read_ahead() const { return read_ahead_; }

 private:
  struct selected {
    table header;                     // name and descriptors
    std::vector<std::size_t> vouch;   // indexes of selected tables read ahead for it
    std::unique_ptr<table> early;    // this table, when read ahead
    std::size_t last_use = 0;         // the last selected table it vouches for
  };
  std::vector<selected> selected_;
  std::size_t next_ = 0;
  std::size_t read_ahead_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_EARLY_TABLES_H_
