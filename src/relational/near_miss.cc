#include "relational/near_miss.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "relational/key.h"
#include "util/check.h"
#include "util/pod_buffer.h"

namespace natjoin {

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;
// The most the marks on a step's right rows take: two bits per row for
// each worker, or for fewer sets of a large table.
constexpr std::size_t kMarkBytes = std::size_t{64} << 20;
// Source rows per slice at least.
constexpr std::size_t kMarkRows = 16384;

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The stretch of value between its surrounding spaces.
std::string_view trimmed(std::string_view value) {
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  return value;
}

bool all_digits(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), is_digit);
}

// The part of loosening that copies nothing: the value trimmed, and a
// value of digits without its leading zeros. *fold: its letters' case is
// still to be folded (it is not all digits).
std::string_view trimmed_loose(std::string_view value, bool* fold) {
  value = trimmed(value);
  *fold = !all_digits(value);
  if (!*fold) {
    while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  }
  return value;
}

// A row's key, every value loosened, each after its length: two keys are
// equal loosened exactly when these bytes are.
class loose_reader {
 public:
  explicit loose_reader(const key_reader& key) : key_(key), values_(key.size()) {}

  // Reads row's key; whether loosening changes none of its values.
  bool read(row_view row) {
    key_.read(row, values_.data());
    for (std::string_view v : values_) {
      if (!loose_already(v)) return false;
    }
    return true;
  }
  // The hash of the key read last, its values loosened, each seeded with
  // the hash so far; a value of digits is not copied.
  std::uint64_t hash() {
    std::uint64_t h = 0;
    for (std::string_view v : values_) {
      v = loose_view(v);
      h = XXH3_64bits_withSeed(v.data(), v.size(), h);
    }
    return h;
  }
  // The key read last, loosened: each value after its length, so
  // that two keys are equal loosened exactly when these bytes are.
  const std::string& key() {
    bytes_.clear();
    for (std::string_view v : values_) {
      const std::size_t at = bytes_.size();
      bytes_.append(4, '\0');
      loosen(v, &bytes_);
      const std::uint32_t n = static_cast<std::uint32_t>(bytes_.size() - at - 4);
      std::memcpy(bytes_.data() + at, &n, 4);
    }
    return bytes_;
  }

 private:
  // Whether loosen() leaves v as it is.
  static bool loose_already(std::string_view v) {
    if (v.empty()) return true;
    if (is_space(v.front()) || is_space(v.back())) return false;
    bool digits = true;
    for (char c : v) {
      if (c >= 'A' && c <= 'Z') return false;
      digits = digits && is_digit(c);
    }
    return !(digits && v.size() > 1 && v.front() == '0');
  }

  // loosen(v) as a view: of v itself for a value of digits, else of the
  // reader's own bytes, valid until the next call.
  std::string_view loose_view(std::string_view v) {
    bool fold = false;
    v = trimmed_loose(v, &fold);
    if (!fold) return v;
    // Eight bytes at a time: a byte of 'A' to 'Z' gets the bit 0x20.
    scratch_.resize(v.size());
    for (std::size_t i = 0; i < v.size(); i += 8) {
      const std::size_t n = std::min<std::size_t>(8, v.size() - i);
      std::uint64_t w = 0;
      std::memcpy(&w, v.data() + i, n);
      constexpr std::uint64_t kOnes = 0x0101010101010101;
      const std::uint64_t low = w & (0x7f * kOnes);
      const std::uint64_t upper =
          ~w & (0x80 * kOnes) & ((low + (0x80 - 'A') * kOnes) ^ (low + (0x80 - 'Z' - 1) * kOnes));
      w |= upper >> 2;
      std::memcpy(scratch_.data() + i, &w, n);
    }
    return scratch_;
  }

  const key_reader& key_;
  std::vector<std::string_view> values_;
  std::string scratch_, bytes_;
};

// Of a stretch of rows, how many are unmatched and the first of them.
struct unmatched_rows {
  std::uint64_t count = 0;
  std::vector<std::uint32_t> first;
};

// Pieces of [0, n) for the pool, in order.
struct slicing {
  std::size_t count, size;
  slicing(std::size_t n, const thread_pool& pool)
      : count(pool.units_for(n, 16384)), size(count == 0 ? 0 : (n + count - 1) / count) {}
};

