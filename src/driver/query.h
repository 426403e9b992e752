// The query line: which tables take part in the join.
#ifndef NATJOIN_DRIVER_QUERY_H_
#define NATJOIN_DRIVER_QUERY_H_

#include <string>
#include <string_view>
#include <unordered_set>

namespace natjoin {

// True when joinstr contains "(" name ",", "(" name ")", "," name ")" or
// "," name "," anywhere: the list is written like (R,S,T), without spaces,
// and text around it is ignored. Exact and case-sensitive.
bool named_in_joinstr(std::string_view joinstr, std::string_view name);

// The same answers as named_in_joinstr, fast for many names and a long query
// line. A name without '(', ',' or ')' can only stand between two
// neighbouring delimiters, so those names are collected once; the rare name
// holding a delimiter is searched for directly.
class joinstr_index {
 public:
  explicit joinstr_index(std::string joinstr);
  bool named(std::string_view name) const;

 private:
  std::string joinstr_;
  std::unordered_set<std::string_view> names_;  // views into joinstr_
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_QUERY_H_
