#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/table.h"
#include "test_util.h"
#include "util/pod_buffer.h"

namespace natjoin::testing {
namespace {

TEST(Table, DefaultIsTheEmptyTable) {
  table t;
  EXPECT_EQ(t.name, "");
  EXPECT_TRUE(t.descs.empty());
  EXPECT_TRUE(t.rows.empty());
  EXPECT_EQ(t.rows.size(), 0u);
  rec_desc d;
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.type, "");
}

TEST(Table, CopyIsDeep) {
  const table original =
      make_table("R", {{"a", "int"}, {"b", "char(10)"}}, {{"1", "x"}, {"2", "y"}});
  const table saved = make_table("R", {{"a", "int"}, {"b", "char(10)"}}, {{"1", "x"}, {"2", "y"}});

  table copy = original;
  EXPECT_EQ(copy, original);
  copy.name = "S";
  copy.descs[0].name = "z";
  copy.descs[1].type = "int";
  copy.descs.push_back({"c", "int"});
  copy.rows.push_back({"3", "z"});
  copy.rows.add_value("more");
  EXPECT_EQ(original, saved);
  EXPECT_EQ(rows_of(copy), (std::vector<plain_row>{{"1", "x"}, {"2", "y"}, {"3", "z", "more"}}));

  // Clearing the copy's rows leaves the original's.
  copy.rows.clear();
  EXPECT_TRUE(copy.rows.empty());
  EXPECT_EQ(original, saved);

  // And the other way round: changing the original leaves a copy alone.
  table source = original;
  table taken = source;
  source.rows.clear();
  source.descs.clear();
  source.name.clear();
  EXPECT_EQ(taken, saved);
}

TEST(Table, AssignmentReplacesEveryField) {
  table target = make_table("T", {{"x", "int"}, {"y", "int"}}, {{"1", "2"}, {"3", "4"}, {}});
  const table source = make_table("S", {{"a", "t"}}, {{"only"}});
  target = source;
  EXPECT_EQ(target, source);
  EXPECT_EQ(describe(target), "S(a:t) [only]");
  target.rows.push_back({"added"});
  EXPECT_EQ(rows_of(source), (std::vector<plain_row>{{"only"}}));

  target = table();
  EXPECT_EQ(target, table());
}

TEST(Table, DescriptorsWithoutRowsAndRowsWithoutValues) {
  table t = make_table("R", {{"a", "int"}});
  EXPECT_EQ(t.descs.size(), 1u);
  EXPECT_TRUE(t.rows.empty());

  t.rows.push_back({});
  t.rows.begin_row();
  EXPECT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].size(), 0u);
  EXPECT_EQ(t.rows[1].size(), 0u);
  EXPECT_TRUE(t.rows[0].to_strings().empty());
  // A row with no values differs from a row holding one empty value.
  row_list one_empty;
  one_empty.push_back({""});
  row_list no_values;
  no_values.push_back({});
  EXPECT_FALSE(one_empty == no_values);
  EXPECT_EQ(one_empty[0].size(), 1u);
}

// Rows whose encoding is checked both ways: values whose lengths cross the
// one-, two- and three-byte length prefixes, empty values, NUL and high bytes.
std::vector<std::vector<plain_row>> row_cases() {
  const std::string nul("a\0b", 3);
  std::vector<plain_row> many;
  for (int i = 0; i < 12; ++i) many.push_back({"row" + std::to_string(i), i % 3 ? "v" : ""});
  return {
      many,
      {},
      {{}},
      {{""}},
      {{"", ""}, {}, {""}},
      {{"1", "2"}, {"3", "4"}},
      {{nul, std::string(1, '\0')}, {"\xff\x80", "'x,y'"}},
      {{std::string(127, 'a')}, {std::string(128, 'b')}},
      {{std::string(16383, 'c'), "", std::string(16384, 'd')}},
      {{std::string(2097151, 'e')}, {std::string(2097152, '\0'), "z"}},
      {{"a", "b"}, {"ab"}, {"a", "", "b"}, {}, {"", "ab"}},
  };
}

