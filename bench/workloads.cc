// Makes one workload of bench/duckdb_run.sh: natjoin's input file, one CSV
// file per joined table and meta.sh, which describes the join and its result.
// bench/gen.py makes the five standard shapes too, but a Python list of 20M
// rows takes minutes and gigabytes; this one writes 50M rows in seconds.
//
// usage: workloads --shape SHAPE --rows N [--seed S] --out DIR
//
// Every random value is a hash of (stream, row), the streams drawn from the
// seed, so each row can be made on its own: the rows are made by all cores
// in parallel, and the same arguments give the same bytes on any machine.
//
// Shapes (N is --rows):
//   pair       R(a,b) and S(b,c) joined on b, each b once per table: N rows
//   fanout     as pair, N/10 values of b, each in 10 rows of each table
//   chain      (a,b), (b,c), (c,d), (d,e) named R, S, T, U in shuffled order,
//              one to one: N rows
//   cross      R(a) and S(b), nothing shared: N * N rows
//   wide       R(a,b,c,f,h,j,m,p) and S(c,d,e,h,k,m,q,r) joined on c, h and m
//              together (each alone repeats): N rows
//   star       a fact table F(d,e,m) of N rows and two dimension tables,
//              D(b,d) of 1,000 rows and E(e,y) of 100, each holding half of
//              the key values that F's rows draw from
//   zipf       D(a,k), N/5 distinct whole numbers 1..N/5 in order, and
//              F(k,v), N rows whose k follow a Zipf law over them: N rows
//   zipf-text  as zipf, k being distinct 8-letter text
//   large-left L(a,k) of N rows, k over N/20 values, and S(k,v) of 2,000
//              rows of distinct k
// The uneven shapes (star, zipf, zipf-text, large-left) take a suffix:
// .first puts the large table's block first in the input (and its CSV file
// first on natjoin --csv's command line), .last puts it last. The standard
// shapes mix in two tables that the query line does not name, P and Q, of
// N/10 rows each, and shuffle the blocks.
//
// natjoin joins the tables in ascending order of their attribute-name
// lists (file order breaks ties), so the names fix which table is the left
// operand whatever the file order: in zipf and zipf-text D (a,k) sorts
// before F (k,v), so the large table is the right operand; in large-left L
// (a,k) sorts before S (k,v), so the large table is the left operand; in
// star the order is D (b,d), F (d,e,m), E (e,y): F is the right operand of
// the first step, and the large partial result the left one of the second.
//
// Values are at most 8 bytes and never need quoting. Attributes that join
// are `int` (8-digit decimals scattered over the range, or plain whole
// numbers in the uneven shapes) or `text` in zipf-text; the others are
// `text` of 8 random letters and digits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "workloads: %s\n", what.c_str());
  std::exit(2);
}

uint64_t fmix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The random number of row i in one stream.
uint64_t at(uint64_t stream, uint64_t i) { return fmix(stream ^ fmix(i + 0x9e3779b97f4a7c15ULL)); }

// The choices made once per workload: stream keys, coders, block order.
struct Rng {
  uint64_t s;
  uint64_t next() { return fmix(s += 0x9e3779b97f4a7c15ULL); }
  uint64_t below(uint64_t n) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
  }
};

// A pseudo-random order of 0 .. n-1 without storing it: a four-round
// Feistel network over the smallest even number of bits that holds n,
// applied again while the value lies outside the range (each application
// is one to one, so the walk is too).
struct Permutation {
  uint64_t n = 1;
  int half = 1;
  uint64_t mask = 1;
  uint64_t keys[4] = {};
  Permutation() = default;
  Permutation(uint64_t count, Rng& rng) : n(count) {
    int bits = 2;
    while ((uint64_t{1} << bits) < n) ++bits;
    bits += bits % 2;
    half = bits / 2;
    mask = (uint64_t{1} << half) - 1;
    for (auto& k : keys) k = rng.next();
  }
  uint64_t once(uint64_t x) const {
    uint64_t l = x >> half, r = x & mask;
    for (uint64_t k : keys) {
      uint64_t t = l ^ (fmix(r ^ k) & mask);
      l = r;
      r = t;
    }
    return (l << half) | r;
  }
  uint64_t operator()(uint64_t i) const {
    uint64_t x = once(i);
    while (x >= n) x = once(x);
    return x;
  }
};

