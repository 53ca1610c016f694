// The issue a brief is filed as: its body's footer and the address gh names.
#include "issue_tasks/brief_file.h"

#include <gtest/gtest.h>

namespace quorvel::issue_tasks {
namespace {

TEST(BriefFile, TheBodyKeepsItsLeadingLinesAndGetsTheFooter) {
  // Only the end is trimmed: the two spaces and two newlines after "Steps" go, then a blank line
  // and the rule follow.
  EXPECT_EQ(brief_issue_body("\n\nSteps  \n\n", IssueKind::bug),
            "\n\nSteps\n\n---\nFiled from Quorvel's issue intake as a bug report.");
  EXPECT_EQ(brief_issue_body("Wish", IssueKind::feature),
            "Wish\n\n---\nFiled from Quorvel's issue intake as a feature request.");
}

TEST(BriefFile, TheIssueAddressIsTheLastLineNamingAnIssue) {
  // The first line names the repository but no issue address, so it is passed over, and the
  // carriage return is not part of the result.
  EXPECT_EQ(*filed_issue_url(
                "Creating issue in acme/app\r\n\r\nhttps://github.com/acme/app/issues/7\r\n"),
            "https://github.com/acme/app/issues/7");
  // A later line without an address does not hide the one before it.
  EXPECT_EQ(
      *filed_issue_url("https://github.com/acme/app/issues/7\nA new release of gh is available\n"),
      "https://github.com/acme/app/issues/7");
  auto none = filed_issue_url("done\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "gh created the issue but named no address for it");
}

}  // namespace
}  // namespace quorvel::issue_tasks
