// Ordered pointer arrays. bOwn decides whether removing an element or destroying the array also
// deletes the object pointed to.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/CLSubscript.h"

template <typename TRet>
class I_CLArray {
public:
    virtual int GetCount() const = 0;
    virtual TRet GetAt(int nIndex) const = 0;
    virtual void RemoveAt(int nIndex) = 0;
    virtual void RemoveAll() = 0;

protected:
    ~I_CLArray() = default;
};

template <typename I, typename TElem, typename TRet, int bOwn>
class C_CLCustomArray : public I {
    static_assert(bOwn == 0 || bOwn == 1, "bOwn is 0 or 1");

public:
    C_CLCustomArray() = default;
    // Copying would hand the same objects to two owners.
    C_CLCustomArray(const C_CLCustomArray&) = delete;
    C_CLCustomArray& operator=(const C_CLCustomArray&) = delete;

    int GetCount() const override { return static_cast<int>(m_vecElems.size()); }

    // The stored element as TRet; a bad index throws std::out_of_range.
    TRet GetAt(int nIndex) const override {
        CLCheckSubscript(nIndex, m_vecElems.size());
        return m_vecElems[static_cast<std::size_t>(nIndex)];
    }

    void RemoveAt(int nIndex) override { RemoveAt(nIndex, 1); }

    void RemoveAll() override {
        if constexpr (bOwn == 1) {
            // In index order, with the elements still in the sequence: a destructor that looks
            // at the array sees it whole.
            for (int i = 0; i < this->GetCount(); ++i) {
                TElem pElem = m_vecElems[static_cast<std::size_t>(i)];
                if (pElem != nullptr) delete pElem;
            }
        }
        m_vecElems.clear();
    }

    virtual ~C_CLCustomArray() { C_CLCustomArray::RemoveAll(); }

    // Appends; the new element's index. An owning array owns pElem from here on.
    int Add(TElem pElem) {
        m_vecElems.push_back(pElem);
        return this->GetCount() - 1;
    }

    // Removes nCount elements from nIndex on, keeping the order of the rest. The part of the
    // range that lies outside the array is ignored.
    void RemoveAt(int nIndex, int nCount) {
        const std::size_t nSize = m_vecElems.size();
        if (nIndex < 0 || nCount <= 0 || static_cast<std::size_t>(nIndex) >= nSize) return;
        const std::size_t nFirst = static_cast<std::size_t>(nIndex);
        std::size_t nLast = nFirst + static_cast<std::size_t>(nCount);
        if (nLast > nSize) nLast = nSize;
        if constexpr (bOwn == 1) {
            for (std::size_t i = nFirst; i < nLast; ++i) {
                if (m_vecElems[i] != nullptr) delete m_vecElems[i];
            }
        }
        m_vecElems.erase(m_vecElems.begin() + static_cast<std::ptrdiff_t>(nFirst),
                         m_vecElems.begin() + static_cast<std::ptrdiff_t>(nLast));
    }

private:
    std::vector<TElem> m_vecElems;
};

template <typename TElem, typename TRet, int bOwn>
class C_CLArray : public C_CLCustomArray<I_CLArray<TRet>, TElem, TRet, bOwn> {
public:
    C_CLArray() = default;
    virtual ~C_CLArray() {}
};
