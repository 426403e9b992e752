// Paths in messages, quoted as a shell would read them back.
//
// A message is one line whatever the path holds: the path goes between
// single quotes ('in.txt'), a single quote in it as '\'' , and every byte
// that is a control character or not part of valid UTF-8 as a $'...'
// escape between quoted runs: a path of "a", a line feed and "b" reads
// 'a'$'\n''b'. Pasted into a POSIX shell (bash, zsh, ksh), the quoted text
// names the same bytes. CSV mode quotes column names and option words in
// its messages the same way.
#ifndef NATJOIN_DRIVER_QUOTE_H_
#define NATJOIN_DRIVER_QUOTE_H_

#include <string>
#include <string_view>

namespace natjoin {

std::string shell_quoted(std::string_view path);

// The path as it stands when every byte of it is part of a printable
// character, as warnings name their input the way compilers do
// (`in.txt:3: ...`); otherwise shell_quoted(path), so that no path can
// break the line or move the terminal.
std::string printable_path(std::string_view path);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_QUOTE_H_
