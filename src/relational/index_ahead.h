// Indexes of right operands built ahead of the join, on a worker thread of
// their own, while the input is still being read: once the header of another
// selected table is in, the order and plan of the tables selected so far
// are known, and the right operands among the tables already complete can
// be indexed while the rest of the input goes by. The join takes an index
// built for exactly its table and key positions and builds any other
// itself, so a guess that later tables prove wrong costs time, never a
// different result. Each table is indexed ahead at most once, and only
// while few tables are selected, so the work done ahead stays within the
// work of indexing the input once.
//
// Lifecycle, all calls from one thread (the reading, then joining one):
//   1. while reading: expect() for each selected header, start() at will;
//   2. the join: close(), then started() / take() / build_helped() for its
//      right operands, then discard();
//   3. stop(), due before the tables read go (the worker reads their rows);
//      the destructor stops too.
// If the worker cannot be started, or fails to build an index, the join
// builds that index itself.
#ifndef NATJOIN_RELATIONAL_INDEX_AHEAD_H_
#define NATJOIN_RELATIONAL_INDEX_AHEAD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/table.h"
#include "relational/index_build.h"

namespace natjoin {

class index_ahead {
 public:
  // Tables with fewer rows than min_rows are left to the join.
  explicit index_ahead(std::size_t min_rows = 1 << 16);
  ~index_ahead();
  index_ahead(const index_ahead&) = delete;
  index_ahead& operator=(const index_ahead&) = delete;

  // The selected tables read so far (complete, in input order) and the
  // header (name and descriptors) of the next selected table, whose rows
  // are still to come, within about rest_bytes bytes of input (0 when
  // unknown). Queues the indexes that joining these tables would need of
  // the complete ones, except where the probing side is so small next to
  // the table (its complete tables' bytes, and rest_bytes for the ones
  // still to come) that the join will likely filter the table's rows
  // first (row_filter.h) and index only those it keeps. The tables' rows
  // must stay as they are, though the tables may move, until stop().
  // REQUIRES: not stopped.
  void expect(const std::vector<table>& read, const table& header, std::size_t rest_bytes = 0);

  // Starts the worker now rather than at the first index asked for: a
  // thread takes milliseconds to start, and a large input's first index is
  // then begun that much sooner. REQUIRES: not stopped.
  void start();

  // The join begins: the worker starts no further index; it stays to help
  // with the indexes the join builds (build_helped) until stop().
  void close();

  // Whether the worker has started (or finished) the index of rows on
  // positions: take() then waits for it rather than build it.
  // REQUIRES: closed.
  bool started(row_list_view rows, const std::vector<std::uint32_t>& positions);

  // The index of rows on positions if it was asked for ahead: waits for it
  // (joining in its filling) if the worker is building it, builds it here
  // if the worker has not started it. Empty when it was not asked for, or
  // the worker failed to build it; an entry for the same rows on other
  // positions was a wrong guess and goes. REQUIRES: closed.
  built_index take(row_list_view rows, const std::vector<std::uint32_t>& positions,
                   std::size_t width);

  // Builds an index of rows on positions here, for about `probes` probes
  // (build_index), a large one with the worker's help as soon as it is
  // free: a thread of its own would take milliseconds to start.
  // REQUIRES: closed.
  built_index build_helped(row_list_view rows, const std::vector<std::uint32_t>& positions,
                           std::size_t width, std::size_t probes = kProbesUnknown,
                           index_use use = index_use::any);

  // Every index not taken goes, one still being built as soon as it is done.
  void discard();

  // Stops the worker, letting an index in progress finish, and drops
  // whatever was built and not taken. Idempotent.
  void stop();

  // How many indexes a join has taken from here.
  std::size_t taken() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_INDEX_AHEAD_H_