// Bytes of the length prefix of a value of n bytes.
std::size_t prefix_bytes(std::size_t n) {
  std::size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

TEST(RowList, EncodingRoundTrip) {
  int index = 0;
  for (const std::vector<plain_row>& rows : row_cases()) {
    SCOPED_TRACE("case " + std::to_string(index++));
    row_list by_vector, by_value, by_copy;
    // Offsets widen to 8 bytes past 20 bytes held, as they do past 4 GiB.
    row_list by_narrow(20);
    std::size_t bytes = 0;
    for (const plain_row& r : rows) {
      by_vector.push_back(r);
      by_narrow.push_back(r);
      by_value.begin_row();
      for (const std::string& v : r) {
        by_value.add_value(v);
        bytes += prefix_bytes(v.size()) + v.size();
      }
    }
    for (std::size_t i = 0; i < by_vector.size(); ++i) by_copy.push_back(by_vector[i]);

    EXPECT_EQ(by_vector.byte_size(), bytes);
    EXPECT_TRUE(by_vector == by_value);
    EXPECT_TRUE(by_vector == by_copy);
    EXPECT_TRUE(by_vector == by_narrow);
    row_list narrow_copy = by_narrow;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(narrow_copy[i].to_strings(), rows[i]) << "row " << i;
    }
    ASSERT_EQ(by_vector.size(), rows.size());
    EXPECT_EQ(by_vector.empty(), rows.empty());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      row_view row = by_copy[i];
      EXPECT_EQ(row.to_strings(), rows[i]) << "row " << i;
      ASSERT_EQ(row.size(), rows[i].size()) << "row " << i;
      for (std::size_t k = 0; k < rows[i].size(); ++k) EXPECT_EQ(row[k], rows[i][k]);
      // Walking with next gives the same values and then stops.
      std::string_view v;
      for (std::size_t k = 0; k < rows[i].size(); ++k) {
        ASSERT_TRUE(row.next(&v));
        EXPECT_EQ(v, rows[i][k]);
      }
      EXPECT_FALSE(row.next(&v));
    }
  }
}

TEST(RowList, PrefixLengthsAtTheVarintBoundaries) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 1}, {1, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {2097151, 3}, {2097152, 4}};
  for (const auto& [length, prefix] : cases) {
    row_list rows;
    rows.push_back({std::string(length, 'v')});
    EXPECT_EQ(rows.byte_size(), prefix + length) << "value of " << length << " bytes";
    EXPECT_EQ(rows[0].bytes().size(), prefix + length);
  }
}

TEST(RowList, EqualityComparesRowBoundariesAndValues) {
  struct equality_case {
    std::vector<plain_row> a, b;
    bool equal;
  };
  const std::vector<equality_case> cases = {
      {{}, {}, true},
      {{{"a"}}, {{"a"}}, true},
      {{{"a"}}, {{"b"}}, false},
      {{{"a", "b"}}, {{"ab"}}, false},
      {{{"a"}, {"b"}}, {{"a", "b"}}, false},
      {{{"a"}, {}}, {{}, {"a"}}, false},
      {{{}}, {}, false},
      {{{"'x'"}}, {{"x"}}, false},
  };
  for (const equality_case& c : cases) {
    table a = make_table("", {}, c.a), b = make_table("", {}, c.b);
    EXPECT_EQ(a.rows == b.rows, c.equal) << describe(a) << " vs " << describe(b);
    EXPECT_EQ(b.rows == a.rows, c.equal) << describe(b) << " vs " << describe(a);
  }
}

TEST(RowList, CopyIsDeep) {
  row_list original;
  original.push_back({"1", std::string(200, 'x')});
  row_list copy = original;
  copy.add_value("tail");
  copy.push_back({"2"});
  EXPECT_EQ(original.size(), 1u);
  EXPECT_EQ(original[0].to_strings(), (plain_row{"1", std::string(200, 'x')}));
  row_list assigned;
  assigned.push_back({"old"});
  assigned = original;
  EXPECT_TRUE(assigned == original);
  original.clear();
  EXPECT_EQ(assigned[0].to_strings(), (plain_row{"1", std::string(200, 'x')}));
}

