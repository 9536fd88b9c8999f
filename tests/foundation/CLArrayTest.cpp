/*
 * Tests C_CLArray through its I_CLArray interface. Add returns the new element's index, and GetAt
 * hands out the stored pointer converted to the interface type. The third template argument picks
 * whether the array deletes its elements: 1 deletes them on RemoveAt, RemoveAll and destruction,
 * and 0 leaves them to the caller. C_Probe logs its id, and the watched array's count, when it is
 * destroyed, so the tests can see which elements were deleted, in what order and while still
 * stored. Out-of-range GetAt must throw; out-of-range RemoveAt removes nothing beyond the array.
 */
#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

#include "foundation/CLArray.h"
#include "tests/foundation/SubscriptCheck.h"

namespace {

// The interface handed out, as a hub hands out its ports.
class I_Probe {
public:
    virtual int GetId() const = 0;

protected:
    // The protected non-virtual destructor forbids deleting through I_Probe*, so an owning array
    // must delete through the stored C_Probe* type.
    ~I_Probe() = default;
};

// As the first base, with a vtable and a field, it puts the I_Probe subobject at a nonzero offset
// inside C_Probe.
class C_Padding {
public:
    virtual ~C_Padding() = default;
    int m_nPadding = 0;
};

// Records (id, count of the watched array) when destroyed. The interface is not the first base,
// so handing it out needs a real pointer adjustment.
class C_Probe : public C_Padding, public I_Probe {
public:
    typedef std::vector<std::pair<int, int>> Log;
    C_Probe(int nId, Log* pLog, const I_CLArray<I_Probe*>* piWatched = nullptr)
        : m_nId(nId), m_pLog(pLog), m_piWatched(piWatched) {}
    // The second value is the watched array's count at destruction, or -1 without one; it shows
    // whether the element was still in the array when it was deleted.
    ~C_Probe() override {
        m_pLog->emplace_back(m_nId, m_piWatched != nullptr ? m_piWatched->GetCount() : -1);
    }
    int GetId() const override { return m_nId; }

private:
    int m_nId;
    Log* m_pLog;
    const I_CLArray<I_Probe*>* m_piWatched;
};

// 1 makes the array delete its elements; 0 only stores them, as the tests below show.
typedef C_CLArray<C_Probe*, I_Probe*, 1> OwningArray;
typedef C_CLArray<C_Probe*, I_Probe*, 0> SharingArray;

// An owner's own array type that adds nothing but a destructor.
class C_ProbeArray : public OwningArray {
public:
    // An empty derived destructor must still leave the base's deletion of the elements in force,
    // which the scoped array in the RemoveAll test checks.
    ~C_ProbeArray() override {}
};

std::vector<int> Ids(const C_Probe::Log& log) {
    std::vector<int> ids;
    for (const auto& entry : log) ids.push_back(entry.first);
    return ids;
}

std::vector<int> Ids(const I_CLArray<I_Probe*>& arr) {
    std::vector<int> ids;
    for (int i = 0; i < arr.GetCount(); ++i) ids.push_back(arr.GetAt(i)->GetId());
    return ids;
}

TEST(CLArray, AddReturnsTheNewIndexAndGetAtHandsOutTheInterface) {
    C_Probe::Log log;
    C_ProbeArray arrProbes;
    C_Probe* pFirst = new C_Probe(10, &log);
    C_Probe* pSecond = new C_Probe(11, &log);
    EXPECT_EQ(0, arrProbes.Add(pFirst));
    EXPECT_EQ(1, arrProbes.Add(pSecond));

    I_CLArray<I_Probe*>& iProbes = arrProbes;
    I_Probe* piSecond = iProbes.GetAt(1);
    EXPECT_EQ(static_cast<I_Probe*>(pSecond), piSecond);
    // Equal as I_Probe* but not as raw addresses: GetAt adjusts the pointer to the interface
    // subobject.
    EXPECT_NE(static_cast<void*>(pSecond), static_cast<void*>(piSecond));
    EXPECT_EQ(11, piSecond->GetId());
    EXPECT_EQ((std::vector<int>{10, 11}), Ids(iProbes));
}

TEST(CLArray, OwningRemoveAtDeletesExactlyThatElement) {
    C_Probe::Log log;
    C_ProbeArray arrProbes;
    for (int i = 0; i < 5; ++i) arrProbes.Add(new C_Probe(i, &log));

    I_CLArray<I_Probe*>& iProbes = arrProbes;
    iProbes.RemoveAt(1);
    EXPECT_EQ((std::vector<int>{1}), Ids(log));
    EXPECT_EQ((std::vector<int>{0, 2, 3, 4}), Ids(iProbes));

    // After the first removal the ids are {0, 2, 3, 4}; removing two from index 1 deletes ids 2
    // and 3 and leaves {0, 4}.
    arrProbes.RemoveAt(1, 2);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Ids(log));
    EXPECT_EQ((std::vector<int>{0, 4}), Ids(iProbes));
}

