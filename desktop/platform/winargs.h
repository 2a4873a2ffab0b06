#pragma once
// A Windows command line from an exact argument list, by the rules the C runtime and
// CommandLineToArgvW read it back with: an argument with a space, a tab, a quote or nothing in
// it is quoted; backslashes are doubled only before a quote. Pure logic, tested on both systems
// (the Windows child-process layer passes its argv through it).
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

std::string quoteWindowsArg(std::string_view arg);
// The arguments quoted and joined by spaces, argv[0] included.
std::string windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace lumora