// append() must leave exactly the list that pushing the same rows one by
// one makes, row boundaries included, with narrow and with wide offsets
// and across the point where offsets widen.
TEST(RowList, AppendIsPushingEachRow) {
  const std::vector<plain_row> rows = {{"1", "a"}, {},           {std::string(300, 'x'), ""},
                                       {"4"},      {"", "", ""}, {"6", std::string(130, 'y')}};
  for (std::uint64_t narrow_limit : {std::uint64_t{UINT32_MAX}, std::uint64_t{400}}) {
    for (std::size_t already : {0, 1, 3}) {
      SCOPED_TRACE(std::to_string(already) + " rows there" +
                   (narrow_limit == 400 ? ", offsets widen past 400 bytes" : ""));
      row_list list(narrow_limit), expected(narrow_limit), more;
      for (std::size_t i = 0; i < already; ++i) {
        list.push_back(rows[i]);
        expected.push_back(rows[i]);
      }
      for (const plain_row& r : rows) {
        more.push_back(r);
        expected.push_back(r);
      }
      list.append(more.view());
      list.append(row_list().view());
      EXPECT_TRUE(list == expected);
      list.push_back({"tail"});
      expected.push_back({"tail"});
      EXPECT_TRUE(list == expected);
    }
  }
}

// append_parts() leaves the list that append() makes of each part in turn,
// empty parts among them, whichever order the parts are copied in, and
// across the point where offsets widen.
TEST(RowList, AppendPartsIsAppendingEachPart) {
  const std::vector<std::vector<plain_row>> parts = {{{"1", "a"}, {}},
                                                     {},
                                                     {{std::string(300, 'x'), ""}},
                                                     {{"4"}, {"", "", ""}},
                                                     {{"6", std::string(130, 'y')}}};
  for (std::uint64_t narrow_limit : {std::uint64_t{UINT32_MAX}, std::uint64_t{400}}) {
    for (const bool backwards : {false, true}) {
      SCOPED_TRACE(std::string(backwards ? "copied backwards" : "copied in order") +
                   (narrow_limit == 400 ? ", offsets widen past 400 bytes" : ""));
      row_list list(narrow_limit), expected(narrow_limit);
      list.push_back({"there"});
      expected.push_back({"there"});
      std::vector<row_list> lists(parts.size());
      std::vector<row_list_view> views;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        for (const plain_row& r : parts[k]) lists[k].push_back(r);
        expected.append(lists[k].view());
        views.push_back(lists[k].view());
      }
      std::size_t copied = 0;
      list.append_parts(views.data(), views.size(), [&](std::size_t n, const auto& copy) {
        for (std::size_t k = 0; k < n; ++k) copy(backwards ? n - 1 - k : k);
        copied = n;
      });
      EXPECT_EQ(copied, parts.size());
      EXPECT_TRUE(list == expected);
      list.push_back({"tail"});
      expected.push_back({"tail"});
      EXPECT_TRUE(list == expected);
    }
  }
}

// Buffers cross between small blocks and mapped ones of whole 2 MiB pages as
// they grow and shrink; every step keeps the elements in place.
TEST(PodBuffer, ElementsSurviveEveryChangeOfBlock) {
  auto filled = [](const pod_buffer<std::uint32_t>& b, std::uint32_t n) {
    if (b.size() != n) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (b[i] != i * 2654435761u) return false;
    }
    return true;
  };
  pod_buffer<std::uint32_t> b;
  std::uint32_t n = 0;
  // One at a time through 256 KiB (a small block becomes a mapped one) and
  // past 2 MiB and 4 MiB (a mapped block moves to a larger mapping).
  for (; n < (5u << 20) / 4; ++n) b.push_back(n * 2654435761u);
  EXPECT_TRUE(filled(b, n));
  b.try_reserve(std::size_t{40} << 20);  // one jump to a far larger mapping
  EXPECT_TRUE(filled(b, n));

  pod_buffer<std::uint32_t> copy(b);
  EXPECT_TRUE(filled(copy, n));
  pod_buffer<std::uint32_t> moved(std::move(copy));
  EXPECT_TRUE(filled(moved, n));

  b.resize(600000);  // 2.4 MB: the mapping is cut to two pages
  b.shrink_to_fit();
  EXPECT_TRUE(filled(b, 600000));
  b.resize(1000);  // back to a small block
  b.shrink_to_fit();
  EXPECT_TRUE(filled(b, 1000));
  for (n = 1000; n < 300000; ++n) b.push_back(n * 2654435761u);
  EXPECT_TRUE(filled(b, n));

  pod_buffer<std::uint32_t> assigned;
  assigned = moved;  // a copy into an empty buffer, then a swap with a mapped one
  std::swap(assigned, b);
  EXPECT_TRUE(filled(assigned, n));
  EXPECT_TRUE(filled(b, (5u << 20) / 4));
}

