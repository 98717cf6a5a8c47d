// The page's restore list: each item under camel-case or snake-case keys, never both.
#include "quarantine/restore_items.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace halvorn {
namespace {

// Runs a table of item lists through arg_restore_items and checks either the name and path pairs
// it yields or the exact error text. An empty error marks a list that must parse, and only then is
// value compared. The spelling is judged field by field: one item may pair file_name with
// originalPath, but giving the same field in both spellings is an error.
TEST(ArgRestoreItems, CamelOrSnakeKeysButNotBoth) {
  struct Case {
    const char* label;
    Json items;
    std::vector<std::pair<std::string, std::string>> value;
    std::string error;
  };
  // Errors carry the zero-based index of the first bad item: with two items that both lack a path,
  // index 0 is named. One bad item fails the whole list, even after a good one.
  const Case cases[] = {
      {"camel case",
       Json::array({{{"fileName", "a"}, {"originalPath", "/x/a"}}}),
       {{"a", "/x/a"}},
       ""},
      {"snake case",
       Json::array({{{"file_name", "a"}, {"original_path", "/x/a"}, {"extra", 1}}}),
       {{"a", "/x/a"}},
       ""},
      {"mixed", Json::array({{{"file_name", "a"}, {"originalPath", "/x/a"}}}), {{"a", "/x/a"}}, ""},
      {"both spellings",
       Json::array({{{"fileName", "a"}, {"file_name", "b"}, {"originalPath", "/"}}}),
       {},
       "duplicate field `fileName` at index 0"},
      {"missing path",
       Json::array({{{"fileName", "a"}}, {{"fileName", "b"}}}),
       {},
       "missing field `originalPath` at index 0"},
      {"second item bad",
       Json::array({{{"fileName", "a"}, {"originalPath", "/a"}}, {{"originalPath", "/b"}}}),
       {},
       "missing field `fileName` at index 1"},
      {"wrong field type",
       Json::array({{{"fileName", 1}, {"originalPath", "/a"}}}),
       {},
       "invalid type: integer `1`, expected a string at index 0"},
      {"item not an object",
       Json::array({"a"}),
       {},
       "invalid type: string \"a\", expected struct RestoreItem at index 0"},
      {"not a list", {{"fileName", "a"}}, {}, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = arg_restore_items({{"items", c.items}}, "items", "restore_from_quarantine");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const auto& item : *got) pairs.emplace_back(item.file_name, item.original_path);
      EXPECT_EQ(pairs, c.value);
    } else {
      ASSERT_FALSE(got.ok());
      // The cases hold only the tail; the prefix carries the argument and command names passed in
      // the call above.
      EXPECT_EQ(got.error(),
                "invalid args `items` for command `restore_from_quarantine`: " + c.error);
    }
  }
}

}  // namespace
}  // namespace halvorn