void put_dec(std::string& s, uint64_t v) {
  char b[20];
  int n = 0;
  do b[n++] = static_cast<char>('0' + v % 10);
  while (v /= 10);
  while (n) s.push_back(b[--n]);
}

void put_digits8(std::string& s, uint64_t v) {
  char b[8];
  for (int i = 7; i >= 0; --i, v /= 10) b[i] = static_cast<char>('0' + v % 10);
  s.append(b, 8);
}

const char kLetters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void put_letters8(std::string& s, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i, v /= 62) b[i] = kLetters[v % 62];
  s.append(b, 8);
}

// A one-to-one map of 0 .. 10^8 - 1 onto 8-digit decimals that scatters
// consecutive numbers, so that keys neither sort nor hash like a count.
struct Scatter {
  uint64_t factor = 1, offset = 0;
  explicit Scatter(Rng& rng) {
    factor = rng.below(100000000) | 1;
    while (factor % 5 == 0) factor += 2;
    offset = rng.below(100000000);
  }
  uint64_t operator()(uint64_t k) const { return (k * factor + offset) % 100000000; }
};

using Column = std::function<void(uint64_t row, std::string& out)>;

struct Table {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;  // (name, type), ascending
  std::vector<Column> columns;                             // one per attribute
  uint64_t rows = 0;
  bool joined = true;

  void add(std::string attr, std::string type, Column c) {
    attrs.emplace_back(std::move(attr), std::move(type));
    columns.push_back(std::move(c));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (auto& a : attrs) v.push_back(a.first);
    return v;
  }
  const std::string* type_of(const std::string& a) const {
    for (auto& p : attrs)
      if (p.first == a) return &p.second;
    return nullptr;
  }
  std::string header() const {
    std::string h = name + "(";
    for (size_t i = 0; i < attrs.size(); ++i)
      h += (i ? "," : "") + attrs[i].first + " " + attrs[i].second;
    return h + ")";
  }
  std::string csv_header() const {
    std::string h;
    for (size_t i = 0; i < attrs.size(); ++i) h += (i ? "," : "") + attrs[i].first;
    return h;
  }
};

Column text_column(uint64_t stream) {
  return [stream](uint64_t i, std::string& s) { put_letters8(s, at(stream, i)); };
}

class File {
 public:
  explicit File(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) die("cannot write " + path + ": " + std::strerror(errno));
  }
  ~File() { ::close(fd_); }
  void write(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("cannot write " + path_ + ": " + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    bytes_ += s.size();
  }
  uint64_t bytes() const { return bytes_; }

 private:
  std::string path_;
  int fd_;
  uint64_t bytes_ = 0;
};

unsigned cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// Writes the table's rows, each ended by a line feed, to every file given;
// the rows are made in parallel, a slice per core, and written in order.
void write_rows(const Table& t, const std::vector<File*>& files) {
  const uint64_t chunk = uint64_t{1} << 20;
  const unsigned workers = cores();
  std::vector<std::string> parts(workers);
  for (uint64_t c0 = 0; c0 < t.rows; c0 += chunk) {
    const uint64_t c1 = std::min(t.rows, c0 + chunk);
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
      pool.emplace_back([&, w] {
        const uint64_t lo = c0 + (c1 - c0) * w / workers, hi = c0 + (c1 - c0) * (w + 1) / workers;
        std::string& s = parts[w];
        s.clear();
        s.reserve((hi - lo) * (t.columns.size() * 9 + 1));
        for (uint64_t i = lo; i < hi; ++i) {
          for (size_t k = 0; k < t.columns.size(); ++k) {
            if (k) s.push_back(',');
            t.columns[k](i, s);
          }
          s.push_back('\n');
        }
      });
    }
    for (auto& th : pool) th.join();
    for (auto& s : parts)
      for (File* f : files) f->write(s);
  }
}

