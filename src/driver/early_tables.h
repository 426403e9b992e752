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
//
// The map is made on a helper thread while the input pass reads on, so
// that an input where nothing is read ahead costs the reading thread
// nothing; a table whose header comes before the map is ready is told of
// its sources when they are (late_vouching), and is sieved from then on,
// with the rows it already holds. On one core the map is made first.
#ifndef NATJOIN_DRIVER_EARLY_TABLES_H_
#define NATJOIN_DRIVER_EARLY_TABLES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model/table.h"
#include "relational/row_filter.h"
#include "text/line_reader.h"
#include "util/cores.h"

namespace natjoin {

class early_tables {
 public:
  struct settings {
    // Inputs shorter than this are not mapped: small inputs gain nothing.
    std::uint64_t input_from = std::uint64_t{64} << 20;
    // Nor inputs longer than this: one much larger than memory is mostly
    // tables that are only echoed, and mapping it would read it twice
    // from the disk. The tool sets it to a quarter of physical memory.
    std::uint64_t input_to = std::numeric_limits<std::uint64_t>::max();
    // Blocks shorter than this are not sieved by tables read ahead.
    std::uint64_t block_from = std::uint64_t{16} << 20;
    // A table whose header came before the map was ready waits for the
    // map once it holds this many bytes of rows: the rows it piles up
    // meanwhile are what reading ahead was to spare. Most often the map is
    // ready before (bench/SHAPES.md).
    std::uint64_t wait_from = std::uint64_t{64} << 20;
    // The map and the tables read ahead are made before the constructor
    // returns, as on one core (tests).
    bool wait = false;
  };

  // Nothing is read ahead.
  early_tables() = default;
  // Starts mapping src when it is positional() and from at.input_from to
  // at.input_to bytes long, and reading ahead the tables that vouch for a
  // larger one as above; the query's selection is copied first. Does
  // nothing when rule is not enabled. A read that fails, or memory that
  // runs out on the helper, leaves nothing read ahead.
  early_tables(byte_source* src, const std::string& query_line, const filter_rule& rule,
               const settings& at);
  // Stops the helper, which ends after the window of the input it reads.
  ~early_tables();
  early_tables(const early_tables&) = delete;
  early_tables& operator=(const early_tables&) = delete;

  // Called for each selected table in input order, with its header (name
  // and descriptors), before its rows are read: the tables read ahead that
  // may vouch for it (ahead of it in the join order, or second where it is
  // first), valid until the next call. Empty, too, while the map is not
  // ready: late_vouching() then tells of them. A header that is not the one
  // the map found there (the file changed under the run) ends the reading
  // ahead: nothing vouches from then on.
  std::vector<const table*> vouching(const table& header);
  // While the rows of the table of the last vouching() call are read, and
  // that call found the map not ready: true, once, when the map has become
  // ready and tables read ahead vouch for it; they are then in *out, valid
  // until the next vouching() call.
  bool late_vouching(std::vector<const table*>* out);
  // As late_vouching(), for a table that holds `held` bytes of rows: from
  // settings::wait_from on, waits for the map first.
  bool late_vouching(std::uint64_t held, std::vector<const table*>* out);

  // Ends the reading ahead while the map is not ready: the helper stops
  // after its window and nothing vouches from then on. For a run whose
  // large table is already sieved by tables before it, where the map
  // would only take the second core from the sieve.
  void give_up();

  // How many tables were read ahead in all (0 while the map is not ready),
  // for tests.
  std::size_t read_ahead() const;

 private:
  struct selected {
    table header;                     // name and descriptors
    std::vector<std::size_t> vouch;   // indexes of selected tables read ahead for it
    std::unique_ptr<table> early;     // this table, when read ahead
    std::size_t last_use = 0;         // the last selected table it vouches for
  };
  // The helper's work: the map, the plan, the tables read ahead.
  void prepare(byte_source* src, const std::string& query_line, const filter_rule& rule,
               const settings& at);
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // Waits for the helper, if one runs, to end.
  void wait_for_helper();
  // Nothing read ahead, nothing vouching.
  void drop_all();
  // Vouchers of selected table k, when the map found the header there.
  bool vouchers_of(std::size_t k, const table& header, std::vector<const table*>* out);

  // Written by the helper until ready_, then read by the reading thread.
  std::vector<selected> selected_;
  std::size_t read_ahead_ = 0;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::uint64_t wait_from_ = 0;
  // The reading thread's own.
  std::size_t next_ = 0;          // selected tables seen so far
  bool pending_ = false;          // the current table came before the map
  table pending_header_;          // its name and descriptors
  bool abandoned_ = false;        // a header did not match the map
  helper_thread helper_;          // last: it goes first
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_EARLY_TABLES_H_
