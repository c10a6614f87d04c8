/*
 * Checks the message texts for Windows error codes and the mapping from errno, where a value
 * without a Windows counterpart still gets a code and a text.
 */
#include "winsys/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Errors, WindowsTextsForTheCodesTheSystemUses) {
  EXPECT_EQ(winsys::system_message(87), "The parameter is incorrect.");
  EXPECT_EQ(winsys::system_message(2), "The system cannot find the file specified.");
  EXPECT_EQ(winsys::system_message(8),
            "Not enough memory resources are available to process this command.");
  EXPECT_EQ(winsys::system_message(259), "No more data is available.");
  // An unknown code gives an empty text, not a placeholder.
  EXPECT_EQ(winsys::system_message(0xDEAD), "");
}

TEST(Errors, ErrnoMapsToTheWindowsCode) {
  const std::pair<int, std::uint32_t> cases[] = {
      {ENOENT, 2}, {EACCES, 5}, {ENOMEM, 8}, {EINVAL, 87}, {ENOTEMPTY, 145},
      {EEXIST, 183}, {ENOSPC, 112}, {ETIMEDOUT, 1460}, {0, 0},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(winsys::error_from_errno(err), code) << err;
}

TEST(Errors, ErrnoWithoutWindowsCodeKeepsItsOwnText) {
  const std::uint32_t code = winsys::error_from_errno(ECONNREFUSED);
  // The flag marks the low bits as an errno value, which lets system_message look up the C
  // library's text.
  EXPECT_EQ(code, winsys::errno_code_flag | ECONNREFUSED);
  EXPECT_EQ(winsys::system_message(code), "Connection refused");
}

}  // namespace