// assign_zeros gives n zero elements whatever the buffer held before: small
// blocks are cleared, large ones mapped afresh.
TEST(PodBuffer, AssignZerosClearsSmallAndLargeBlocks) {
  auto zeros = [](const pod_buffer<std::uint32_t>& b, std::size_t n) {
    if (b.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  const std::size_t sizes[] = {0, 10, 1000, 300000, 1 << 20, 5000, 0, 600000};
  pod_buffer<std::uint32_t> b;
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 7;
    for (std::uint32_t i = 0; i < 100; ++i) b.push_back(i + 1);  // dirty beyond the end too
    b.assign_zeros(n);
    EXPECT_TRUE(zeros(b, n));
  }
}

#if defined(__linux__)
// Blocks of 256 KiB to 1 MiB take a whole huge page only up to a limit, and
// every block gives its claim back when it goes, moves to a larger mapping, or
// shrinks out of the range: whatever the buffers do, the count of claims
// stays within the limit and comes back to where it started, and the
// elements survive every move between the kinds of block.
TEST(PodBuffer, SmallMappedBlocksAreLimitedAndGivenBack) {
  const int before = huge_pages::small_claims();
  {
    constexpr std::uint32_t kSmall = 300000 / 4;  // 300 KB of elements
    std::vector<pod_buffer<std::uint32_t>> bufs(12);
    // b holds n elements, element k being k + from.
    auto check = [](const pod_buffer<std::uint32_t>& b, std::uint32_t n, std::uint32_t from) {
      ASSERT_EQ(b.size(), n);
      for (std::uint32_t k = 0; k < n; k += 997) ASSERT_EQ(b[k], k + from);
    };
    auto fill = [&](std::size_t i, std::uint32_t n) {
      bufs[i].clear();
      for (std::uint32_t k = 0; k < n; ++k) bufs[i].push_back(k + static_cast<std::uint32_t>(i));
    };
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      if (i % 3 == 0) {
        bufs[i].assign_zeros(kSmall);
        for (std::uint32_t k = 0; k < kSmall; ++k) bufs[i][k] = k + static_cast<std::uint32_t>(i);
      } else {
        fill(i, kSmall);
      }
      check(bufs[i], kSmall, static_cast<std::uint32_t>(i));
      EXPECT_LE(huge_pages::small_claims() - before, 8);
    }
    fill(1, 600000);      // past its 2 MiB page
    bufs[2].resize(100);  // out of the range, downwards
    bufs[2].shrink_to_fit();
    bufs[4].resize(1000);
    bufs[4].shrink_to_fit();
    // The first eight took the claims; three of them gave theirs back.
    EXPECT_EQ(huge_pages::small_claims() - before, 5);
    fill(4, kSmall);  // back into it
    std::swap(bufs[5], bufs[6]);
    pod_buffer<std::uint32_t> copy(bufs[7]);
    pod_buffer<std::uint32_t> moved(std::move(bufs[8]));
    bufs[8] = copy;
    EXPECT_LE(huge_pages::small_claims() - before, 8);
    check(bufs[1], 600000, 1);
    check(bufs[2], 100, 2);
    check(bufs[4], kSmall, 4);
    check(bufs[5], kSmall, 6);
    check(bufs[6], kSmall, 5);
    check(moved, kSmall, 8);
    check(bufs[8], kSmall, 7);
  }
  EXPECT_EQ(huge_pages::small_claims(), before);
}
#endif

}  // namespace
}  // namespace natjoin::testing