// The slices' unmatched rows as one, in row order.
unmatched_rows joined(const std::vector<unmatched_rows>& parts, std::size_t sample) {
  unmatched_rows all;
  for (const unmatched_rows& p : parts) {
    all.count += p.count;
    for (std::uint32_t r : p.first) {
      if (all.first.size() < sample) all.first.push_back(r);
    }
  }
  return all;
}

struct side_found {
  std::uint64_t would_match = 0;
  unsigned rules = 0;
  std::uint32_t row = 0, other_row = 0;
};

// Looks for each sampled row of xs (by x_key) among every row of ys (by
// y_key), loosened.
template <typename Unmatched>
side_found look_loosely(row_list_view xs, const key_reader& x_key,
                        const std::vector<std::uint32_t>& sample, row_list_view ys,
                        const key_reader& y_key, const Unmatched& unmatched, thread_pool& pool) {
  // The sample's loose keys, each once, and a filter of their hashes that
  // most of the other side's rows stop at.
  constexpr unsigned kFilterBits = 17;  // 16 KiB: in the first cache
  std::vector<std::uint64_t> filter((std::size_t{1} << kFilterBits) / 64, 0);
  auto bit_of_hash = [](std::uint64_t h) { return h & ((std::uint64_t{1} << kFilterBits) - 1); };
  std::unordered_map<std::string, std::uint32_t> keys;
  std::vector<std::uint32_t> key_of(sample.size());
  // When loosening changes no sampled key, only a row it changes can match
  // one loosely: a row it leaves alone would be an exact match, and no
  // sampled row has one.
  bool sample_loose = true;
  {
    loose_reader loose(x_key);
    for (std::size_t j = 0; j < sample.size(); ++j) {
      sample_loose = loose.read(xs[sample[j]]) && sample_loose;
      const std::uint64_t bit = bit_of_hash(loose.hash());
      filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
      key_of[j] = keys.emplace(loose.key(), static_cast<std::uint32_t>(keys.size())).first->second;
    }
  }
  // Each loose key's first row among ys.
  const slicing cut(ys.size(), pool);
  std::vector<std::vector<std::uint32_t>> firsts(cut.count);
  pool.run(cut.count, [&](std::size_t u, unsigned) {
    std::vector<std::uint32_t>& first = firsts[u];
    first.assign(keys.size(), kNone);
    loose_reader loose(y_key);
    const std::size_t end = std::min(ys.size(), (u + 1) * cut.size);
    for (std::size_t r = u * cut.size; r < end; ++r) {
      if (!unmatched(r)) continue;
      if (loose.read(ys[r]) && sample_loose) continue;
      const std::uint64_t bit = bit_of_hash(loose.hash());
      if ((filter[bit / 64] >> (bit % 64) & 1) == 0) continue;
      const auto it = keys.find(loose.key());
      if (it != keys.end() && first[it->second] == kNone) {
        first[it->second] = static_cast<std::uint32_t>(r);
      }
    }
  });
  std::vector<std::uint32_t> partner(keys.size(), kNone);
  for (const std::vector<std::uint32_t>& first : firsts) {
    for (std::size_t k = 0; k < partner.size(); ++k) {
      if (partner[k] == kNone) partner[k] = first[k];
    }
  }

  side_found found;
  std::vector<std::string_view> x_values(x_key.size()), y_values(y_key.size());
  for (std::size_t j = 0; j < sample.size(); ++j) {
    const std::uint32_t other = partner[key_of[j]];
    if (other == kNone) continue;
    if (found.would_match++ == 0) {
      found.row = sample[j];
      found.other_row = other;
    }
    x_key.read(xs[sample[j]], x_values.data());
    y_key.read(ys[other], y_values.data());
    for (std::size_t k = 0; k < x_values.size(); ++k) {
      found.rules |= slips_between(x_values[k], y_values[k]);
    }
  }
  return found;
}

// Sets the bits [from, from + n) of bits.
void set_bits(std::uint64_t* bits, std::size_t from, std::size_t n) {
  while (n > 0) {
    const std::size_t bit = from % 64, take = std::min<std::size_t>(64 - bit, n);
    bits[from / 64] |= (take == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << take) - 1) << bit;
    from += take;
    n -= take;
  }
}