TEST(CLArray, SharingRemoveAtLeavesTheObjectsAlive) {
    C_Probe::Log log;
    std::vector<C_Probe*> probes;
    {
        SharingArray arrProbes;
        for (int i = 0; i < 4; ++i) {
            probes.push_back(new C_Probe(i, &log));
            arrProbes.Add(probes.back());
        }
        // {0, 1, 2, 3} becomes {1, 2, 3}, then removing two from index 1 leaves {1}.
        arrProbes.RemoveAt(0);
        arrProbes.RemoveAt(1, 2);
        EXPECT_EQ((std::vector<int>{1}), Ids(arrProbes));
        arrProbes.RemoveAll();
        EXPECT_EQ(0, arrProbes.GetCount());
        arrProbes.Add(probes[0]);
    }  // destroyed holding one element
    // The array was destroyed still holding probes[0], yet nothing was deleted, so the test
    // deletes all four itself.
    EXPECT_TRUE(log.empty());
    for (C_Probe* pProbe : probes) delete pProbe;
    EXPECT_EQ(4u, log.size());
}

// Owning RemoveAll and destruction delete every element once, in index order, while the
// elements are still in the array; null elements are skipped.
TEST(CLArray, OwningRemoveAllAndDestructionDeleteInIndexOrder) {
    C_Probe::Log log;
    C_ProbeArray arrProbes;
    arrProbes.RemoveAll();  // empty: nothing happens
    for (int i = 0; i < 3; ++i) arrProbes.Add(new C_Probe(i, &log, &arrProbes));
    arrProbes.Add(nullptr);
    arrProbes.RemoveAll();
    // Every probe saw a count of 4, the null entry included, so each is deleted before anything is
    // taken out of the array.
    EXPECT_EQ((C_Probe::Log{{0, 4}, {1, 4}, {2, 4}}), log);
    EXPECT_EQ(0, arrProbes.GetCount());

    log.clear();
    {
        C_ProbeArray arrScoped;
        for (int i = 0; i < 3; ++i) arrScoped.Add(new C_Probe(i, &log, &arrScoped));
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2}), Ids(log));
    EXPECT_EQ(3, log.front().second);
}

// No caller passes a range outside the array; one that does removes nothing beyond it.
TEST(CLArray, RemoveAtIgnoresTheRangeOutsideTheArray) {
    C_Probe::Log log;
    C_ProbeArray arrProbes;
    for (int i = 0; i < 3; ++i) arrProbes.Add(new C_Probe(i, &log));
    struct Case {
        int nIndex;
        int nCount;
    };
    // A negative start, a start equal to the count, a start whose sum with the count overflows
    // int, a zero count and a negative count each remove nothing.
    for (const Case& c : {Case{-1, 1}, Case{3, 1}, Case{INT_MAX, 2}, Case{0, 0}, Case{1, -1}}) {
        arrProbes.RemoveAt(c.nIndex, c.nCount);
    }
    EXPECT_TRUE(log.empty());
    // The count runs past the end, and 1 plus INT_MAX overflows int; only indices 1 and 2 are
    // removed.
    arrProbes.RemoveAt(1, INT_MAX);
    EXPECT_EQ((std::vector<int>{1, 2}), Ids(log));
    EXPECT_EQ((std::vector<int>{0}), Ids(arrProbes));
}

TEST(CLArray, GetAtOutOfRangeThrows) {
    C_Probe::Log log;
    C_ProbeArray arrProbes;
    const I_CLArray<I_Probe*>& iProbes = arrProbes;
    ExpectSubscriptError([&] { iProbes.GetAt(0); });
    arrProbes.Add(new C_Probe(0, &log));
    // One past the end, -1 and the two int extremes all have to throw.
    for (int nIndex : {iProbes.GetCount(), -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(nIndex);
        ExpectSubscriptError([&] { iProbes.GetAt(nIndex); });
    }
    EXPECT_EQ(0, iProbes.GetAt(0)->GetId());

    int nValue = 0;
    // The same range check holds for a plain non-owning array of int pointers.
    C_CLArray<int*, int*, 0> arrPlain;
    arrPlain.Add(&nValue);
    ExpectSubscriptError([&] { arrPlain.GetAt(1); });
    EXPECT_EQ(&nValue, arrPlain.GetAt(0));
}

}  // namespace