struct Workload {
  std::vector<Table> blocks;  // in file order, the unnamed tables too
  uint64_t expected = 0;      // result rows
};

// R(a,b) and S(b,c) or the wide pair: each table draws key numbers
// perm(i) % distinct; a single shared attribute holds the number, several
// hold its digits in base ceil(distinct^(1/parts)), so that each part alone
// repeats while the parts together are as unique as the number.
void two_tables(Workload& w, Rng& rng, uint64_t n, uint64_t distinct, const std::string& left,
                const std::string& right) {
  std::string shared;
  for (char a : left)
    if (right.find(a) != std::string::npos) shared += a;
  uint64_t base = 1;
  auto fits = [&](uint64_t b) {
    unsigned __int128 p = 1;
    for (size_t i = 0; i < shared.size(); ++i) p *= b;
    return p >= distinct;
  };
  while (!fits(base)) ++base;
  std::vector<Scatter> coders;
  for (size_t i = 0; i < shared.size(); ++i) coders.emplace_back(rng);
  const char* names[2] = {"R", "S"};
  const std::string* attrs[2] = {&left, &right};
  for (int side = 0; side < 2; ++side) {
    Table t;
    t.name = names[side];
    t.rows = n;
    Permutation perm(n, rng);
    for (char a : *attrs[side]) {
      size_t pos = shared.find(a);
      if (pos == std::string::npos) {
        t.add(std::string(1, a), "text", text_column(rng.next()));
        continue;
      }
      uint64_t div = 1;
      for (size_t i = 0; i < pos; ++i) div *= base;
      const bool single = shared.size() == 1;
      Scatter code = coders[pos];
      t.add(std::string(1, a), "int",
            [perm, distinct, div, base, single, code](uint64_t i, std::string& s) {
              const uint64_t k = perm(i) % distinct;
              put_digits8(s, code(single ? k : k / div % base));
            });
    }
    w.blocks.push_back(std::move(t));
  }
  // Both tables hold key k in n / distinct rows, one more for the first
  // n % distinct keys.
  const uint64_t q = n / distinct, r = n % distinct;
  w.expected = (distinct - r) * q * q + r * (q + 1) * (q + 1);
}

void chain(Workload& w, Rng& rng, uint64_t n) {
  const std::string attrs = "abcde";
  std::vector<Scatter> coders;
  for (int i = 0; i < 3; ++i) coders.emplace_back(rng);  // b, c, d
  int links[4] = {0, 1, 2, 3};
  for (int i = 3; i > 0; --i) std::swap(links[i], links[rng.below(i + 1)]);
  const char* names[4] = {"R", "S", "T", "U"};
  for (int ti = 0; ti < 4; ++ti) {
    Table t;
    t.name = names[ti];
    t.rows = n;
    Permutation perm(n, rng);
    for (int j = 0; j < 2; ++j) {
      const int ai = links[ti] + j;
      const std::string a(1, attrs[ai]);
      if (ai == 0 || ai == 4) {
        t.add(a, "text", text_column(rng.next()));
      } else {
        Scatter code = coders[ai - 1];
        t.add(a, "int",
              [perm, code](uint64_t i, std::string& s) { put_digits8(s, code(perm(i))); });
      }
    }
    w.blocks.push_back(std::move(t));
  }
  w.expected = n;
}

void cross(Workload& w, Rng& rng, uint64_t n) {
  for (const char* nm : {"R", "S"}) {
    Table t;
    t.name = nm;
    t.rows = n;
    t.add(nm[0] == 'R' ? "a" : "b", "text", text_column(rng.next()));
    w.blocks.push_back(std::move(t));
  }
  w.expected = n * n;
}

// A table that the query line does not name, with the attributes of `like`.
Table bystander(Rng& rng, const std::string& name, const Table& like, uint64_t n) {
  Table t;
  t.name = name;
  t.rows = n;
  t.joined = false;
  for (auto& a : like.attrs) {
    const uint64_t stream = rng.next();
    if (a.second == "int")
      t.add(a.first, a.second,
            [stream](uint64_t i, std::string& s) { put_digits8(s, at(stream, i) % 100000000); });
    else
      t.add(a.first, a.second, text_column(stream));
  }
  return t;
}

