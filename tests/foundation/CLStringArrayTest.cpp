/*
 * Checks the string array through both C_CLStringArray and its I_CLStringArray interface. Add
 * returns the new index and stores its own copy, and a null text reads back as empty. Find and
 * FindNoCase return the lowest matching index, or -1 when there is none. RemoveAll makes indexing
 * start at zero again. GetAt rejects any index outside 0 to count-1 with the error that
 * ExpectSubscriptError checks.
 */
#include <gtest/gtest.h>

#include <climits>

#include "foundation/CLStringArray.h"
#include "tests/foundation/SubscriptCheck.h"

namespace {

TEST(CLStringArray, AddReturnsTheNewIndexAndCopiesTheText) {
    C_CLStringArray arrTexts;
    EXPECT_EQ(0, arrTexts.GetCount());
    char szSource[] = "first";
    EXPECT_EQ(0, arrTexts.Add(szSource));
    // A null pointer still takes a slot and reads back as an empty text.
    EXPECT_EQ(1, arrTexts.Add(nullptr));
    EXPECT_EQ(2, arrTexts.Add("third"));
    szSource[0] = 'F';  // the array holds its own copy
    EXPECT_STREQ("first", arrTexts.GetAt(0));
    EXPECT_STREQ("", arrTexts.GetAt(1));
    EXPECT_STREQ("third", arrTexts.GetAt(2));
    EXPECT_EQ(3, arrTexts.GetCount());
}

TEST(CLStringArray, FindsTheLowestIndexWithOrWithoutCase) {
    C_CLStringArray arrTexts;
    I_CLStringArray& iTexts = arrTexts;
    EXPECT_EQ(-1, iTexts.Find("C:\\"));
    EXPECT_EQ(-1, arrTexts.FindNoCase("C:\\"));

    // The duplicates are deliberate: "c:\\" sits at 1 and 4 and "C:\\" at 2, so the exact search
    // for "C:\\" must give 2 while the case-blind one gives the earlier 1.
    for (const char* psz : {"D:\\", "c:\\", "C:\\", "", "c:\\", "E:\\"}) arrTexts.Add(psz);
    struct Case {
        const char* pszText;
        int nFind;
        int nFindNoCase;
    };
    // A null query matches the empty text at index 3, just as "" does; "C:" and the two-backslash
    // text must not match by prefix.
    const Case cases[] = {
        {"C:\\", 2, 1}, {"c:\\", 1, 1},     {"d:\\", -1, 0}, {"E:\\", 5, 5},
        {"C:", -1, -1}, {"C:\\\\", -1, -1}, {"", 3, 3},      {nullptr, 3, 3},
    };
    for (const Case& c : cases) {
        // Labels each failure with its query, showing a null query as (null).
        const char* pszShown = c.pszText != nullptr ? c.pszText : "(null)";
        EXPECT_EQ(c.nFind, iTexts.Find(c.pszText)) << pszShown;
        EXPECT_EQ(c.nFindNoCase, arrTexts.FindNoCase(c.pszText)) << pszShown;
    }
}

TEST(CLStringArray, RemoveAllEmptiesAndTheArrayFillsAgain) {
    C_CLStringArray arrTexts;
    // RemoveAll on an empty array must be harmless.
    arrTexts.RemoveAll();
    arrTexts.Add("a");
    arrTexts.Add("b");
    arrTexts.RemoveAll();
    EXPECT_EQ(0, arrTexts.GetCount());
    EXPECT_EQ(-1, arrTexts.Find("a"));
    EXPECT_EQ(0, arrTexts.Add("c"));
    EXPECT_STREQ("c", arrTexts.GetAt(0));
}

TEST(CLStringArray, GetAtOutOfRangeThrows) {
    C_CLStringArray arrTexts;
    // On an empty array even index 0 is out of range.
    ExpectSubscriptError([&] { arrTexts.GetAt(0); });
    arrTexts.Add("a");
    arrTexts.Add("b");
    const I_CLStringArray& iTexts = arrTexts;
    // Negative indexes, INT_MIN included, must be refused just like indexes at or past the count
    // of two.
    for (int nIndex : {2, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(nIndex);
        ExpectSubscriptError([&] { iTexts.GetAt(nIndex); });
    }
    // The refused lookups leave the stored texts intact.
    EXPECT_STREQ("b", iTexts.GetAt(1));
}

}  // namespace