bool bit_of(const std::uint64_t* bits, std::size_t i) {
  return (bits[i / 64] >> (i % 64) & 1) != 0;
}

// The unmatched rows of the two sides of some steps: of each step's source
// and of its right table.
//
// A right row is matched when a source row's matches hold it. A match of
// one row names the row; a longer one is a stretch of the step's ids, which
// is marked as a stretch: no id is read, and a stretch marked once is not
// marked again. A row of a key of one row is never in a stretch, so the
// rows matched are the rows marked plus the places marked. Each worker
// marks its own set of bits, merged afterwards, so that no two workers
// write one word (of a right table so large that a set per worker would
// take more than kMarkBytes, fewer pieces of the source, a set each); the
// slices of every step are one run of the pool, which then waits once, and
// are many, so that a worker the system holds back holds no one up.
class step_marks {
 public:
  struct step {
    std::size_t s = 0, sources = 0, rights = 0;
    unmatched_rows left, right;
  };

  step_marks(const chain_run& run, std::vector<step>* steps, std::size_t sample, thread_pool& pool)
      : run_(run), steps_(*steps), sample_(sample), pool_(pool) {
    std::size_t bits = 0;
    for (step& st : steps_) {
      marks m;
      m.words = (st.rights + 511) / 512 * 8;  // whole cache lines per set
      m.sets = std::clamp<std::size_t>(kMarkBytes / std::max<std::size_t>(1, m.words * 16), 1,
                                       pool.size());
      m.by_worker = m.sets == pool.size();
      const std::size_t slices =
          m.by_worker ? std::max<std::size_t>(1, pool.units_for(st.sources, kMarkRows)) : m.sets;
      m.slice = (st.sources + slices - 1) / slices;
      m.at = bits;
      bits += 2 * m.sets * m.words;
      m.parts.resize(slices);
      m.row_used.assign(m.sets, 0);
      m.place_used.assign(m.sets, 0);
      for (std::size_t u = 0; u < slices; ++u) jobs_.push_back({marks_.size(), u});
      marks_.push_back(std::move(m));
    }
    // One block for every set of bits, each step's rows' then its
    // places': fresh zeroed pages, large ones when the system has them, are
    // the cheapest memory to start from, and those never written (no key
    // of several rows) cost nothing.
    bits_.assign_zeros(bits);
    pool.run(jobs_.size(), [&](std::size_t j, unsigned worker) {
      const marks& m = marks_[jobs_[j].first];
      mark(jobs_[j].first, jobs_[j].second, m.by_worker ? worker : jobs_[j].second);
    });
    for (std::size_t k = 0; k < steps_.size(); ++k) count(k);
  }

 private:
  struct marks {
    std::size_t words = 0, sets = 1, slice = 0, at = 0;
    bool by_worker = false;                  // a set per worker, else per slice
    std::vector<unmatched_rows> parts;       // per slice
    std::vector<char> row_used, place_used;  // per set: written
  };
  std::uint64_t* rows(const marks& m, std::size_t u) { return bits_.data() + m.at + u * m.words; }
  std::uint64_t* places(const marks& m, std::size_t u) {
    return bits_.data() + m.at + (m.sets + u) * m.words;
  }