void star(Workload& w, Rng& rng, uint64_t n, bool large_first) {
  // D holds 1,000 of the 2,000 values of d that F draws from, E 100 of the
  // 200 values of e: a quarter of F's rows match both.
  const uint64_t dn = 1000, dspan = 2000, en = 100, espan = 200;
  Permutation dperm(dspan, rng), eperm(espan, rng);
  std::vector<char> in_d(dspan), in_e(espan);
  for (uint64_t i = 0; i < dn; ++i) in_d[dperm(i)] = 1;
  for (uint64_t i = 0; i < en; ++i) in_e[eperm(i)] = 1;
  Table d, e, f;
  d.name = "D";
  d.rows = dn;
  d.add("b", "text", text_column(rng.next()));
  d.add("d", "int", [dperm](uint64_t i, std::string& s) { put_dec(s, dperm(i)); });
  e.name = "E";
  e.rows = en;
  e.add("e", "int", [eperm](uint64_t i, std::string& s) { put_dec(s, eperm(i)); });
  e.add("y", "text", text_column(rng.next()));
  f.name = "F";
  f.rows = n;
  const uint64_t ds = rng.next(), es = rng.next();
  auto fd = [ds, dspan](uint64_t i) { return at(ds, i) % dspan; };
  auto fe = [es, espan](uint64_t i) { return at(es, i) % espan; };
  f.add("d", "int", [fd](uint64_t i, std::string& s) { put_dec(s, fd(i)); });
  f.add("e", "int", [fe](uint64_t i, std::string& s) { put_dec(s, fe(i)); });
  f.add("m", "text", text_column(rng.next()));
  uint64_t matched = 0;
  for (uint64_t i = 0; i < n; ++i) matched += in_d[fd(i)] && in_e[fe(i)];
  w.expected = matched;
  if (large_first) {
    w.blocks.push_back(std::move(f));
    w.blocks.push_back(std::move(d));
    w.blocks.push_back(std::move(e));
  } else {
    w.blocks.push_back(std::move(d));
    w.blocks.push_back(std::move(e));
    w.blocks.push_back(std::move(f));
  }
}

void zipf(Workload& w, Rng& rng, uint64_t n, bool large_first, bool text_keys) {
  const uint64_t m = std::max<uint64_t>(1, n / 5);
  // Key i (0-based) is written as the whole number i + 1, or as 8 letters
  // by a one-to-one map of i onto 0 .. 62^8 - 1 (the factor is prime to 62).
  const uint64_t span = 218340105584896ULL;  // 62^8
  uint64_t factor = rng.below(span) | 1;
  while (factor % 31 == 0) factor += 2;
  const uint64_t offset = rng.below(span);
  Column key = text_keys ? Column([factor, offset, span](uint64_t k, std::string& s) {
    put_letters8(
        s, static_cast<uint64_t>((static_cast<unsigned __int128>(k) * factor + offset) % span));
  })
                         : Column([](uint64_t k, std::string& s) { put_dec(s, k + 1); });
  const char* type = text_keys ? "text" : "int";
  // Rank r is drawn with weight 1/r; the ranks are spread over the keys, so
  // that the popular keys are not the first rows of D.
  auto cum = std::make_shared<std::vector<double>>(m);
  double total = 0;
  for (uint64_t r = 0; r < m; ++r) (*cum)[r] = total += 1.0 / static_cast<double>(r + 1);
  Permutation spread(m, rng);
  const uint64_t us = rng.next();
  auto fk = [cum, total, spread, us, m](uint64_t i) {
    const double u = static_cast<double>(at(us, i) >> 11) * 0x1.0p-53 * total;
    uint64_t r =
        static_cast<uint64_t>(std::upper_bound(cum->begin(), cum->end(), u) - cum->begin());
    return spread(std::min(r, m - 1));
  };
  Table d, f;
  d.name = "D";
  d.rows = m;
  d.add("a", "text", text_column(rng.next()));
  d.add("k", type, [key](uint64_t i, std::string& s) { key(i, s); });
  f.name = "F";
  f.rows = n;
  f.add("k", type, [key, fk](uint64_t i, std::string& s) { key(fk(i), s); });
  f.add("v", "text", text_column(rng.next()));
  w.expected = n;
  if (large_first) {
    w.blocks.push_back(std::move(f));
    w.blocks.push_back(std::move(d));
  } else {
    w.blocks.push_back(std::move(d));
    w.blocks.push_back(std::move(f));
  }
}

