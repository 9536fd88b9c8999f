// C_CLString: a narrow, NUL-terminated text value behind the I_CLString interface.
#pragma once

#include "foundation/StdStr.h"

class I_CLString {
public:
    virtual const char* GetText() const = 0;
    virtual I_CLString& SetText(const char* pszText) = 0;
    virtual void Empty() = 0;

protected:
    // Not deleted through the interface: the owner holds the C_CLString itself.
    ~I_CLString() = default;
};

// The interface comes first so that an I_CLString* and a C_CLString* of one object are the
// same address.
class C_CLString : public I_CLString, public CStdStr<char> {
public:
    C_CLString() = default;
    C_CLString(const char* pszText);  // null means empty
    C_CLString(const C_CLString& strOther);
    C_CLString& operator=(const C_CLString& strOther);

    const char* GetText() const override;
    C_CLString& SetText(const char* pszText) override;
    void Empty() override;
    virtual ~C_CLString();

    // Six bounded tries on the stack (2048 up to 43008 characters), then the first 43008.
    [[gnu::format(gnu_printf, 2, 3)]] void Format(const char* pszFormat, ...);
    unsigned int GetLength() const;
};
