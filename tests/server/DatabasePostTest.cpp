// The results store: cell rules, common values and the post body format.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/server/DatabasePost.h"
#include "platform/text.h"

namespace {

// The table names come first as repeated type fields, then the columns and data of each table.
// Commas, quotes and line ends inside a value are percent-encoded, while the & and = between
// fields stay plain. Names are posted in lower case but ordered as they were stored: "session"
// precedes "Test.Ping" because 's' (115) sorts above 'T' (84) in descending order.
TEST(DatabasePostTest, BodyMatchesThePostFormatByteForByte) {
  DatabasePost store;
  store.SetResult("session", 1, "agent_id", u"12", false);
  store.SetResult("session", 1, "sw_ver", u"2.1", false);
  store.SetResultLong("Test.Ping", 1, "avg_ms", 20, false);
  store.SetResultLong("Test.Ping", 2, "avg_ms", 25, false);
  EXPECT_EQ(store.BuildPostBody(),
            "type=session&type=test.ping&session.columns=agent_id%2Csw_ver&session.data=%2712%27%2C%272.1%27"
            "&test.ping.columns=avg_ms&test.ping.data=%2720%27%0D%0A%2725%27");
}

TEST(DatabasePostTest, EmptyStoreGivesEmptyBody) {
  DatabasePost store;
  EXPECT_EQ(store.BuildPostBody(), "");
  store.SetResult("x", 1, "a", u"1", false);
  // An empty name clears every table, unlike a real name, which drops just that one.
  store.ClearTable("");
  EXPECT_EQ(store.BuildPostBody(), "");
}

// Doubling happens inside the enclosing quotes, so it's is posted as 'it''s' before encoding.
// Reading the cell back strips the apostrophes, so GetResult does not return exactly what was
// stored.
TEST(DatabasePostTest, ApostrophesAreDoubledAndQuoted) {
  DatabasePost store;
  store.SetResult("t", 1, "v", u"it's", false);
  EXPECT_EQ(store.BuildPostBody(), "type=t&t.columns=v&t.data=%27it%27%27s%27");
  // Read back without any apostrophe at all.
  EXPECT_EQ(store.GetResult("t", 1, "v"), u"its");
}

// A cell that is exactly a backslash and a zero is posted without quotes, which sets it apart from
// ordinary text. One more character, as in column w, makes it a quoted value again.
TEST(DatabasePostTest, BackslashZeroIsStoredBare) {
  DatabasePost store;
  store.SetResult("t", 1, "v", DatabasePost::kNoValue, false);
  store.SetResult("t", 1, "w", u"\\0x", false);
  EXPECT_EQ(store.BuildPostBody(), "type=t&t.columns=v%2Cw&t.data=%5C0%2C%27%5C0x%27");
}

// Writing row 3 of a table that has one row adds an empty row 2, so row numbers keep their place
// in the post.
TEST(DatabasePostTest, RowsArePaddedAndNewTablesStartWithOneRow) {
  DatabasePost store;
  store.SetResult("Pad", 1, "a", u"1", false);
  store.SetResult("Pad", 3, "a", u"3", false);
  EXPECT_EQ(store.GetResult("Pad", 2, "a"), u"");
  EXPECT_EQ(store.GetResult("Pad", 3, "a"), u"3");
  // The empty row 2 is posted as an empty value list.
  EXPECT_EQ(store.BuildPostBody(), "type=pad&pad.columns=a&pad.data=%271%27%0D%0A%0D%0A%273%27");

  // The first write to a new table lands in row 1 whatever row was asked for: here row 5 is
  // requested, the value is found in row 1, and row 5 reads as empty.
  DatabasePost fresh;
  fresh.SetResult("New", 5, "a", u"x", false);
  EXPECT_EQ(fresh.GetResult("New", 1, "a"), u"x");
  EXPECT_EQ(fresh.GetResult("New", 5, "a"), u"");
  EXPECT_EQ(fresh.BuildPostBody(), "type=new&new.columns=a&new.data=%27x%27");
}

// Column b appears first in row 2, so it is missing from the column list although its value is
// still posted in that row. A caller who needs a column named must set it in row 1.
TEST(DatabasePostTest, ColumnsComeFromTheFirstRowOnly) {
  DatabasePost store;
  store.SetResult("t", 1, "a", u"1", false);
  store.SetResult("t", 2, "a", u"2", false);
  store.SetResult("t", 2, "b", u"3", false);
  EXPECT_EQ(store.BuildPostBody(), "type=t&t.columns=a&t.data=%271%27%0D%0A%272%27%2C%273%27");
}

// By character code b is 98, a is 97 and B is 66, which gives the order b, a, B. Tables b and B
// stay separate in the store even though both are posted under the name b.
TEST(DatabasePostTest, TablesAreOrderedDescendingByCaseSensitiveName) {
  DatabasePost store;
  store.SetResult("b", 1, "c", u"1", false);
  store.SetResult("B", 1, "c", u"2", false);
  store.SetResult("a", 1, "c", u"3", false);
  EXPECT_EQ(store.BuildPostBody(),
            "type=b&type=a&type=b&b.columns=c&b.data=%271%27&a.columns=c&a.data=%273%27&"
            "b.columns=c&b.data=%272%27");
}

// With the flag set, a common value of the same name replaces the given one; if there is none, the
// given text is kept. With the flag clear, the common values are not consulted.
TEST(DatabasePostTest, UseCommonFlagTakesTheCommonValue) {
  DatabasePost store;
  store.SetCommonULong("agent_id", 4242, 1);
  store.SetResult("session", 1, "agent_id", u"ignored", true);
  store.SetResult("session", 1, "other", u"kept", true);
  store.SetResult("session", 1, "agent_id_copy", u"given", false);
  EXPECT_EQ(store.GetResult("session", 1, "agent_id"), u"4242");
  EXPECT_EQ(store.GetResult("session", 1, "other"), u"kept");
  EXPECT_EQ(store.GetResult("session", 1, "agent_id_copy"), u"given");
}

// Doubles are written with six decimals, and the 64-bit value lies outside the 32-bit range, so it
// would show any narrowing. An unknown column, row or table reads as empty text.
TEST(DatabasePostTest, NumericCellsUseTheirFormats) {
  DatabasePost store;
  store.SetResultDouble("t", 1, "d", 1.5, false);
  store.SetResultInt64("t", 1, "i", -9000000000LL, false);
  store.SetResultLong("t", 1, "l", -7, false);
  EXPECT_EQ(store.GetResult("t", 1, "d"), u"1.500000");
  EXPECT_EQ(store.GetResult("t", 1, "i"), u"-9000000000");
  EXPECT_EQ(store.GetResult("t", 1, "l"), u"-7");
  EXPECT_EQ(store.GetResult("t", 1, "missing"), u"");
  EXPECT_EQ(store.GetResult("t", 2, "d"), u"");
  EXPECT_EQ(store.GetResult("none", 1, "d"), u"");
}

TEST(DatabasePostTest, CommonValuesKeepKindAndFlag) {
  DatabasePost store;
  store.SetCommonInt64("NTP_offset", -12345678901LL, 0);
  store.SetCommonText("isp", u"Lab ISP", kCommonText, 1);
  EXPECT_EQ(store.GetCommonInt64("NTP_offset"), -12345678901LL);
  // A text value read as a number gives 0, the same as an absent name, so 0 alone does not tell a
  // caller that the value exists.
  EXPECT_EQ(store.GetCommonLong("isp"), 0);
  EXPECT_EQ(store.GetCommonLong("absent"), 0);
  EXPECT_EQ(store.GetCommonText("absent"), u"");
  DatabasePost::CommonMap copy = store.CopyCommon();
  // The size is asserted before the lookups because indexing a map adds an entry for a missing
  // name.
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy["NTP_offset"].kind, kCommonInt64);
  EXPECT_EQ(copy["isp"].flag, 1);
  store.RemoveCommon("isp");
  EXPECT_EQ(store.GetCommonText("isp"), u"");
  EXPECT_EQ(copy["isp"].text, u"Lab ISP");  // the snapshot is a copy
}