  // Slice u of step k's source rows, into set `set`.
  void mark(std::size_t k, std::size_t u, std::size_t set) {
    const step& st = steps_[k];
    marks& m = marks_[k];
    const std::uint32_t* ids = run_.match_ids(st.s);
    std::uint64_t* row_bits = rows(m, set);
    std::uint64_t* place_bits = places(m, set);
    unmatched_rows& part = m.parts[u];
    const std::size_t end = std::min(st.sources, (u + 1) * m.slice);
    bool one = false, several = false;
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = u * m.slice; i < end; ++i) {
      // The word a match of one row marks, some rows ahead: the marks are
      // scattered over the right table's rows.
      if (i + kAhead < end) {
        const row_span ahead = run_.matches_of(st.s, static_cast<std::uint32_t>(i + kAhead));
        if (ahead.size() == 1) __builtin_prefetch(&row_bits[*ahead.begin / 64], 1);
      }
      const row_span r = run_.matches_of(st.s, static_cast<std::uint32_t>(i));
      if (r.size() == 1) {
        row_bits[*r.begin / 64] |= std::uint64_t{1} << (*r.begin % 64);
        one = true;
      } else if (r.size() > 1) {
        const std::size_t at = static_cast<std::size_t>(r.begin - ids);
        if (!bit_of(place_bits, at)) set_bits(place_bits, at, r.size());
        several = true;
      } else if (part.count++ < sample_) {
        part.first.push_back(static_cast<std::uint32_t>(i));
      }
    }
    if (one) m.row_used[set] = 1;
    if (several) m.place_used[set] = 1;
  }

  // The sets merged into the first, of those written only, and the counts.
  void count(std::size_t k) {
    step& st = steps_[k];
    marks& m = marks_[k];
    st.left = joined(m.parts, sample_);
    std::uint64_t matched = 0;
    auto merge = [&](const std::vector<char>& used, auto set_of) {
      std::vector<std::uint64_t*> sets{set_of(0)};
      for (std::size_t u = 1; u < m.sets; ++u) {
        if (used[u]) sets.push_back(set_of(u));
      }
      if (sets.size() == 1 && !used[0]) return false;
      for (std::size_t w = 0; w < m.words; ++w) {
        std::uint64_t b = sets[0][w];
        for (std::size_t q = 1; q < sets.size(); ++q) b |= sets[q][w];
        sets[0][w] = b;
        matched += static_cast<std::uint64_t>(std::popcount(b));
      }
      return true;
    };
    merge(m.row_used, [&](std::size_t u) { return rows(m, u); });
    const bool any_places = merge(m.place_used, [&](std::size_t u) { return places(m, u); });
    st.right.count = st.rights - matched;
    if (st.right.count == 0) return;
    // The rows the places name, marked as rows, to find the first unmatched.
    // Only the rows before `limit` are wanted, where about four times the
    // sample's unmatched rows lie by the share unmatched; more if they fall
    // short.
    std::uint64_t* row_bits = rows(m, 0);
    const std::uint64_t* place_bits = places(m, 0);
    const std::uint32_t* ids = run_.match_ids(st.s);
    // All of them when the source has unmatched rows, which are looked for
    // among these.
    const std::size_t want = std::min<std::uint64_t>(sample_, st.right.count);
    std::size_t limit =
        st.left.count > 0
            ? st.rights
            : std::min<std::size_t>(st.rights,
                                    static_cast<std::size_t>(4.0 * static_cast<double>(want) *
                                                             static_cast<double>(st.rights) /
                                                             static_cast<double>(st.right.count)) +
                                        64);
    for (std::size_t done = 0;;) {
      if (any_places) {
        // The places are read in order, and their ids with them; few of the
        // rows they name lie before the limit.
        const slicing by_place(st.rights, pool_);
        pool_.run(by_place.count, [&](std::size_t u, unsigned) {
          const std::size_t end = std::min(st.rights, (u + 1) * by_place.size);
          for (std::size_t p = u * by_place.size; p < end; ++p) {
            if (!bit_of(place_bits, p)) continue;
            const std::uint32_t r = ids[p];
            if (r < done || r >= limit) continue;
            std::atomic_ref<std::uint64_t>(row_bits[r / 64])
                .fetch_or(std::uint64_t{1} << (r % 64), std::memory_order_relaxed);
          }
        });
      }
      for (std::size_t r = done; r < limit && st.right.first.size() < want; ++r) {
        if (!bit_of(row_bits, r)) st.right.first.push_back(static_cast<std::uint32_t>(r));
      }
      if (st.right.first.size() >= want || limit == st.rights) break;
      done = limit;
      limit = st.rights;
    }
  }

  const chain_run& run_;
  std::vector<step>& steps_;
  std::size_t sample_;
  thread_pool& pool_;

 public:
  // Whether right row r of steps[k] is matched. REQUIRES: steps[k].left
  // has unmatched rows.
  bool right_matched(std::size_t k, std::size_t r) const {
    return bit_of(bits_.data() + marks_[k].at, r);
  }

 private:
  std::vector<marks> marks_;
  std::vector<std::pair<std::size_t, std::size_t>> jobs_;  // (step, slice)
  pod_buffer<std::uint64_t> bits_;
};

}  // namespace

