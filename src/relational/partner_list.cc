#include "relational/partner_list.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "relational/index_build.h"  // worth_two_threads
#include "relational/key.h"
#include "relational/key_index.h"  // kNoRow
#include "relational/placed_by_key.h"
#include "util/cores.h"

namespace natjoin {

namespace {
// From this many right rows, and twice the left's. The list takes 8 bytes
// a right row (each row's partner while it is made, then the list) and up
// to 16 a left row (the array by number, the counts), so a right table of
// fewer rows would take more memory than its index (bench/SHAPES.md).
constexpr std::size_t kMinRightRows = std::size_t{1} << 16;

// The left keys must be spread over at most kDenseSpread numbers a row:
// the array by number then takes at most 8 bytes a left row.
constexpr std::size_t kDenseSpread = 2;

// Right rows are looked up a block at a time, each block's keys decoded
// and coded first; each lookup asks for the array's entry of the lookup
// kAhead rows later, and each count for the count kAhead rows later, so
// that their memory arrives in parallel.
constexpr std::size_t kBlock = 512;
constexpr std::size_t kAhead = 16;

// The left rows by their keys' numbers, for numbers first .. first +
// row.size() - 1 (kNoRow where no row has the number).
struct by_number {
  std::uint32_t first = 0;
  pod_buffer<std::uint32_t> row;
};

// Makes *out where every left key is a whole number (a code of
// short_value_code() below 2^31), all distinct and within kDenseSpread
// numbers a row; false where not. `room` holds a 4-byte entry per left
// row, for their codes.
bool number_left_rows(row_list_view left, const std::vector<std::uint32_t>& positions,
                      std::uint32_t* room, by_number* out) {
  const std::size_t n = left.size();
  if (n == 0) return false;
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  std::string_view key;
  for (std::size_t d = 0; d < n; ++d) {
    decode_key(left[d], positions, &key);
    const std::uint32_t code = short_value_code(key);
    // 0: no code; the top bit: a code of bytes, not of a number.
    if (code == 0 || code >> 31 != 0) return false;
    lo = std::min(lo, code);
    hi = std::max(hi, code);
    room[d] = code;
  }
  const std::size_t spread = std::size_t{hi} - lo + 1;
  if (spread > kDenseSpread * n) return false;
  out->first = lo;
  out->row.resize(spread);
  std::uint32_t* const row = out->row.data();
  std::fill(row, row + spread, kNoRow);
  for (std::size_t d = 0; d < n; ++d) {
    std::uint32_t& at = row[room[d] - lo];
    if (at != kNoRow) return false;
    at = static_cast<std::uint32_t>(d);
  }
  return true;
}
}  // namespace

bool partner_list::worth(std::size_t left_rows, std::size_t right_rows) {
  return right_rows >= kMinRightRows && right_rows >= 2 * left_rows;
}

bool partner_list::suits(const std::vector<const table*>& tables, const chain_plan& plan) {
  return tables.size() == 2 && plan.steps[0].build.size() == 1 &&
         tables[0]->rows.size() < kNoRow && tables[1]->rows.size() < kNoRow &&
         worth(tables[0]->rows.size(), tables[1]->rows.size());
}

std::unique_ptr<partner_list> partner_list::build_for(const std::vector<const table*>& tables,
                                                      const chain_plan& plan) {
  NJ_CHECK(suits(tables, plan));
  const chain_plan::step& st = plan.steps[0];
  return build(tables[0]->rows.view(), st.probe[0].pos, tables[1]->rows.view(), st.build[0],
               tables[1]->descs.size(), worth_two_threads(tables[1]->rows.size()));
}

std::unique_ptr<partner_list> partner_list::build(row_list_view left, std::uint32_t left_pos,
                                                  row_list_view right, std::uint32_t right_pos,
                                                  std::size_t right_width, bool two_threads) {
  NJ_CHECK(left.size() < kNoRow && right.size() < kNoRow && right_pos < right_width);
  const std::size_t n = right.size();
  const std::size_t lefts = left.size();
  // Each right row's partner (kNoRow for none); first, the left keys'
  // codes.
  pod_buffer<std::uint32_t> partner;
  partner.resize(std::max(n, lefts));
  by_number numbered;
  if (!number_left_rows(left, {left_pos}, partner.data(), &numbered)) return nullptr;

  const std::size_t mid = two_threads ? n / 2 : n;
  const int halves = mid < n ? 2 : 1;
  // Per half of the right rows, the partners' counts.
  pod_buffer<std::uint32_t> counts;
  counts.assign_zeros(halves * lefts);
  std::uint32_t* const count[2] = {counts.data(), counts.data() + (halves - 1) * lefts};
  bool wide[2] = {true, true};
  const std::vector<std::uint32_t> positions{right_pos};
  run_halves(mid, n, [&](int half, std::size_t lo, std::size_t hi) {
    std::string_view keys[kBlock];
    std::uint32_t codes[kBlock];
    std::uint32_t found[kBlock];
    // Locals, which the stores of the pass cannot be taken to change.
    const std::uint32_t* const row_of = numbered.row.data();
    const std::uint32_t first_number = numbered.first;
    const std::size_t numbers = numbered.row.size();
    std::uint32_t* const partner_of = partner.data();
    std::uint32_t* const rows_of = count[half];
    bool all_wide = true;
    for (std::size_t b = lo; b < hi; b += kBlock) {
      const std::size_t m = std::min(kBlock, hi - b);
      for (std::size_t i = 0; i < m; ++i) {
        all_wide = decode_key(right[b + i], positions, &keys[i], right_width) && all_wide;
        // A right key's code names its partner's place in the array. The
        // left keys' codes all lie below 2^30, so a code below the first
        // wraps round past the array's end, and so do no code (0) and a
        // code of bytes (2^31 and up): neither matches a left key.
        codes[i] = short_value_code(keys[i]) - first_number;
      }
      // The partners, then their counts, each asked for kAhead rows ahead.
      for (std::size_t i = 0; i < m && i < kAhead; ++i) {
        if (codes[i] < numbers) __builtin_prefetch(row_of + codes[i]);
      }
      for (std::size_t i = 0; i < m; ++i) {
        if (i + kAhead < m && codes[i + kAhead] < numbers) {
          __builtin_prefetch(row_of + codes[i + kAhead]);
        }
        found[i] = codes[i] < numbers ? row_of[codes[i]] : kNoRow;
      }
      for (std::size_t i = 0; i < m && i < kAhead; ++i) {
        if (found[i] != kNoRow) __builtin_prefetch(rows_of + found[i], 1);
      }
      for (std::size_t i = 0; i < m; ++i) {
        if (i + kAhead < m && found[i + kAhead] != kNoRow) {
          __builtin_prefetch(rows_of + found[i + kAhead], 1);
        }
        partner_of[b + i] = found[i];
        if (found[i] != kNoRow) ++rows_of[found[i]];
      }
    }
    wide[half] = all_wide;
  });
  // Its memory goes before the list's comes.
  numbered.row = pod_buffer<std::uint32_t>();

  std::unique_ptr<partner_list> list(new partner_list);
  // The right rows by partner (placed_by_key.h), each left row's in row
  // order.
  list->entries_.resize(places_from_counts(count, halves, lefts));
  const bool by_position =
      wide[0] && wide[1] && right.byte_size() <= std::numeric_limits<std::uint32_t>::max();
  run_halves(mid, n, [&](int half, std::size_t lo, std::size_t hi) {
    place_rows(partner.data(), lo, hi, count[half], list->entries_.data(), [&](std::size_t r) {
      return static_cast<std::uint32_t>(by_position ? right.offset(r) : r);
    });
  });
  // The last half's places of d now end d's partners.
  list->lefts_ = lefts;
  list->ends_ = count[halves - 1];
  list->counts_ = std::move(counts);
  list->positional_ = by_position;
  return list;
}

}  // namespace natjoin
