/*
 * Checks Windows argument quoting in two ways: exact expected text for single arguments, and a
 * round trip in which a whole command line from windowsCommandLine is split again by a local
 * parser and must give back the same list. The parser walks the line once, tracking whether it is
 * inside quotes and counting each run of backslashes, since backslashes act as escapes only before
 * a quote.
 */
#include "platform/winargs.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

// How the C runtime splits a command line after the program name (the 2008 rules): the oracle
// the quoting is checked against.
std::vector<std::string> splitLikeTheRuntime(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // n backslashes before a quote give n/2 backslashes. An odd n makes the quote literal,
            // and an even n toggles quoting. For example, three backslashes and a quote give one
            // backslash and a literal quote. Backslashes before anything else are kept as they
            // are, so C:\x stays C:\x.
            size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') ++slashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes: a literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, '\\');
                // An unquoted space or tab is not taken here; it ends the argument and is skipped
                // by the loop at the top.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        // An argument is pushed even when empty, so a bare "" gives back "".
        out.push_back(arg);
    }
    return out;
}

TEST(WinArgs, QuotesOnlyWhatNeedsIt) {
    struct Case {
        const char* in;
        const char* out;
    };
    // "C:\dir\" needs no quotes and stays as it is. Inside quotes, the trailing backslash of
    // "C:\my dir\" is doubled so it cannot escape the closing quote.
    for (const Case& c :
         {Case{"plain", "plain"}, Case{"", "\"\""}, Case{"a b", "\"a b\""}, Case{"C:\\dir\\", "C:\\dir\\"},
          Case{"C:\\my dir\\", "\"C:\\my dir\\\\\""}, Case{"say \"hi\"", "\"say \\\"hi\\\"\""},
          Case{"a\\\"b", "\"a\\\\\\\"b\""}, Case{"图片 1.png", "\"图片 1.png\""}}) {
        EXPECT_EQ(quoteWindowsArg(c.in), c.out) << c.in;
    }
}

// Awkward arguments come back exactly as given.
TEST(WinArgs, TheRuntimeReadsBackTheExactArguments) {
    const std::vector<std::string> args = {"C:/Program Files/ffmpeg.exe",
                                           "",
                                           "two words",
                                           "tab\there",
                                           "\"quoted\"",
                                           "trailing\\",
                                           "C:\\x y\\",
                                           "\\\\server\\share",
                                           "a\\\\\"b",
                                           "图片 二.png",
                                           "-vf",
                                           "scale=w=1280:h=-2"};
    // The whole list, including the program path in front, must split back unchanged.
    EXPECT_EQ(splitLikeTheRuntime(windowsCommandLine(args)), args);
}

}  // namespace
}  // namespace lumora