void large_left(Workload& w, Rng& rng, uint64_t n, bool large_first) {
  const uint64_t small = 2000, span = std::max<uint64_t>(n / 20, 2 * small);
  Permutation pick(span, rng);
  std::vector<char> in_small(span);
  for (uint64_t i = 0; i < small; ++i) in_small[pick(i)] = 1;
  Table l, s;
  l.name = "L";
  l.rows = n;
  const uint64_t ks = rng.next();
  auto lk = [ks, span](uint64_t i) { return at(ks, i) % span; };
  l.add("a", "text", text_column(rng.next()));
  l.add("k", "int", [lk](uint64_t i, std::string& out) { put_dec(out, lk(i)); });
  s.name = "S";
  s.rows = small;
  s.add("k", "int", [pick](uint64_t i, std::string& out) { put_dec(out, pick(i)); });
  s.add("v", "text", text_column(rng.next()));
  uint64_t matched = 0;
  for (uint64_t i = 0; i < n; ++i) matched += in_small[lk(i)];
  w.expected = matched;
  if (large_first) {
    w.blocks.push_back(std::move(l));
    w.blocks.push_back(std::move(s));
  } else {
    w.blocks.push_back(std::move(s));
    w.blocks.push_back(std::move(l));
  }
}

std::string quoted(const std::string& v) { return "'" + v + "'"; }

}  // namespace

