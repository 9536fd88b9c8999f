/*
 * Checks the text holder C_CLString and its I_CLString interface: fresh or null texts read as
 * empty, a text can be set from a pointer into its own buffer, and copies do not share storage.
 * The Format tests fix its buffer behaviour. Output up to 43008 characters is kept whole, and
 * longer output is cut to exactly 43008 and terminated. Each try reads the arguments from the
 * start, so values after a long %s still come out right.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/CLString.h"

namespace {

TEST(CLString, FreshAndNullTextsAreEmpty) {
    C_CLString strFresh;
    EXPECT_STREQ("", strFresh.GetText());
    EXPECT_EQ(0u, strFresh.GetLength());

    // The cast picks the const char* constructor, so the null case reaches that overload.
    C_CLString strFromNull(static_cast<const char*>(nullptr));
    EXPECT_STREQ("", strFromNull.GetText());

    C_CLString strText("abc");
    strText.SetText(nullptr);
    EXPECT_STREQ("", strText.GetText());
    EXPECT_EQ(0u, strText.GetLength());
}

TEST(CLString, InterfaceAndObjectShareOneAddress) {
    C_CLString strText("x");
    I_CLString* piText = &strText;
    // The interface pointer must equal the object's address as void*.
    EXPECT_EQ(static_cast<void*>(&strText), static_cast<void*>(piText));
    piText->SetText("through the interface");
    EXPECT_STREQ("through the interface", strText.GetText());
    piText->Empty();
    EXPECT_EQ(0u, strText.GetLength());
}

TEST(CLString, SetTextFromOwnTextKeepsTheTail) {
    struct Case {
        const char* pszStart;
        std::size_t nOffset;
        const char* pszExpected;
    };
    const std::string strLong(5000, 'q');  // heap storage, not the small-string buffer
    const Case cases[] = {
        {"hello world", 6, "world"},
        {"hello world", 0, "hello world"},
        {"hello world", 11, ""},  // the terminator itself
        {strLong.c_str(), 4990, "qqqqqqqqqq"},
    };
    for (const Case& c : cases) {
        C_CLString strText(c.pszStart);
        // The source points into the string's own buffer, so SetText must read it before replacing
        // that buffer. Offset 6 of "hello world" leaves "world", and offset 11 points at the
        // terminator and leaves an empty text.
        strText.SetText(strText.GetText() + c.nOffset);
        EXPECT_STREQ(c.pszExpected, strText.GetText()) << c.nOffset;
        EXPECT_EQ(std::strlen(c.pszExpected), strText.GetLength());
    }
}

TEST(CLString, CopiesAreIndependentAndSelfAssignmentKeepsText) {
    C_CLString strA("first");
    C_CLString strB(strA);
    strB.SetText("second");
    EXPECT_STREQ("first", strA.GetText());

    strA = strB;
    EXPECT_STREQ("second", strA.GetText());
    // Assignment must give separate storage: the two texts sit at different addresses.
    EXPECT_NE(strA.GetText(), strB.GetText());

    C_CLString& strSame = strA;
    // Assigning the object to itself through an alias must keep the text.
    strA = strSame;
    EXPECT_STREQ("second", strA.GetText());
}

TEST(CLString, FormatsPrintfStyle) {
    C_CLString strText("old");
    // %04d pads 42 to 0042, and %x prints 0xBEEF in lowercase as beef.
    strText.Format("%s-%04d-%x-%c", "ab", 42, 0xBEEF, 'z');
    EXPECT_STREQ("ab-0042-beef-z", strText.GetText());
    // The checker rightly flags these calls; they are here on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat"
    strText.Format("");
    EXPECT_STREQ("", strText.GetText());
    strText.SetText("old");
    // A null format empties the text instead of keeping "old".
    strText.Format(nullptr);
    EXPECT_STREQ("", strText.GetText());
#pragma GCC diagnostic pop
}

TEST(CLString, FormatMayTakeItsOwnTextAsArgument) {
    C_CLString strText("abc");
    // Both arguments point into the buffer that Format replaces, so the result must be built from
    // them before the old text goes.
    strText.Format("[%s|%s]", strText.GetText(), strText.GetText());
    EXPECT_STREQ("[abc|abc]", strText.GetText());
}

// Output lengths around each try's limit; beyond 43008 characters only the first 43008 stay.
TEST(CLString, FormatKeepsWholeOutputUpToTheLastLimitAndCutsBeyond) {
    // The values bracket the successive try limits, the last being 43008; 50000 and 100000 must
    // both come back cut to 43008.
    const std::size_t lengths[] = {2047,  2048,  2049,  6144,  6145,  12289,
                                   30721, 43007, 43008, 43009, 50000, 100000};
    for (std::size_t nLen : lengths) {
        std::string strIn(nLen, '\0');
        // Cycling letters a to z means a cut or shifted copy fails the comparison, which a run of
        // one letter would not.
        for (std::size_t i = 0; i < nLen; ++i) strIn[i] = static_cast<char>('a' + i % 26);
        C_CLString strText;
        strText.Format("%s", strIn.c_str());
        // For example, 43009 expects 43008 characters and 2049 expects 2049.
        const std::size_t nExpected = nLen < 43008 ? nLen : 43008;
        ASSERT_EQ(nExpected, strText.GetLength()) << nLen;
        EXPECT_EQ(0, strIn.compare(0, nExpected, strText.GetText())) << nLen;
        // The kept text must end exactly at the expected length, with a terminator there.
        EXPECT_EQ('\0', strText.GetText()[nExpected]);
    }
}

// Every try must see the arguments from the start, not where the previous try left them.
TEST(CLString, LaterTriesReadTheArgumentsAgain) {
    const std::string strMiddle(10000, 'm');
    C_CLString strText;
    // The long middle argument makes Format try again, and the 9 and "end" after it come out right
    // only if that try restarts the argument list.
    strText.Format("%d<%s>%d%s", 7, strMiddle.c_str(), 9, "end");
    EXPECT_EQ("7<" + strMiddle + ">9end", std::string(strText.GetText()));

    const std::string strHuge(60000, 'h');
    strText.Format("%d:%s", 12345, strHuge.c_str());
    // 60000 'h' characters plus "12345:" pass the last limit, so 43008 characters remain, and they
    // must start with the integer read afresh.
    ASSERT_EQ(43008u, strText.GetLength());
    EXPECT_EQ(0, std::strncmp(strText.GetText(), "12345:hhh", 9));
}

}  // namespace
