/*
 * Runs two tables through the text form of a group rule. The first parses each rule and asks
 * whether it holds for a serial and one fixed set of tags, the second feeds text that must give no
 * rule but a reason.
 */
#include "server/releases/group_rule.h"

#include <gtest/gtest.h>

namespace jov_server {
namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// Spaces join terms that must all hold, and "|" lists values of which one is enough. With the tags
// below, "customer=globex|acme" holds through acme, while "model=JOV-R2 customer=globex" fails
// though its model fits. The serial is matched like a tag without being in the list.
TEST(GroupRuleTest, TermsMustAllHoldAndAnyValueOfATermDoes) {
  const Tags tags = {{"model", "JOV-R2"}, {"customer", "acme"}};
  struct Case {
    const char* rule;
    const char* serial;
    bool holds;
  };
  const Case cases[] = {
      {"", "JOV-1", true},  // every device
      {"model=JOV-R2", "JOV-1", true},
      {"model=JOV-R1", "JOV-1", false},
      {"model=JOV-R1|JOV-R2", "JOV-1", true},
      {"model=JOV-R2 customer=globex", "JOV-1", false},
      {"model=JOV-R2  customer=globex|acme", "JOV-1", true},
      {"region=eu", "JOV-1", false},  // a tag the device lacks
      {"serial=JOV-1|JOV-9", "JOV-1", true},
      {"serial=JOV-9", "JOV-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::string error;
    const auto rule = ParseGroupRule(c.rule, error);
    // Must be an ASSERT: the next line dereferences the rule.
    ASSERT_TRUE(rule.has_value()) << error;
    EXPECT_EQ(RuleHolds(*rule, c.serial, tags), c.holds);
  }
}

TEST(GroupRuleTest, TextThatIsNoRuleIsRefused) {
  for (const char* text : {"model", "=x", "model=", "model=a|", "model=a b", "mo del=x", "model=a;DROP",
                           "model=\xC3\xA4"}) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(ParseGroupRule(text, error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace jov_server
