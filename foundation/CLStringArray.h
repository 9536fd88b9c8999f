// C_CLStringArray: an ordered list of text values with exact and case-insensitive search.
#pragma once

#include <vector>

#include "foundation/CLString.h"
#include "foundation/CLSubscript.h"
#include "platform/win32.h"

class I_CLStringArray {
public:
    virtual int GetCount() const = 0;
    virtual int Add(const char* pszText) = 0;
    virtual const char* GetAt(int nIndex) const = 0;
    virtual void RemoveAll() = 0;
    virtual int Find(const char* pszText) const = 0;

protected:
    ~I_CLStringArray() = default;
};

template <typename I>
class C_CLCustomStringArray : public I {
public:
    C_CLCustomStringArray() = default;

    int GetCount() const override { return static_cast<int>(m_vecStrings.size()); }

    // A null text appends the empty string.
    int Add(const char* pszText) override {
        const C_CLString strText(pszText);
        m_vecStrings.push_back(strText);
        return this->GetCount() - 1;
    }

    // Valid until the array next changes; a bad index throws std::out_of_range.
    const char* GetAt(int nIndex) const override {
        CLCheckSubscript(nIndex, m_vecStrings.size());
        return m_vecStrings[static_cast<std::size_t>(nIndex)].GetText();
    }

    void RemoveAll() override { m_vecStrings.clear(); }

    // Lowest index whose text equals pszText byte for byte (multibyte-aware), or -1. A null
    // text searches for the empty string, as Add stores it.
    int Find(const char* pszText) const override { return Search(pszText, &_mbscmp); }

    virtual ~C_CLCustomStringArray() = default;

    // As Find, ignoring letter case.
    virtual int FindNoCase(const char* pszText) const { return Search(pszText, &_mbsicmp); }

private:
    typedef int (*MbsCompare)(const unsigned char*, const unsigned char*);

    int Search(const char* pszText, MbsCompare pfnCompare) const {
        const unsigned char* pbText =
            reinterpret_cast<const unsigned char*>(pszText != nullptr ? pszText : "");
        for (std::size_t i = 0; i < m_vecStrings.size(); ++i) {
            const unsigned char* pbItem =
                reinterpret_cast<const unsigned char*>(m_vecStrings[i].GetText());
            if (pfnCompare(pbItem, pbText) == 0) return static_cast<int>(i);
        }
        return -1;
    }

    std::vector<C_CLString> m_vecStrings;
};

class C_CLStringArray : public C_CLCustomStringArray<I_CLStringArray> {
public:
    C_CLStringArray() = default;
    C_CLStringArray(const C_CLStringArray&) = default;
    C_CLStringArray& operator=(const C_CLStringArray&) = default;
    virtual ~C_CLStringArray();
};