int main(int argc, char** argv) {
  std::string shape, out;
  uint64_t rows = 0, seed = 1;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("usage: workloads --shape SHAPE --rows N [--seed S] --out DIR");
    const std::string v = argv[++i];
    args += (args.empty() ? "" : " ") + a + " " + v;
    if (a == "--shape")
      shape = v;
    else if (a == "--rows")
      rows = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--seed")
      seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--out")
      out = v;
    else
      die("unknown option " + a);
  }
  if (shape.empty() || out.empty() || rows < 10)
    die("usage: workloads --shape SHAPE --rows N (N >= 10) [--seed S] --out DIR");

  std::string base = shape, order;
  if (size_t dot = shape.find('.'); dot != std::string::npos) {
    base = shape.substr(0, dot);
    order = shape.substr(dot + 1);
  }
  const bool uneven =
      base == "star" || base == "zipf" || base == "zipf-text" || base == "large-left";
  if (uneven != (order == "first" || order == "last")) die("unknown shape " + shape);

  Rng rng{seed * 0x2545f4914f6cdd1dULL + 1};
  Workload w;
  if (base == "pair")
    two_tables(w, rng, rows, rows, "ab", "bc");
  else if (base == "fanout")
    two_tables(w, rng, rows, std::max<uint64_t>(1, rows / 10), "ab", "bc");
  else if (base == "wide")
    two_tables(w, rng, rows, rows, "abcfhjmp", "cdehkmqr");
  else if (base == "chain")
    chain(w, rng, rows);
  else if (base == "cross")
    cross(w, rng, rows);
  else if (base == "star")
    star(w, rng, rows, order == "first");
  else if (base == "zipf")
    zipf(w, rng, rows, order == "first", false);
  else if (base == "zipf-text")
    zipf(w, rng, rows, order == "first", true);
  else if (base == "large-left")
    large_left(w, rng, rows, order == "first");
  else
    die("unknown shape " + shape);
  if (rows > 100000000 && (base == "pair" || base == "fanout" || base == "chain" || base == "wide"))
    die("--rows too large for 8-digit keys");

  if (!uneven) {
    w.blocks.push_back(bystander(rng, "P", w.blocks[0], std::max<uint64_t>(1, rows / 10)));
    w.blocks.push_back(bystander(rng, "Q", w.blocks[0], std::max<uint64_t>(1, rows / 10)));
    for (size_t i = w.blocks.size() - 1; i > 0; --i)
      std::swap(w.blocks[i], w.blocks[rng.below(i + 1)]);
  }
  // The joined tables in file order (the blocks were shuffled), then in
  // natjoin's join order.
  std::vector<const Table*> in_file;
  for (auto& t : w.blocks)
    if (t.joined) in_file.push_back(&t);
  std::vector<const Table*> order_ = in_file;
  std::stable_sort(order_.begin(), order_.end(),
                   [](const Table* x, const Table* y) { return x->names() < y->names(); });

  ::mkdir(out.c_str(), 0755);
  File input(out + "/input.txt");
  std::string query = "(";
  for (size_t i = 0; i < in_file.size(); ++i) query += (i ? "," : "") + in_file[i]->name;
  input.write(query + ")\n\n");
  uint64_t selected = 0, csv_bytes = 0;
  for (size_t b = 0; b < w.blocks.size(); ++b) {
    const Table& t = w.blocks[b];
    if (b) input.write("\n");
    const uint64_t before = input.bytes();
    input.write(t.header() + "\n");
    if (t.joined) {
      File csv(out + "/" + t.name + ".csv");
      csv.write(t.csv_header() + "\n");
      write_rows(t, {&input, &csv});
      csv_bytes += csv.bytes();
      selected += input.bytes() - before;
    } else {
      write_rows(t, {&input});
    }
  }

  std::vector<std::string> steps;
  std::set<std::string> seen;
  for (auto& a : order_[0]->attrs) seen.insert(a.first);
  for (size_t i = 1; i < order_.size(); ++i) {
    std::string s;
    for (auto& a : order_[i]->attrs)
      if (seen.count(a.first)) s += (s.empty() ? "" : ",") + a.first;
    steps.push_back(s.empty() ? "-" : s);
    for (auto& a : order_[i]->attrs) seen.insert(a.first);
  }
  std::string columns, header = "result(";
  for (const std::string& c : seen) {  // std::set: ascending by bytes
    const std::string* type = nullptr;
    for (const Table* t : order_)
      if (!type) type = t->type_of(c);
    columns += (columns.empty() ? "" : ",") + c;
    header += (header.size() > 7 ? "," : "") + c + " " + *type;
  }
  header += ")";
  auto names = [](const std::vector<const Table*>& ts) {
    std::string s;
    for (const Table* t : ts) s += (s.empty() ? "" : " ") + t->name;
    return s;
  };
  std::string keys;
  for (auto& s : steps) keys += (keys.empty() ? "" : " ") + s;

  File meta(out + "/meta.sh.new");
  meta.write("# written by bench/workloads.cc\n");
  const std::pair<const char*, std::string> vars[] = {
      {"SHAPE", shape},
      {"GEN_ARGS", args},
      {"TABLES", names(order_)},
      {"FILE_ORDER", names(in_file)},
      {"JOIN_KEYS", keys},
      {"COLUMNS", columns},
      {"RESULT_HEADER", header},
      {"EXPECTED_ROWS", std::to_string(w.expected)},
      {"INPUT_BYTES", std::to_string(input.bytes())},
      {"SELECTED_BYTES", std::to_string(selected)},
      {"CSV_BYTES", std::to_string(csv_bytes)},
  };
  for (auto& [k, v] : vars) meta.write(std::string(k) + "=" + quoted(v) + "\n");
  // meta.sh appears last and whole, so that a workload cut short by an
  // interruption is never taken for a finished one.
  if (std::rename((out + "/meta.sh.new").c_str(), (out + "/meta.sh").c_str()) != 0)
    die("cannot rename meta.sh");
  std::printf("%s: %s, %llu rows, %llu result rows, input %.1f MB, CSV %.1f MB\n", out.c_str(),
              shape.c_str(), static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(w.expected), static_cast<double>(input.bytes()) / 1e6,
              static_cast<double>(csv_bytes) / 1e6);
  return 0;
}