void loosen(std::string_view value, std::string* out) {
  bool fold = false;
  value = trimmed_loose(value, &fold);
  if (!fold) {
    out->append(value);
    return;
  }
  const std::size_t at = out->size();
  out->resize(at + value.size());
  char* p = out->data() + at;
  for (char c : value) *p++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

unsigned slips_between(std::string_view a, std::string_view b) {
  // The spaces after a value first: a value of spaces alone has trailing
  // ones.
  auto trailing = [](std::string_view v) {
    std::size_t n = 0;
    while (n < v.size() && is_space(v[v.size() - 1 - n])) ++n;
    return v.substr(v.size() - n);
  };
  const std::string_view ta = trailing(a), tb = trailing(b);
  a.remove_suffix(ta.size());
  b.remove_suffix(tb.size());
  const std::string_view ca = trimmed(a), cb = trimmed(b);
  unsigned rules = 0;
  if (ta != tb) rules |= kTrailingSpaces;
  if (a.substr(0, a.size() - ca.size()) != b.substr(0, b.size() - cb.size())) {
    rules |= kLeadingSpaces;
  }
  if (ca != cb) rules |= all_digits(ca) ? kLeadingZeros : kLetterCase;
  return rules;
}

std::vector<near_miss> find_near_misses(const std::vector<const table*>& tables,
                                        const chain_plan& plan, const chain_run& run,
                                        thread_pool& pool, std::size_t sample) {
  NJ_CHECK(sample >= 1 && plan.steps.size() + 1 == tables.size());
  std::vector<step_marks::step> steps;
  for (std::size_t s = 1; s < tables.size(); ++s) {
    if (!run.matched_source(s)) continue;
    step_marks::step st;
    st.s = s;
    st.sources = tables[*run.matched_source(s)]->rows.size();
    st.rights = tables[s]->rows.size();
    steps.push_back(std::move(st));
  }
  const step_marks marked(run, &steps, sample, pool);  // fills each step's left and right

  std::vector<near_miss> found;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const step_marks::step& one = steps[k];
    const std::size_t s = one.s;
    const std::uint32_t source = *run.matched_source(s);
    const row_list_view xs = tables[source]->rows.view();
    const row_list_view rs = tables[s]->rows.view();
    const unmatched_rows& left = one.left;
    const unmatched_rows& right = one.right;
    if (left.count == 0 && right.count == 0) continue;

    const chain_plan::step& st = plan.steps[s - 1];
    std::vector<std::uint32_t> source_positions;
    for (value_ref v : st.probe) source_positions.push_back(v.pos);
    const key_reader source_key(source_positions), right_key(st.build);
    // Each side's sample among the other side's unmatched rows: a key that
    // slipped has no exact match, most likely, on either side.
    side_found from_left, from_right;
    if (left.count > 0 && right.count > 0) {
      from_left = look_loosely(
          xs, source_key, left.first, rs, right_key,
          [&](std::size_t r) { return !marked.right_matched(k, r); }, pool);
    }
    if (right.count > 0 && left.count > 0) {
      from_right = look_loosely(
          rs, right_key, right.first, xs, source_key,
          [&](std::size_t i) {
            return run.matches_of(s, static_cast<std::uint32_t>(i)).size() == 0;
          },
          pool);
    }
    if (from_left.would_match == 0 && from_right.would_match == 0) continue;
    const bool on_left = from_left.would_match >= from_right.would_match;
    const side_found& f = on_left ? from_left : from_right;
    const unmatched_rows& u = on_left ? left : right;
    near_miss m;
    m.step = s;
    m.table = on_left ? source : static_cast<std::uint32_t>(s);
    m.other = on_left ? static_cast<std::uint32_t>(s) : source;
    m.unmatched = u.count;
    m.sampled = u.first.size();
    m.would_match = f.would_match;
    m.rules = f.rules;
    m.row = f.row;
    m.other_row = f.other_row;
    m.positions = on_left ? source_positions : st.build;
    m.other_positions = on_left ? st.build : source_positions;
    found.push_back(std::move(m));
  }
  return found;
}

}  // namespace natjoin