TEST(DatabasePostTest, ClearTableDropsOnlyThatTable) {
  DatabasePost store;
  store.SetResult("env", 1, "os", u"x", false);
  store.SetResult("session", 1, "a", u"y", false);
  store.ClearTable("session");
  EXPECT_EQ(store.BuildPostBody(), "type=env&env.columns=os&env.data=%27x%27");
}

// The writers share one table, but each has its own column, so no two threads write the same cell.
// Each starts at row 1, which matters because the first write to a new table goes to row 1 in any
// case.
TEST(DatabasePostTest, ConcurrentWritersLoseNoCell) {
  DatabasePost store;
  constexpr int kThreads = 4;
  constexpr int kRows = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run;
    // the store is shared by reference and outlives them, as they are joined below.
    writers.emplace_back([&store, t] {
      for (int row = 1; row <= kRows; ++row) {
        store.SetResultLong("Test.Ping", row, "c" + std::to_string(t), row, false);
        store.SetCommonULong("n" + std::to_string(t), static_cast<std::uint32_t>(row), 0);
        // Each writer also builds the body four times, at rows 50, 100, 150 and 200, so reading
        // the whole store overlaps with the writes of the others.
        if (row % 50 == 0) store.BuildPostBody();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int t = 0; t < kThreads; ++t) {
    const std::string column = "c" + std::to_string(t);
    for (int row = 1; row <= kRows; ++row) {
      ASSERT_EQ(store.GetResult("Test.Ping", row, column), platform::Utf8ToUtf16(std::to_string(row)))
          << column << " row " << row;
    }
    // The last value each thread wrote is its last row number, 200.
    EXPECT_EQ(store.GetCommonLong("n" + std::to_string(t)), kRows);
  }
}

}  // namespace
